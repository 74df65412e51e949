#include "tools/reader/exposition.h"

#include "proto/histogram.h"

#include <algorithm>
#include <vector>

namespace reader {

namespace {

// Prometheus and OpenTelemetry conventions: base units (seconds, bytes),
// _total only on counters, messaging_system="kafka" on every messaging
// series, OpenTelemetry's messaging names where it has one. Produce and
// end-to-end latency have names of their own, and histograms only where
// every record of the series came with one: a series of "+Inf" alone would
// make a fleet's summed buckets inconsistent.
constexpr family SENT_MESSAGES{"messaging_client_sent_messages_total",
                               "Messages delivered by producer clients.", "counter", "messages"};
constexpr family SENT_BYTES{"telvane_sent_bytes_total",
                            "Key and value bytes delivered by producer clients.", "counter", "bytes"};
constexpr family CONSUMED_MESSAGES{"messaging_client_consumed_messages_total",
                                   "Messages consumed by consumer clients.", "counter", "messages"};
constexpr family CONSUMED_BYTES{"telvane_consumed_bytes_total",
                                "Key and value bytes consumed by consumer clients.", "counter", "bytes"};
constexpr family SENT_LATENCY_SUM{
    "telvane_sent_latency_seconds_total",
    "Produce latency summed over the messages delivered (every producer, histograms or not).",
    "counter", "seconds"};
constexpr family CONSUMED_LATENCY_SUM{
    "telvane_consumed_latency_seconds_total",
    "End-to-end latency summed over the messages consumed (every consumer, histograms or not).",
    "counter", "seconds"};
constexpr family SEND_DURATION{
    "messaging_client_operation_duration_seconds",
    "Produce latency (produce call to acknowledgement) of producers that send histograms.",
    "histogram", "seconds"};
constexpr family END_TO_END{
    "telvane_end_to_end_latency_seconds",
    "End-to-end latency (consumer clock minus message timestamp) of consumers that send histograms.",
    "histogram", "seconds"};
constexpr family SEND_MAX{"telvane_send_latency_max_seconds",
                          "Greatest produce latency of the passes published in the last {window} s.",
                          "gauge", "seconds"};
constexpr family END_TO_END_MAX{
    "telvane_end_to_end_latency_max_seconds",
    "Greatest end-to-end latency of the passes published in the last {window} s.", "gauge", "seconds"};
constexpr family RECORDS{"telvane_monitoring_records_total", "Monitoring records read.", "counter",
                         "records"};
constexpr family BAD_RECORDS{
    "telvane_bad_records_total",
    "Records on the monitoring topic that could not be used, by reason.", "counter", "records"};
constexpr family OVERFLOW_RECORDS{
    "telvane_reader_overflow_records_total",
    "Records beyond what the reader keeps (--max-label-sets): of further label sets, counted under "
    "the series labelled telvane_overflow=\"true\" (series), of further topic-partitions and groups, "
    "not reconciled (reconciled), or of further topic-partitions of sessions, counted without their "
    "sequence numbers (sequences).",
    "counter", "records"};
constexpr family FORGOTTEN_SESSIONS{
    "telvane_reader_forgotten_sessions_total",
    "Sessions forgotten: ended or silent for longer than the look-back, or beyond --max-sessions "
    "(their clients' series go with them).",
    "counter", "sessions"};
constexpr family SEQUENCE_GAPS{"telvane_sequence_gaps",
                               "Monitoring records missing from the sessions of a client.", "gauge",
                               "records"};
constexpr family SESSIONS{"telvane_sessions",
                          "Sessions seen: ended with their end marker, live, or silent (no end "
                          "marker and no record for more than {silent} publish intervals: killed or "
                          "cut off).",
                          "gauge", "sessions"};
constexpr family RECONCILED_SINCE{"telvane_reconciled_since_timestamp_seconds",
                                  "Start of the windows reconciled (the look-back).", "gauge",
                                  "seconds"};
constexpr family PRODUCED{"telvane_messages_produced",
                          "Messages produced to the topic in the windows of the last {look_back} s "
                          "(--look-back).",
                          "gauge", "messages"};
constexpr family CONSUMED{"telvane_messages_consumed",
                          "Messages of the topic consumed by the group in the windows of the last "
                          "{look_back} s (--look-back).",
                          "gauge", "messages"};
constexpr family BEHIND{"telvane_messages_behind",
                        "Produced and not yet consumed by the group, which has not moved past them "
                        "(lag), in the windows of the last {look_back} s (--look-back).",
                        "gauge", "messages"};
constexpr family SKIPPED{"telvane_messages_skipped",
                         "Produced and not consumed by the group, which moved past them more than the "
                         "grace period ({grace} s) ago: lost to the group, in the windows of the last "
                         "{look_back} s (--look-back).",
                         "gauge", "messages"};
constexpr family ABORTED{"telvane_messages_aborted",
                         "Produced in transactions, passed and never consumed by the group, which reads "
                         "committed messages only: aborted, not a loss, in the windows of the last "
                         "{look_back} s (--look-back).",
                         "gauge", "messages"};
constexpr family UNREPORTED{"telvane_messages_unreported",
                            "Consumed by the group beyond what was produced, where a producer session "
                            "ended without its end marker before reporting them, in windows older than "
                            "the grace period ({grace} s) of the last {look_back} s (--look-back).",
                            "gauge", "messages"};
constexpr family BEFORE_GROUP{"telvane_messages_before_group",
                              "Produced before the group first read the partition, in the windows of "
                              "the last {look_back} s (--look-back).",
                              "gauge", "messages"};
constexpr family SURPLUS{"telvane_messages_surplus",
                         "Consumed by the group beyond what was produced, in windows older than the "
                         "grace period ({grace} s), that no producer session without its end explains, "
                         "in the windows of the last {look_back} s (--look-back).",
                         "gauge", "messages"};
// Kept for a release beside the gauges that replace them.
constexpr family NOT_YET_CONSUMED{"telvane_messages_not_yet_consumed",
                                  "Deprecated: telvane_messages_behind, under its old name.", "gauge",
                                  "messages"};
constexpr family MISSING{"telvane_messages_missing",
                         "Deprecated: telvane_messages_skipped, under its old name.", "gauge",
                         "messages"};
constexpr family CONSUMER_LAG{"telvane_consumer_lag_seconds",
                              "Age of the oldest window the group has not reached (not "
                              "fully consumed and not moved past); 0 when caught up.",
                              "gauge", "seconds"};
constexpr family CLIENT_LAST_RECORD{"telvane_client_last_record_timestamp_seconds",
                                    "When the client's newest record was published.", "gauge",
                                    "seconds"};
constexpr family CLIENT_STATE{"telvane_client_state",
                              "State of the client's newest session: ended (with its end marker), "
                              "live, or silent (no end marker and no record for more than {silent} "
                              "publish intervals).",
                              "gauge", "state"};
constexpr family BUILD_INFO{"telvane_reader_build_info", "The reader's version.", "gauge", "info"};
constexpr family READER_LAG{"telvane_reader_lag_records",
                            "Records of the monitoring topic not yet read, per partition this "
                            "reader reads.",
                            "gauge", "records"};
constexpr family READER_LAST_RECORD{"telvane_reader_last_record_timestamp_seconds",
                                    "When the reader last read a record (0: none yet).", "gauge",
                                    "seconds"};
constexpr family BUILD_SECONDS{"telvane_reader_build_seconds",
                               "How long building the last exposition (and dashboard state) took; "
                               "it is built at most every three times that.",
                               "gauge", "seconds"};

constexpr size_t PART_BYTES = 1 << 20;

// A messaging series: its side, its figures and its labels, written once.
struct series_row {
  bool producer;
  const flow *fl;
  std::string labels;  // without the operation type
  int64_t recent_max = INT64_MIN;
};

std::string series_labels(const model &md, const client_key &key, bool producer) {
  const auto &[type, client, group, topic, partition, histogram_part] = key;
  std::string labels = "messaging_system=\"kafka\"";
  // Written in place: a fleet has hundreds of thousands of series.
  auto text_label = [&labels](const char *name, const std::string &value) {
    labels += name;
    append_label(&labels, value);
    labels += '"';
  };
  if (is_overflow(key)) {
    // Records of label sets beyond --max-label-sets, all together.
    labels += ",telvane_overflow=\"true\"";
    return labels;
  }
  if (md.labels.client)
    text_label(",messaging_client_id=\"", client);
  if (md.labels.topic)
    text_label(",messaging_destination_name=\"", topic);
  if (md.labels.partition) {
    labels += ",messaging_destination_partition_id=\"";
    append_number(&labels, partition);
    labels += '"';
  }
  if (histogram_part)
    labels += ",telvane_histogram=\"true\"";
  if (!producer && md.labels.group)
    text_label(",messaging_consumer_group_name=\"", group);
  return labels;
}

std::vector<series_row> series_rows(const model &md, int64_t now) {
  std::vector<series_row> rows;
  rows.reserve(md.clients.size());
  const int64_t since = sat_sub(now, md.recent_max_ms);
  for (const auto &[key, fl] : md.clients) {
    series_row r{is_producer_key(key), &fl, series_labels(md, key, is_producer_key(key))};
    // The greatest latency of the passes published in the last
    // recent_max_ms; none when the series has had no pass in that time.
    for (auto it = fl.recent_max.rbegin(); it != fl.recent_max.rend() && it->first >= since; ++it)
      r.recent_max = std::max(r.recent_max, it->second);
    rows.push_back(std::move(r));
  }
  return rows;
}

const char *operation(bool producer) {
  return producer ? ",messaging_operation_type=\"send\"" : ",messaging_operation_type=\"receive\"";
}

// One histogram series, of the records of a series that came with a
// histogram: cumulative counts at per_power bounds in each power of two
// from 2^6 µs (64 µs) to 2^34 µs (about 4.8 hours), the same bounds for
// every series so that a fleet's histograms add up, each a bucket boundary
// of the records' histograms (8 per power of two), so the counts are exact.
void histogram_series(exposition_writer &w, const family &f, const series_row &r, int per_power) {
  const latency &l = r.fl->lat;
  const std::string labels = r.labels + operation(r.producer);
  uint64_t cumulative = 0;
  auto it = l.hist.begin();
  std::string le;
  auto bucket = [&](uint64_t bound) {  // µs
    for (; it != l.hist.end() && lathist_high(it->first) <= bound; ++it)
      cumulative += it->second;
    le = ",le=\"";
    append_bound_seconds(&le, bound);
    le += '"';
    w.sample(f, labels, le, cumulative, "_bucket");
  };
  for (int e = 6; e < 34; e++)
    for (int j = 0; j < per_power; j++)
      bucket((uint64_t{1} << e) / static_cast<uint64_t>(per_power) * static_cast<uint64_t>(per_power + j));
  bucket(uint64_t{1} << 34);
  w.sample(f, labels, ",le=\"+Inf\"", l.hist_count, "_bucket");
  w.sample(f, labels, "", l.hist_sum, "_sum");
  w.sample(f, labels, "", l.hist_count, "_count");
}

// The messaging families: each in one pass over the series of its side,
// written straight into the exposition (a fleet's is tens of megabytes:
// never held twice).
void messaging_families(exposition_writer &w, const std::vector<series_row> &rows, int per_power) {
  auto each = [&](const family &f, bool producers, auto line) {
    w.header(f);
    for (const series_row &r : rows)
      if (r.producer == producers) {
        line(r);
        w.pass_on();
      }
  };
  each(SENT_MESSAGES, true, [&](const series_row &r) { w.sample(SENT_MESSAGES, r.labels, "", r.fl->messages); });
  each(SENT_BYTES, true, [&](const series_row &r) { w.sample(SENT_BYTES, r.labels, "", r.fl->bytes); });
  each(CONSUMED_MESSAGES, false,
       [&](const series_row &r) { w.sample(CONSUMED_MESSAGES, r.labels, "", r.fl->messages); });
  each(CONSUMED_BYTES, false, [&](const series_row &r) { w.sample(CONSUMED_BYTES, r.labels, "", r.fl->bytes); });
  for (const auto &[f, producers] : {std::pair{&SENT_LATENCY_SUM, true}, {&CONSUMED_LATENCY_SUM, false}})
    each(*f, producers, [&, f = f](const series_row &r) {
      if (r.fl->lat.any())
        w.sample(*f, r.labels, "", r.fl->lat.sum);
    });
  // The histogram of the records that carried one: a series of many
  // clients, some with histograms off, keeps the part that has them.
  for (const auto &[f, producers] : {std::pair{&SEND_DURATION, true}, {&END_TO_END, false}})
    each(*f, producers, [&, f = f](const series_row &r) {
      if (r.fl->lat.hist_count > 0)
        histogram_series(w, *f, r, per_power);
    });
  for (const auto &[f, producers] : {std::pair{&SEND_MAX, true}, {&END_TO_END_MAX, false}})
    each(*f, producers, [&, f = f](const series_row &r) {
      if (r.recent_max != INT64_MIN)
        w.sample(*f, r.labels, operation(r.producer), r.recent_max);
    });
}

// What the reader read: records, bad ones, what it left out or forgot,
// and the sessions' gaps and states.
void record_families(exposition_writer &w, const model &md, const metrics_options &opt, int64_t now) {
  w.header(RECORDS);
  w.sample(RECORDS, "record_kind=\"window\"", "", md.records - md.empty_records);
  w.sample(RECORDS, "record_kind=\"empty\"", "", md.empty_records);
  w.header(BAD_RECORDS);
  for (const char *kind : {"empty", "lead_byte", "decode", "negative", "client_type"}) {
    auto it = md.bad_counts.find(kind);
    w.sample(BAD_RECORDS, std::string("reason=\"") + kind + "\"", "",
             it == md.bad_counts.end() ? int64_t{0} : it->second);
  }
  w.header(OVERFLOW_RECORDS);
  w.sample(OVERFLOW_RECORDS, "part=\"series\"", "", md.overflow_records);
  w.sample(OVERFLOW_RECORDS, "part=\"sequences\"", "", md.overflow_sequences);
  if (opt.recon)
    w.sample(OVERFLOW_RECORDS, "part=\"reconciled\"", "", opt.recon->overflow_records());
  w.header(FORGOTTEN_SESSIONS);
  w.sample(FORGOTTEN_SESSIONS, "", "", md.forgotten_sessions);
  std::map<std::string, int64_t> gaps;
  int64_t states[3] = {0, 0, 0};
  for (const auto &[k, s] : md.sessions) {
    int64_t &g = gaps[s.client_id];
    g = sat_add(g, s.gaps());
    states[static_cast<int>(state_of(s, now))]++;
  }
  w.header(SEQUENCE_GAPS);
  std::string labels;
  for (const auto &[client, g] : gaps) {
    labels = "messaging_client_id=\"";
    append_label(&labels, client);
    labels += '"';
    w.sample(SEQUENCE_GAPS, labels, "", g);
  }
  w.header(SESSIONS);
  for (session_state st : {session_state::ended, session_state::live, session_state::silent})
    w.sample(SESSIONS, std::string("state=\"") + state_name(st) + "\"", "", states[static_cast<int>(st)]);
}

// The reconciled gauges (see reconcile.h); with shared, only produced and
// consumed: the rest needs every record, not a reader group's share.
void recon_families(exposition_writer &w, const model &md, const reconciler &rc, int64_t now, bool shared) {
  auto topic_labels = [](const std::string &topic) {
    std::string labels = "messaging_system=\"kafka\",messaging_destination_name=\"";
    append_label(&labels, topic);
    return labels + "\"";
  };
  w.header(RECONCILED_SINCE);
  w.sample(RECONCILED_SINCE, "", "", rc.since_ms(now));
  w.header(PRODUCED);
  for (const auto &[topic, n] : rc.produced())
    w.sample(PRODUCED, topic_labels(topic), "", n);
  const std::vector<recon_row> rows = rc.rows(now);
  std::vector<std::string> labels;
  for (const recon_row &r : rows) {
    std::string l = topic_labels(r.topic) + ",messaging_consumer_group_name=\"";
    append_label(&l, r.group);
    labels.push_back(l + "\"");
  }
  auto each_row = [&](const family &f, int64_t recon_figures::*figure) {
    w.header(f);
    for (size_t i = 0; i < rows.size(); i++)
      w.sample(f, labels[i], "", rows[i].all.*figure);
  };
  each_row(CONSUMED, &recon_figures::consumed);
  if (shared)
    return;
  each_row(BEHIND, &recon_figures::behind);
  each_row(SKIPPED, &recon_figures::skipped);
  each_row(ABORTED, &recon_figures::aborted);
  each_row(UNREPORTED, &recon_figures::unreported);
  each_row(BEFORE_GROUP, &recon_figures::before_group);
  each_row(SURPLUS, &recon_figures::surplus);
  each_row(NOT_YET_CONSUMED, &recon_figures::behind);
  each_row(MISSING, &recon_figures::skipped);
  each_row(CONSUMER_LAG, &recon_figures::lag_ms);
  // Clients not heard of in the look-back are left out.
  const auto states = md.client_states(now);
  std::string client;
  w.header(CLIENT_LAST_RECORD);
  for (const auto &[id, st_ts] : states)
    if (st_ts.second >= rc.since_ms(now)) {
      client = "messaging_client_id=\"";
      append_label(&client, id);
      w.sample(CLIENT_LAST_RECORD, client + "\"", "", st_ts.second);
    }
  w.header(CLIENT_STATE);
  for (const auto &[id, st_ts] : states)
    if (st_ts.second >= rc.since_ms(now)) {
      client = "messaging_client_id=\"";
      append_label(&client, id);
      client += '"';
      for (session_state st : {session_state::ended, session_state::live, session_state::silent})
        w.sample(CLIENT_STATE, client, std::string(",state=\"") + state_name(st) + "\"",
                 st_ts.first == st ? 1 : 0);
    }
}

void health_families(exposition_writer &w, const reader_health &h) {
  std::string labels = "version=\"";
  append_label(&labels, h.version);
  w.header(BUILD_INFO);
  w.sample(BUILD_INFO, labels + "\"", "", 1);
  w.header(READER_LAG);
  std::string topic = "monitoring_topic=\"";
  append_label(&topic, h.monitoring_topic);
  for (const auto &[partition, n] : h.lag)
    w.sample(READER_LAG, topic, "\",partition=\"" + std::to_string(partition) + "\"", n);
  w.header(READER_LAST_RECORD);
  w.sample(READER_LAST_RECORD, "", "", h.last_read_ms);
  w.header(BUILD_SECONDS);
  w.sample(BUILD_SECONDS, "", "", h.build_ms);
}

}  // namespace

void append_label(std::string *out, std::string_view s) {
  // The format escapes only the backslash, the double quote and the
  // newline; any other control character (C0, DEL, C1) would reach a
  // terminal raw, so it becomes the text the audit shows for it, "\x1b"
  // (its backslash escaped as the format wants: "\\x1b"), which every
  // parser of the format reads. Most values need none and go whole.
  auto control = [&s](size_t i) {
    const auto c = static_cast<unsigned char>(s[i]);
    return c < 0x20 || c == 0x7F || (c == 0xC2 && i + 1 < s.size() && (s[i + 1] & 0xE0) == 0x80);
  };
  size_t plain = 0;
  while (plain < s.size() && s[plain] != '\\' && s[plain] != '"' && !control(plain))
    plain++;
  out->append(s.substr(0, plain));
  for (size_t i = plain; i < s.size(); i++) {
    const char c = s[i];
    if (c == '\\') {
      *out += "\\\\";
    } else if (c == '"') {
      *out += "\\\"";
    } else if (c == '\n') {
      *out += "\\n";
    } else if (control(i)) {
      // C1 controls are two bytes in UTF-8, shown as two, as text_safe does.
      const size_t n = static_cast<unsigned char>(c) == 0xC2 ? 2 : 1;
      for (const char b : text_safe(std::string(s.substr(i, n)))) {
        if (b == '\\')
          *out += '\\';
        *out += b;
      }
      i += n - 1;
    } else {
      *out += c;
    }
  }
}

void exposition_writer::header(const family &f) {
  out_ += "# HELP ";
  out_ += f.name;
  out_ += ' ';
  // The help's {names}, from what the exposition is written with.
  for (const char *p = f.help; *p;) {
    if (*p != '{') {
      out_ += *p++;
      continue;
    }
    const std::string_view rest(p);
    const size_t close = rest.find('}');
    const std::string_view name = rest.substr(1, close - 1);
    if (name == "window")
      append_number(&out_, values_.window_s);
    else if (name == "look_back")
      append_number(&out_, values_.look_back_s);
    else if (name == "grace")
      append_number(&out_, values_.grace_s);
    else if (name == "silent")
      append_number(&out_, SILENT_INTERVALS);
    p += close + 1;
  }
  out_ += "\n# TYPE ";
  out_ += f.name;
  out_ += ' ';
  out_ += f.type;
  out_ += '\n';
}

void exposition_writer::pass_on(bool all) {
  if (sink_ && (all || out_.size() >= PART_BYTES)) {
    sink_(out_);
    out_.clear();
  }
}

std::string metrics_text(const model &md, const metrics_options &opt) {
  const int64_t now = opt.now_ms == INT64_MIN ? now_ms() : opt.now_ms;
  std::string out;
  exposition_writer w(&out, opt.sink,
                      {md.recent_max_ms / 1000, opt.recon ? opt.recon->look_back_ms / 1000 : 0,
                       opt.recon ? opt.recon->grace_ms / 1000 : 0});
  messaging_families(w, series_rows(md, now), opt.per_power);
  record_families(w, md, opt, now);
  if (opt.recon)
    recon_families(w, md, *opt.recon, now, opt.recon_shared);
  if (opt.health)
    health_families(w, *opt.health);
  w.pass_on(true);
  return out;
}

}  // namespace reader
