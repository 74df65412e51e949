// Monitoring records as the reader reads them: decoding (each record once,
// bad ones by kind), their histograms and percentiles, saturating sums, text
// safe for a terminal, and the times and durations of the command line.
#pragma once

#include "cpp/monitoring.pb.h"
#include "proto/histogram.h"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace reader {

// Where a record was read.
struct source {
  std::string topic;
  int32_t partition = 0;
  int64_t offset = 0;
};

// A record that could not be used, by kind: "empty" (no bytes at all),
// "lead_byte" (first byte not 0x7F), "decode" (not a MonitoringMessage,
// strings that are not UTF-8 included), "negative" (a negative count, size
// or sequence, which would subtract from totals), "client_type" (neither
// producer 1 nor consumer 0: it would be counted as neither).
struct decoded {
  bool ok = false;
  std::string bad_kind;
  monitoring::MonitoringMessage m;
};

// Decodes once, without libprotobuf's own log line for each failure: the
// reader reports bad records itself, once per kind.
decoded decode_record(const void *data, size_t len);
// The same into *d, whose strings are reused: no allocation per record.
void decode_record(const void *data, size_t len, decoded *d);

// A record's fields as the decoder reads them, its strings views into the
// bytes it was read from: for a view that reads a record and forgets it
// (tail), without copying its strings. Counts beyond the histogram's
// buckets do not fit: such a record is decoded whole instead.
class record_view {
 public:
  // Every field to its default (the counts' storage as it is).
  void Clear();
  uint32_t client_type() const { return client_type_; }
  void set_client_type(uint32_t v) { client_type_ = v; }
  std::string_view client_id() const { return client_id_; }
  std::string_view *mutable_client_id() { return &client_id_; }
  std::string_view group_id() const { return group_id_; }
  std::string_view *mutable_group_id() { return &group_id_; }
  std::string_view session_id() const { return session_id_; }
  std::string_view *mutable_session_id() { return &session_id_; }
  int64_t sequence() const { return sequence_; }
  void set_sequence(int64_t v) { sequence_ = v; }
  int64_t window() const { return window_; }
  void set_window(int64_t v) { window_ = v; }
  int64_t timestamp() const { return timestamp_; }
  void set_timestamp(int64_t v) { timestamp_ = v; }
  std::string_view topic() const { return topic_; }
  std::string_view *mutable_topic() { return &topic_; }
  int32_t partition() const { return partition_; }
  void set_partition(int32_t v) { partition_ = v; }
  int64_t count() const { return count_; }
  void set_count(int64_t v) { count_ = v; }
  int64_t size() const { return size_; }
  void set_size(int64_t v) { size_ = v; }
  int32_t spare12() const { return spare12_; }
  void set_spare12(int32_t v) { spare12_ = v; }
  int64_t latency_sum() const { return latency_sum_; }
  void set_latency_sum(int64_t v) { latency_sum_ = v; }
  int64_t latency_min() const { return latency_min_; }
  void set_latency_min(int64_t v) { latency_min_ = v; }
  int64_t latency_max() const { return latency_max_; }
  void set_latency_max(int64_t v) { latency_max_ = v; }
  int64_t publish_interval_ms() const { return publish_interval_ms_; }
  void set_publish_interval_ms(int64_t v) { publish_interval_ms_ = v; }
  uint32_t record_kind() const { return record_kind_; }
  void set_record_kind(uint32_t v) { record_kind_ = v; }
  bool session_end() const { return session_end_; }
  void set_session_end(bool v) { session_end_ = v; }
  int64_t window_min() const { return window_min_; }
  void set_window_min(int64_t v) { window_min_ = v; }
  int64_t window_max() const { return window_max_; }
  void set_window_max(int64_t v) { window_max_ = v; }
  int32_t spare21() const { return spare21_; }
  void set_spare21(int32_t v) { spare21_ = v; }
  std::string_view cluster_id() const { return cluster_id_; }
  std::string_view *mutable_cluster_id() { return &cluster_id_; }
  std::string_view spare23() const { return spare23_; }
  std::string_view *mutable_spare23() { return &spare23_; }
  int64_t spare24() const { return spare24_; }
  void set_spare24(int64_t v) { spare24_ = v; }
  uint32_t latency_hist_scheme() const { return latency_hist_scheme_; }
  void set_latency_hist_scheme(uint32_t v) { latency_hist_scheme_ = v; }
  uint32_t latency_hist_first() const { return latency_hist_first_; }
  void set_latency_hist_first(uint32_t v) { latency_hist_first_ = v; }
  int64_t offset_first() const { return offset_first_; }
  void set_offset_first(int64_t v) { offset_first_ = v; }
  int64_t offset_last() const { return offset_last_; }
  void set_offset_last(int64_t v) { offset_last_ = v; }
  bool transactional() const { return transactional_; }
  void set_transactional(bool v) { transactional_ = v; }
  bool read_committed() const { return read_committed_; }
  void set_read_committed(bool v) { read_committed_ = v; }
  int latency_hist_counts_size() const { return counts_; }
  uint64_t latency_hist_counts(int i) const { return hist_[i]; }
  // False once the counts do not fit.
  bool add_latency_hist_counts(uint64_t v) {
    if (counts_ == static_cast<int>(LATHIST_BUCKETS))
      return false;
    hist_[counts_++] = v;
    return true;
  }

 private:
  uint32_t client_type_ = 0;
  std::string_view client_id_;
  std::string_view group_id_;
  std::string_view session_id_;
  int64_t sequence_ = 0;
  int64_t window_ = 0;
  int64_t timestamp_ = 0;
  std::string_view topic_;
  int32_t partition_ = 0;
  int64_t count_ = 0;
  int64_t size_ = 0;
  int32_t spare12_ = 0;
  int64_t latency_sum_ = 0;
  int64_t latency_min_ = 0;
  int64_t latency_max_ = 0;
  int64_t publish_interval_ms_ = 0;
  uint32_t record_kind_ = 0;
  bool session_end_ = false;
  int64_t window_min_ = 0;
  int64_t window_max_ = 0;
  int32_t spare21_ = 0;
  std::string_view cluster_id_;
  std::string_view spare23_;
  int64_t spare24_ = 0;
  uint32_t latency_hist_scheme_ = 0;
  uint32_t latency_hist_first_ = 0;
  int64_t offset_first_ = 0;
  int64_t offset_last_ = 0;
  bool transactional_ = false;
  bool read_committed_ = false;
  int counts_ = 0;
  uint64_t hist_[LATHIST_BUCKETS];
};

// The record in data as a view, true only for a record the reader can use
// that decode_record would give the same fields; otherwise (a bad record,
// or one the schema's fields do not cover) false, for decode_record to
// read and judge.
bool decode_view(const void *data, size_t len, record_view *r);

// Text for a terminal: control characters (C0, DEL, C1), bytes that are not
// UTF-8 and the backslash as \xNN or \\, so that an id or a topic from
// outside cannot move the cursor, clear the screen or forge a line.
std::string text_safe(const std::string &s);
// JSON text, made safe the same way: DEL and the C1 controls (U+0080..
// U+009F), which JSON lets through raw, as \u escapes (the C0 ones are
// escaped already). The text reads back the same; other text is untouched.
void json_controls_escaped(std::string *json);

// Windows before 2000-01-01 cannot come from real create times: librdkafka's
// mock cluster stamps produced messages with the log-append time 1234.
inline constexpr int64_t BROKER_STAMP_LIMIT_MS = 946684800000;

// Figures come from outside: sums saturate instead of overflowing.
inline int64_t sat_add(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r))
    return b > 0 ? INT64_MAX : INT64_MIN;
  return r;
}
inline int64_t sat_sub(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_sub_overflow(a, b, &r))
    return b < 0 ? INT64_MAX : INT64_MIN;
  return r;
}

// The latency histogram a record carries, by bucket (see metrics/lathist.h);
// false when it has none, or one that does not add up to its count or
// names buckets that do not exist.
bool record_histogram(const monitoring::MonitoringMessage &m, std::map<uint32_t, uint64_t> *out);
bool record_histogram(const record_view &m, std::map<uint32_t, uint64_t> *out);

// The value at quantile q (0 < q <= 1) of a histogram by bucket, in ms: the
// middle of the bucket that holds the ceil(q * n)-th smallest latency.
double histogram_quantile_ms(const std::map<uint32_t, uint64_t> &hist, double q);
// The same within [min_ms, max_ms], the least and greatest latency of the
// messages the histogram counts: a bucket's middle may lie beyond them.
double histogram_quantile_ms(const std::map<uint32_t, uint64_t> &hist, double q, int64_t min_ms,
                             int64_t max_ms);

inline constexpr double QUANTILES[] = {0.5, 0.9, 0.99, 0.999};
inline constexpr const char *QUANTILE_NAMES[] = {"p50", "p90", "p99", "p99.9"};

// "2026-12-22T10:00:00Z" (UTC, optional .fraction) or ms since the epoch.
bool parse_time_ms(const std::string &s, int64_t *out);
// A number followed by s, m, h or d.
bool parse_duration_ms(const std::string &s, int64_t *out);
// The wall clock, and a steady one for intervals (never set back).
int64_t now_ms();
int64_t mono_ms();

}  // namespace reader
