// Monitoring records as the reader reads them: decoding (each record once,
// bad ones by kind), their histograms and percentiles, saturating sums, text
// safe for a terminal, and the times and durations of the command line.
#pragma once

#include "cpp/monitoring.pb.h"

#include <cstdint>
#include <map>
#include <string>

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
