#include "tools/reader/render.h"

#include "tools/reader/check.h"

#include "proto/histogram.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <string_view>
#include <type_traits>
#include <vector>

namespace reader {

namespace {


// Formats the whole text, however long its arguments (ids and topic names
// come from outside).
std::string fmt(const char *f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char *f, ...) {
  char buf[512];
  va_list ap, again;
  va_start(ap, f);
  va_copy(again, ap);
  int n = vsnprintf(buf, sizeof buf, f, ap);
  va_end(ap);
  std::string out;
  if (n < 0) {
    out = "";
  } else if (static_cast<size_t>(n) < sizeof buf) {
    out.assign(buf, static_cast<size_t>(n));
  } else {
    out.resize(static_cast<size_t>(n) + 1);
    vsnprintf(out.data(), out.size(), f, again);
    out.resize(static_cast<size_t>(n));
  }
  va_end(again);
  return out;
}

std::string window_text(int64_t w) {
  if (w < BROKER_STAMP_LIMIT_MS)
    return std::to_string(w);
  time_t secs = static_cast<time_t>(w / 1000);
  struct tm tm;
  gmtime_r(&secs, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return fmt("%s.%03dZ", buf, static_cast<int>(w % 1000));
}

std::string lat_text(const latency &l) {
  if (!l.any())
    return "-";
  return fmt("%.1f/%" PRId64 "/%" PRId64, l.avg(), l.min, l.max);
}

// "p50/p90/p99/p99.9" in ms, or "-" without histograms.
std::string pct_text(const latency &l) {
  if (!l.has_percentiles())
    return "-";
  std::string s;
  for (double q : QUANTILES) {
    double v = histogram_quantile_ms(l.hist, q, l.min, l.max);
    s += (s.empty() ? "" : "/") + fmt(v >= 100 ? "%.0f" : v >= 1 ? "%.1f" : "%.3f", v);
  }
  return s;
}

// JSON in field order; text that is not UTF-8 (ids come from outside) is
// replaced rather than refused.
using json = nlohmann::ordered_json;
std::string compact(const json &j) {
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}
std::string dump(const json &j) {
  return compact(j) + "\n";
}

json pct_json(const std::map<uint32_t, uint64_t> &hist, int64_t min_ms, int64_t max_ms) {
  json j = json::object();
  for (size_t i = 0; i < sizeof QUANTILES / sizeof QUANTILES[0]; i++)
    j[QUANTILE_NAMES[i]] = histogram_quantile_ms(hist, QUANTILES[i], min_ms, max_ms);
  return j;
}

bool any_percentiles(const model &md) {
  for (const auto &[tp, x] : md.totals) {
    if (x.produced.lat.has_percentiles())
      return true;
    for (const auto &[g, fl] : x.consumed)
      if (fl.lat.has_percentiles())
        return true;
  }
  return false;
}

// Rows of the audit: one per group that consumed, or one with no group.
template <typename F>
void each_row(const exchange &x, F f) {
  if (x.consumed.empty()) {
    f(nullptr, nullptr);
    return;
  }
  for (const auto &[group, fl] : x.consumed)
    f(&group, &fl);
}

// A label value escaped, appended: most need no escape and go whole.
void append_label(std::string *out, const std::string &s) {
  size_t plain = 0;
  while (plain < s.size() && s[plain] != '\\' && s[plain] != '"' && s[plain] != '\n')
    plain++;
  out->append(s, 0, plain);
  for (char c : std::string_view(s).substr(plain)) {
    if (c == '\\')
      *out += "\\\\";
    else if (c == '"')
      *out += "\\\"";
    else if (c == '\n')
      *out += "\\n";
    else
      *out += c;
  }
}

std::string label(const std::string &s) {
  std::string out;
  append_label(&out, s);
  return out;
}

std::string seconds(int64_t ms) {
  // What "%.3f" gives for ms / 1000, written from the integer: the same
  // below 10^15 ms, where the fraction's rounding cannot differ.
  if (ms <= -1000000000000000 || ms >= 1000000000000000)
    return fmt("%.3f", static_cast<double>(ms) / 1000);
  const uint64_t a = ms < 0 ? static_cast<uint64_t>(-ms) : static_cast<uint64_t>(ms);
  char buf[32];
  char *p = buf;
  if (ms < 0)
    *p++ = '-';
  p = std::to_chars(p, buf + sizeof buf, a / 1000).ptr;
  const unsigned frac = static_cast<unsigned>(a % 1000);
  *p++ = '.';
  *p++ = static_cast<char>('0' + frac / 100);
  *p++ = static_cast<char>('0' + frac / 10 % 10);
  *p++ = static_cast<char>('0' + frac % 10);
  return std::string(buf, p);
}

// One Prometheus histogram series, of the records of a series that came
// with a histogram: cumulative counts at per_power bounds in each power of
// two from 2^6 µs (64 µs) to 2^34 µs (about 4.8 hours), the same bounds for
// every series so that a fleet's histograms add up, each a bucket boundary
// of the records' histograms (8 per power of two), so the counts are exact.
std::string histogram_series(const std::string &name, const latency &l, const std::string &labels,
                             int per_power) {
  std::string out;
  uint64_t cumulative = 0;
  auto it = l.hist.begin();
  auto bucket = [&](uint64_t bound) {  // µs
    for (; it != l.hist.end() && lathist_high(it->first) <= bound; ++it)
      cumulative += it->second;
    std::string text = fmt("%.6f", static_cast<double>(bound) / 1e6);
    while (text.back() == '0')
      text.pop_back();
    if (text.back() == '.')
      text.pop_back();
    out += name + "_bucket{" + labels + ",le=\"" + text + "\"} " + std::to_string(cumulative) +
           "\n";
  };
  for (int e = 6; e < 34; e++)
    for (int j = 0; j < per_power; j++)
      bucket((uint64_t{1} << e) / static_cast<uint64_t>(per_power) *
             static_cast<uint64_t>(per_power + j));
  bucket(uint64_t{1} << 34);
  out += name + "_bucket{" + labels + ",le=\"+Inf\"} " + std::to_string(l.hist_count) + "\n";
  out += name + "_sum{" + labels + "} " + seconds(l.hist_sum) + "\n";
  out += name + "_count{" + labels + "} " + std::to_string(l.hist_count) + "\n";
  return out;
}

}  // namespace

std::string seconds_text(int64_t ms) { return seconds(ms); }

namespace {
// Hands what *out holds to sink, once it holds at_least bytes (0: all that
// is left); without a sink, *out keeps everything.
void pass_on(std::string *out, const std::function<void(const std::string &)> &sink, size_t at_least) {
  if (sink && out->size() >= at_least) {
    sink(*out);
    out->clear();
  }
}
constexpr size_t PART_BYTES = 1 << 20;
}  // namespace

namespace {
// An integer in decimal, appended without a temporary string.
template <typename T>
void append_number(std::string *out, T v) {
  char buf[24];
  out->append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

// A JSON string as nlohmann-json writes it; the text is UTF-8 already (the
// decoder refuses strings that are not).
void json_string(std::string *out, const std::string &s) {
  out->push_back('"');
  // Most ids need no escape: appended whole.
  size_t plain = 0;
  while (plain < s.size() && static_cast<unsigned char>(s[plain]) >= 0x20 && s[plain] != '"' &&
         s[plain] != '\\')
    plain++;
  out->append(s, 0, plain);
  for (unsigned char c : std::string_view(s).substr(plain)) {
    switch (c) {
      case '"': *out += "\\\""; break;
      case '\\': *out += "\\\\"; break;
      case '\b': *out += "\\b"; break;
      case '\f': *out += "\\f"; break;
      case '\n': *out += "\\n"; break;
      case '\r': *out += "\\r"; break;
      case '\t': *out += "\\t"; break;
      default:
        if (c < 0x20)
          *out += fmt("\\u%04x", c);
        else
          out->push_back(static_cast<char>(c));
    }
  }
  out->push_back('"');
}
}  // namespace

std::string tail_json(const monitoring::MonitoringMessage &m, const source &where) {
  std::string out;
  append_tail_json(&out, m, where);
  return out;
}

void append_tail_json(std::string *to, const monitoring::MonitoringMessage &m, const source &where) {
  // Written field by field, by hand rather than through reflection or a
  // JSON tree: tail writes one line per record, at the rate records come.
  // Every field of the record, in the schema's order (the tests check the
  // line against the schema). Keys are literals, their lengths known.
  std::string &out = *to;
  auto number = [&out]<size_t N>(const char (&key)[N], auto v) {
    out.append(key, N - 1);
    append_number(&out, v);
  };
  auto text = [&out]<size_t N>(const char (&key)[N], const std::string &v) {
    out.append(key, N - 1);
    json_string(&out, v);
  };
  auto flag = [&out]<size_t N>(const char (&key)[N], bool v) {
    out.append(key, N - 1);
    out += v ? "true" : "false";
  };
  number("{\"client_type\":", m.client_type());
  text(",\"client_id\":", m.client_id());
  text(",\"group_id\":", m.group_id());
  text(",\"session_id\":", m.session_id());
  number(",\"sequence\":", m.sequence());
  number(",\"window\":", m.window());
  number(",\"timestamp\":", m.timestamp());
  text(",\"topic\":", m.topic());
  number(",\"partition\":", m.partition());
  number(",\"count\":", m.count());
  number(",\"size\":", m.size());
  number(",\"spare12\":", m.spare12());
  number(",\"latency_sum\":", m.latency_sum());
  number(",\"latency_min\":", m.latency_min());
  number(",\"latency_max\":", m.latency_max());
  number(",\"publish_interval_ms\":", m.publish_interval_ms());
  number(",\"record_kind\":", m.record_kind());
  flag(",\"session_end\":", m.session_end());
  number(",\"window_min\":", m.window_min());
  number(",\"window_max\":", m.window_max());
  number(",\"spare21\":", m.spare21());
  text(",\"cluster_id\":", m.cluster_id());
  text(",\"spare23\":", m.spare23());
  number(",\"spare24\":", m.spare24());
  number(",\"latency_hist_scheme\":", m.latency_hist_scheme());
  number(",\"latency_hist_first\":", m.latency_hist_first());
  out += ",\"latency_hist_counts\":[";
  for (int k = 0; k < m.latency_hist_counts_size(); k++) {
    if (k > 0)
      out += ',';
    append_number(&out, m.latency_hist_counts(k));
  }
  out += ']';
  std::map<uint32_t, uint64_t> hist;
  if (m.latency_hist_counts_size() > 0 && record_histogram(m, &hist))
    out += ",\"latency_percentiles_ms\":" + compact(pct_json(hist, m.latency_min(), m.latency_max()));
  text(",\"mon_topic\":", where.topic);
  number(",\"mon_partition\":", where.partition);
  number(",\"mon_offset\":", where.offset);
  out += '}';
}

std::string audit_text(const model &md) {
  // Percentile columns only when the records carry histograms.
  const bool pct = any_percentiles(md);
  std::string out = fmt("%-24s %4s %-24s %9s %10s %-16s %9s %10s %7s %-18s %-18s", "TOPIC", "PART",
                        "WINDOW", "PRODUCED", "P_BYTES", "GROUP", "CONSUMED", "C_BYTES", "DIFF",
                        "PROD_MS avg/min/max", "E2E_MS avg/min/max");
  if (pct)
    out += fmt(" %-28s %-28s", "PROD_MS p50/p90/p99/p99.9", "E2E_MS p50/p90/p99/p99.9");
  out += "\n";
  // With broker-stamped producer windows a per-window difference means
  // nothing; only the totals compare.
  auto row = [&](const tp_key &tp, const std::string &win, const exchange &x, bool compare) {
    each_row(x, [&](const std::string *group, const flow *fl) {
      int64_t consumed = fl ? fl->messages : 0;
      std::string diff = compare ? std::to_string(sat_sub(x.produced.messages, consumed)) : "n/a";
      out += fmt("%-24s %4d %-24s %9" PRId64 " %10" PRId64 " %-16s %9" PRId64 " %10" PRId64
                 " %7s %-18s %-18s",
                 text_safe(tp.first).c_str(), tp.second, win.c_str(), x.produced.messages,
                 x.produced.bytes, group ? text_safe(*group).c_str() : "-", consumed, fl ? fl->bytes : 0, diff.c_str(),
                 lat_text(x.produced.lat).c_str(), fl ? lat_text(fl->lat).c_str() : "-");
      if (pct)
        out += fmt(" %-28s %-28s", pct_text(x.produced.lat).c_str(),
                   fl ? pct_text(fl->lat).c_str() : "-");
      out += "\n";
    });
  };
  for (const auto &[tp, wins] : md.windows)
    for (const auto &[w, x] : wins)
      row(tp, window_text(w) + (w < BROKER_STAMP_LIMIT_MS ? " (broker)" : ""), x,
          !md.producer_broker_stamped);
  out += "-- totals over the observed time\n";
  for (const auto &[tp, x] : md.totals)
    row(tp, "total", x, true);
  bool balanced;
  out += audit_summary(md, &balanced) + "\n";
  return out;
}

namespace {
// Whether every group consumed what was produced, given the audit's findings.
bool audit_balanced(const model &md, const std::vector<finding> &found) {
  if (md.totals.empty() || !found.empty() || !md.scope.client.empty())
    return false;
  // Windows can only match when producer and consumer saw the same message
  // timestamps; broker-stamped producer windows are reconciled by totals.
  if (!md.producer_broker_stamped) {
    for (const auto &[tp, wins] : md.windows)
      for (const auto &[w, x] : wins)
        for (const auto &[g, fl] : x.consumed)
          if (fl.messages != x.produced.messages)
            return false;
  }
  for (const auto &[tp, x] : md.totals)
    for (const auto &[g, fl] : x.consumed)
      if (fl.bytes != x.produced.bytes)
        return false;
  return true;
}
}  // namespace

std::string audit_summary(const model &md, bool *balanced) {
  const std::vector<finding> found = audit_findings(md);
  *balanced = audit_balanced(md, found);
  int64_t produced = 0;
  for (const auto &[tp, x] : md.totals)
    produced = sat_add(produced, x.produced.messages);
  std::string s = fmt("summary: %" PRId64 " records (%" PRId64 " empty), %" PRId64
                      " messages produced, ",
                      md.records, md.empty_records, produced);
  if (!md.scope.client.empty())
    s += "one client's records: produced against consumed not compared";
  else if (*balanced && !md.scope.group.empty())
    s += "group " + text_safe(md.scope.group) + " consumed all that was produced to its topics";
  else if (*balanced)
    s += "every group consumed all of them";
  else if (found.empty())
    s += md.totals.empty() ? "nothing to compare" : "some windows or byte counts differ (see rows)";
  else
    s += fmt("%zu finding(s) by topic-partition and group", found.size());
  for (const finding &f : found)
    s += "\n  " + finding_summary_text(f);
  if (md.duplicates)
    s += fmt("\n  %" PRId64 " duplicate record(s) (same session, topic-partition and sequence) "
             "counted once",
             md.duplicates);
  if (md.producer_broker_stamped)
    s += "\n  producer windows look broker-stamped (log-append time, as librdkafka's mock "
         "cluster sets it), so produced and consumed are reconciled by totals, not per window";
  for (const auto &[kind, n] : md.bad_counts)
    s += fmt("\n  %" PRId64 " bad record(s) of kind %s skipped", n, kind.c_str());
  return s;
}

namespace {
// A number as the JSON library writes a double: whole ones (up to 15
// digits) as digits and ".0" here, the others through it.
void append_json_double(std::string *out, double v) {
  if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 1e15 && !std::signbit(v)) {
    append_number(out, static_cast<int64_t>(v));
    *out += ".0";
  } else {
    *out += compact(v);
  }
}

void recon_out(std::string *out, const recon_figures &f) {
  *out += ",\"produced\":";
  append_number(out, f.produced);
  *out += ",\"consumed\":";
  append_number(out, f.consumed);
  *out += ",\"not_yet_consumed\":";
  append_number(out, f.not_yet_consumed);
  *out += ",\"missing\":";
  append_number(out, f.missing);
  *out += ",\"surplus\":";
  append_number(out, f.surplus);
  *out += ",\"lag_seconds\":";
  append_json_double(out, static_cast<double>(f.lag_ms) / 1000);
}
}  // namespace

std::string reconciled_json(const reconciler &rc, int64_t now_ms) {
  // Field by field, as the JSON library would write it: a fleet's topics
  // have thousands of partitions each.
  std::string out = "[";
  for (const recon_row &r : rc.rows(now_ms)) {
    out += out.size() > 1 ? ",{\"topic\":" : "{\"topic\":";
    json_string(&out, r.topic);
    out += ",\"group\":";
    json_string(&out, r.group);
    recon_out(&out, r.all);
    out += ",\"status\":\"";
    out += r.status;
    out += "\",\"partitions\":[";
    bool first = true;
    for (const auto &[p, f] : r.partitions) {
      out += first ? "{\"partition\":" : ",{\"partition\":";
      first = false;
      append_number(&out, p);
      recon_out(&out, f);
      out += '}';
    }
    out += "]}";
  }
  return out + "]";
}

std::string audit_json(const model &md, const reconciler *rc, int64_t now_ms,
                       const std::function<void(const std::string &)> &sink) {
  // Rows are written one at a time, field by field, as the JSON library
  // would write them (strings and fractions through it): a document of a
  // long run's windows would take many times its size as a tree, and a
  // tree per row many times the time.
  auto lat_out = [&](std::string *out, const latency &l) {
    if (!l.any()) {
      *out += "null";
      return;
    }
    *out += "{\"avg\":";
    append_json_double(out, l.avg());
    *out += ",\"min\":";
    append_number(out, l.min);
    *out += ",\"max\":";
    append_number(out, l.max);
    if (l.has_percentiles())
      *out += ",\"percentiles\":" + compact(pct_json(l.hist, l.min, l.max));
    *out += '}';
  };
  // difference: a consumer's, null where it is not compared.
  auto flow_out = [&](std::string *out, const flow &fl, bool consumer, const int64_t *difference) {
    *out += "{\"messages\":";
    append_number(out, fl.messages);
    *out += ",\"bytes\":";
    append_number(out, fl.bytes);
    if (consumer) {
      *out += ",\"difference\":";
      if (difference)
        append_number(out, *difference);
      else
        *out += "null";
    }
    *out += ",\"latency_ms\":";
    lat_out(out, fl.lat);
    *out += '}';
  };
  auto row_out = [&](std::string *out, bool first_row, const tp_key &tp, const int64_t *window,
                     const exchange &x, bool compare) {
    *out += first_row ? "{\"topic\":" : ",{\"topic\":";
    json_string(out, tp.first);
    *out += ",\"partition\":";
    append_number(out, tp.second);
    if (window) {
      *out += ",\"window\":";
      append_number(out, *window);
    }
    *out += ",\"produced\":";
    flow_out(out, x.produced, false, nullptr);
    *out += ",\"consumed\":{";
    bool first = true;
    for (const auto &[g, fl] : x.consumed) {
      *out += first ? "" : ",";
      first = false;
      json_string(out, g);
      *out += ':';
      const int64_t d = sat_sub(x.produced.messages, fl.messages);
      flow_out(out, fl, true, compare ? &d : nullptr);
    }
    *out += "}}";
  };
  // One string, written in order: a long run's document is not copied.
  std::string out = "{\"windows\":[";
  bool first_row = true;
  for (const auto &[tp, wins] : md.windows)
    for (const auto &[w, x] : wins) {
      row_out(&out, first_row, tp, &w, x, !md.producer_broker_stamped);
      first_row = false;
      pass_on(&out, sink, PART_BYTES);
    }
  out += "],\"totals\":[";
  first_row = true;
  for (const auto &[tp, x] : md.totals) {
    row_out(&out, first_row, tp, nullptr, x, true);
    first_row = false;
    pass_on(&out, sink, PART_BYTES);
  }
  out += "]";
  const std::vector<finding> found = audit_findings(md);
  const bool balanced = audit_balanced(md, found);
  json findings = json::array();
  for (const finding &f : found) {
    json row = {{"kind", finding_kind(f)},
                {"topic", f.tp.first},
                {"partition", f.tp.second},
                {"group", f.kind == finding::no_group ? json(nullptr) : json(f.group)},
                {"messages", f.messages}};
    findings.push_back(row);
  }
  json bad = json::object();
  for (const auto &[kind, n] : md.bad_counts)
    bad[kind] = n;
  std::string rest = compact({{"records", md.records},
               {"empty_records", md.empty_records},
               {"duplicates", md.duplicates},
               {"producer_broker_stamped", md.producer_broker_stamped},
               {"balanced", balanced},
               {"findings", findings},
               {"bad_records", bad}});
  if (rc) {
    const int64_t now = now_ms == INT64_MIN ? reader::now_ms() : now_ms;
    out += ",\"reconciled_since_ms\":" + std::to_string(rc->since_ms(now)) +
           ",\"reconciled\":" + reconciled_json(*rc, now);
  }
  out += ',';
  out.append(rest, 1, std::string::npos);
  out += '\n';
  pass_on(&out, sink, 0);
  return out;
}

namespace {
const char *end_text(session_state st) {
  switch (st) {
    case session_state::ended: return "session_end";
    case session_state::live: return "no end marker yet (live)";
    case session_state::silent: return "no end marker, silent (crash or lost final pass)";
  }
  return "";
}
}  // namespace

std::string sessions_text(const model &md, int64_t now_ms) {
  const int64_t now = now_ms == INT64_MIN ? reader::now_ms() : now_ms;
  std::string out = fmt("%-24s %-32s %-8s %-24s %-24s %7s %5s %s\n", "CLIENT", "SESSION", "TYPE",
                        "FIRST", "LAST", "RECORDS", "GAPS", "END");
  for (const session_info *sp : md.sessions_by_time()) {
    const session_info &s = *sp;
    out += fmt("%-24s %-32s %-8s %-24s %-24s %7" PRId64 " %5" PRId64 " %s\n",
               text_safe(s.client_id).c_str(), text_safe(s.session_id).c_str(), s.client_type == 1 ? "producer" : "consumer",
               window_text(s.first_ts).c_str(), window_text(s.last_ts).c_str(), s.records,
               s.gaps(), end_text(state_of(s, now)));
    for (const auto &[tp, ps] : s.partitions)
      if (ps.gaps() > 0)
        out += fmt("    gap: %s [%d] %" PRId64 " of %" PRId64 " record(s) missing\n",
                   text_safe(tp.first).c_str(), tp.second, ps.gaps(), sat_add(ps.max_seq, 1));
    if (s.duplicates > 0)
      out += fmt("    %" PRId64 " duplicate record(s), counted once\n", s.duplicates);
  }
  return out;
}

std::string sessions_json(const model &md, int64_t now_ms) {
  const int64_t now = now_ms == INT64_MIN ? reader::now_ms() : now_ms;
  json out = json::array();
  for (const session_info *sp : md.sessions_by_time()) {
    const session_info &s = *sp;
    json gaps = json::array();
    for (const auto &[tp, ps] : s.partitions)
      if (ps.gaps() > 0)
        gaps.push_back({{"topic", tp.first}, {"partition", tp.second}, {"missing", ps.gaps()}});
    out.push_back({{"client_id", s.client_id},
                   {"session_id", s.session_id},
                   {"client_type", s.client_type},
                   {"group_id", s.group_id},
                   {"first_timestamp", s.first_ts},
                   {"last_timestamp", s.last_ts},
                   {"records", s.records},
                   {"duplicates", s.duplicates},
                   {"ended", s.ended()},
                   {"state", state_name(state_of(s, now))},
                   {"gaps", gaps}});
  }
  return dump(out);
}

namespace {
// The reconciled gauges (see reconcile.h).
std::string recon_metrics(const model &md, const reconciler &rc, int64_t now, bool shared) {
  std::string produced, consumed, not_yet, missing, surplus, lag, last, state;
  auto topic_labels = [](const std::string &topic) {
    return "messaging_system=\"kafka\",messaging_destination_name=\"" + label(topic) + "\"";
  };
  for (const auto &[topic, n] : rc.produced())
    produced += "telvane_messages_produced{" + topic_labels(topic) + "} " + std::to_string(n) + "\n";
  for (const recon_row &r : rc.rows(now)) {
    std::string labels = "{" + topic_labels(r.topic) + ",messaging_consumer_group_name=\"" +
                         label(r.group) + "\"} ";
    consumed += "telvane_messages_consumed" + labels + std::to_string(r.all.consumed) + "\n";
    not_yet += "telvane_messages_not_yet_consumed" + labels +
               std::to_string(r.all.not_yet_consumed) + "\n";
    missing += "telvane_messages_missing" + labels + std::to_string(r.all.missing) + "\n";
    surplus += "telvane_messages_surplus" + labels + std::to_string(r.all.surplus) + "\n";
    lag += "telvane_consumer_lag_seconds" + labels + seconds(r.all.lag_ms) + "\n";
  }
  if (!shared)
    for (const auto &[client, st_ts] : md.client_states(now)) {
      if (st_ts.second < rc.since_ms(now))
        continue;  // not heard of in the look-back
      std::string labels = "messaging_client_id=\"" + label(client) + "\"";
      last += "telvane_client_last_record_timestamp_seconds{" + labels + "} " +
              seconds(st_ts.second) + "\n";
      for (session_state st : {session_state::ended, session_state::live, session_state::silent})
        state += "telvane_client_state{" + labels + ",state=\"" + state_name(st) + "\"} " +
                 (st_ts.first == st ? "1" : "0") + "\n";
    }
  const std::string over = " in the windows of the last " + std::to_string(rc.look_back_ms / 1000) +
                           " s (--look-back)";
  const std::string grace = std::to_string(rc.grace_ms / 1000);
  std::string out;
  out += "# HELP telvane_reconciled_since_timestamp_seconds Start of the windows reconciled "
         "(the look-back).\n# TYPE telvane_reconciled_since_timestamp_seconds gauge\n"
         "telvane_reconciled_since_timestamp_seconds " + seconds(rc.since_ms(now)) + "\n";
  out += "# HELP telvane_messages_produced Messages produced to the topic" + over + ".\n"
         "# TYPE telvane_messages_produced gauge\n" + produced;
  out += "# HELP telvane_messages_consumed Messages of the topic consumed by the group" + over +
         ".\n# TYPE telvane_messages_consumed gauge\n" + consumed;
  if (shared)
    return out;  // the rest needs every record, not a reader group's share
  out += "# HELP telvane_messages_not_yet_consumed Produced and not yet consumed by the group" +
         over + ".\n# TYPE telvane_messages_not_yet_consumed gauge\n" + not_yet;
  out += "# HELP telvane_messages_missing Produced and not consumed by the group although older "
         "than the grace period (" + grace + " s)" + over + ".\n"
         "# TYPE telvane_messages_missing gauge\n" + missing;
  out += "# HELP telvane_messages_surplus Consumed by the group beyond what was produced, in "
         "windows older than the grace period (" + grace + " s)" + over + ".\n"
         "# TYPE telvane_messages_surplus gauge\n" + surplus;
  out += "# HELP telvane_consumer_lag_seconds Age of the oldest window the group has not fully "
         "consumed; 0 when caught up.\n# TYPE telvane_consumer_lag_seconds gauge\n" + lag;
  out += "# HELP telvane_client_last_record_timestamp_seconds When the client's newest record "
         "was published.\n# TYPE telvane_client_last_record_timestamp_seconds gauge\n" + last;
  out += "# HELP telvane_client_state State of the client's newest session: ended (with its end "
         "marker), live, or silent (no end marker and no record for more than " +
         std::to_string(SILENT_INTERVALS) + " publish intervals).\n"
         "# TYPE telvane_client_state gauge\n" + state;
  return out;
}
}  // namespace

std::string metrics_text(const model &md, const metrics_options &opt) {
  // Prometheus and OpenTelemetry conventions: base units (seconds, bytes),
  // _total only on counters, messaging_system="kafka" on every messaging
  // series, OpenTelemetry's messaging names where it has one. Produce and
  // end-to-end latency have names of their own, and histograms only where
  // every record of the series came with one: a series of "+Inf" alone
  // would make a fleet's summed buckets inconsistent.
  const int64_t now = opt.now_ms == INT64_MIN ? now_ms() : opt.now_ms;
  // Each series' labels once; then each family in one pass over them,
  // written straight into the exposition (a fleet's is tens of megabytes:
  // never held twice).
  struct row {
    bool producer;
    const flow *fl;
    std::string labels;  // without the operation type
    int64_t recent_max = INT64_MIN;
  };
  std::vector<row> rows;
  rows.reserve(md.clients.size());
  for (const auto &[key, fl] : md.clients) {
    const auto &[type, client, group, topic, partition, histogram_part] = key;
    row r{is_producer_key(key), &fl, "messaging_system=\"kafka\""};
    // Written in place: a fleet has hundreds of thousands of series.
    auto text_label = [&r](const char *name, const std::string &value) {
      r.labels += name;
      append_label(&r.labels, value);
      r.labels += '"';
    };
    if (is_overflow(key)) {
      // Records of label sets beyond --max-label-sets, all together.
      r.labels += ",telvane_overflow=\"true\"";
    } else {
      if (md.labels.client)
        text_label(",messaging_client_id=\"", client);
      if (md.labels.topic)
        text_label(",messaging_destination_name=\"", topic);
      if (md.labels.partition) {
        r.labels += ",messaging_destination_partition_id=\"";
        append_number(&r.labels, partition);
        r.labels += '"';
      }
      if (histogram_part)
        r.labels += ",telvane_histogram=\"true\"";
      if (!r.producer && md.labels.group)
        text_label(",messaging_consumer_group_name=\"", group);
    }
    // The greatest latency of the passes published in the last
    // recent_max_ms; none when the series has had no pass in that time.
    const int64_t since = sat_sub(now, md.recent_max_ms);
    for (auto it = fl.recent_max.rbegin(); it != fl.recent_max.rend() && it->first >= since; ++it)
      r.recent_max = std::max(r.recent_max, it->second);
    rows.push_back(std::move(r));
  }
  auto with_operation = [](const row &r) {
    return r.labels + ",messaging_operation_type=\"" + (r.producer ? "send" : "receive") + "\"";
  };
  std::string out;
  // One family: its header, then a line per series of the side chosen.
  auto family = [&](const char *header, bool producers, auto line) {
    out += header;
    for (const row &r : rows)
      if (r.producer == producers) {
        line(r);
        pass_on(&out, opt.sink, PART_BYTES);
      }
  };
  auto value_line = [&](const char *name, const row &r, const auto &value) {
    out += name;
    out += '{';
    out += r.labels;
    out += "} ";
    if constexpr (std::is_integral_v<std::decay_t<decltype(value)>>)
      append_number(&out, value);
    else
      out += value;
    out += '\n';
  };
  family("# HELP messaging_client_sent_messages_total Messages delivered by producer clients.\n"
         "# TYPE messaging_client_sent_messages_total counter\n",
         true, [&](const row &r) {
           value_line("messaging_client_sent_messages_total", r, r.fl->messages);
         });
  family("# HELP telvane_sent_bytes_total Key and value bytes delivered by producer clients.\n"
         "# TYPE telvane_sent_bytes_total counter\n",
         true, [&](const row &r) { value_line("telvane_sent_bytes_total", r, r.fl->bytes); });
  family("# HELP messaging_client_consumed_messages_total Messages consumed by consumer clients.\n"
         "# TYPE messaging_client_consumed_messages_total counter\n",
         false, [&](const row &r) {
           value_line("messaging_client_consumed_messages_total", r, r.fl->messages);
         });
  family("# HELP telvane_consumed_bytes_total Key and value bytes consumed by consumer clients.\n"
         "# TYPE telvane_consumed_bytes_total counter\n",
         false,
         [&](const row &r) { value_line("telvane_consumed_bytes_total", r, r.fl->bytes); });
  family("# HELP telvane_sent_latency_seconds_total Produce latency summed over the messages "
         "delivered (every producer, histograms or not).\n"
         "# TYPE telvane_sent_latency_seconds_total counter\n",
         true, [&](const row &r) {
           if (r.fl->lat.any())
             value_line("telvane_sent_latency_seconds_total", r, seconds(r.fl->lat.sum));
         });
  family("# HELP telvane_consumed_latency_seconds_total End-to-end latency summed over the "
         "messages consumed (every consumer, histograms or not).\n"
         "# TYPE telvane_consumed_latency_seconds_total counter\n",
         false, [&](const row &r) {
           if (r.fl->lat.any())
             value_line("telvane_consumed_latency_seconds_total", r, seconds(r.fl->lat.sum));
         });
  // The histogram of the records that carried one: a series of many
  // clients, some with histograms off, keeps the part that has them.
  family("# HELP messaging_client_operation_duration_seconds Produce latency (produce call to "
         "acknowledgement) of producers that send histograms.\n"
         "# TYPE messaging_client_operation_duration_seconds histogram\n",
         true, [&](const row &r) {
           if (r.fl->lat.hist_count > 0)
             out += histogram_series("messaging_client_operation_duration_seconds", r.fl->lat,
                                     with_operation(r), opt.per_power);
         });
  family("# HELP telvane_end_to_end_latency_seconds End-to-end latency (consumer clock minus "
         "message timestamp) of consumers that send histograms.\n"
         "# TYPE telvane_end_to_end_latency_seconds histogram\n",
         false, [&](const row &r) {
           if (r.fl->lat.hist_count > 0)
             out += histogram_series("telvane_end_to_end_latency_seconds", r.fl->lat, with_operation(r),
                                     opt.per_power);
         });
  const std::string window = std::to_string(md.recent_max_ms / 1000);
  for (bool producers : {true, false}) {
    const char *name = producers ? "telvane_send_latency_max_seconds" : "telvane_end_to_end_latency_max_seconds";
    const std::string header =
        std::string("# HELP ") + name +
        (producers ? " Greatest produce latency of the passes published in the last "
                   : " Greatest end-to-end latency of the passes published in the last ") +
        window + " s.\n# TYPE " + name + " gauge\n";
    family(header.c_str(), producers, [&](const row &r) {
      if (r.recent_max == INT64_MIN)
        return;
      out += name;
      out += '{';
      out += r.labels;
      out += r.producer ? ",messaging_operation_type=\"send\"} " : ",messaging_operation_type=\"receive\"} ";
      out += seconds(r.recent_max);
      out += '\n';
    });
  }
  out += "# HELP telvane_monitoring_records_total Monitoring records read.\n"
         "# TYPE telvane_monitoring_records_total counter\n";
  out += "telvane_monitoring_records_total{record_kind=\"window\"} " +
         std::to_string(md.records - md.empty_records) + "\n";
  out += "telvane_monitoring_records_total{record_kind=\"empty\"} " +
         std::to_string(md.empty_records) + "\n";
  out += "# HELP telvane_bad_records_total Records on the monitoring topic that could not be "
         "used, by reason.\n# TYPE telvane_bad_records_total counter\n";
  for (const char *kind : {"empty", "lead_byte", "decode", "negative", "client_type"}) {
    auto it = md.bad_counts.find(kind);
    out += std::string("telvane_bad_records_total{reason=\"") + kind + "\"} " +
           std::to_string(it == md.bad_counts.end() ? 0 : it->second) + "\n";
  }
  out += "# HELP telvane_reader_overflow_records_total Records beyond what the reader keeps "
         "(--max-label-sets): of further label sets, counted under the series labelled "
         "telvane_overflow=\"true\" (series), of further topic-partitions and groups, not "
         "reconciled (reconciled), or of further topic-partitions of sessions, counted without "
         "their sequence numbers (sequences).\n"
         "# TYPE telvane_reader_overflow_records_total counter\n"
         "telvane_reader_overflow_records_total{part=\"series\"} " +
         std::to_string(md.overflow_records) + "\n"
         "telvane_reader_overflow_records_total{part=\"sequences\"} " +
         std::to_string(md.overflow_sequences) + "\n";
  if (opt.recon)
    out += "telvane_reader_overflow_records_total{part=\"reconciled\"} " +
           std::to_string(opt.recon->overflow_records()) + "\n";
  out += "# HELP telvane_reader_forgotten_sessions_total Sessions forgotten: ended or silent for "
         "longer than the look-back, or beyond --max-sessions (their clients' series go with "
         "them).\n# TYPE telvane_reader_forgotten_sessions_total counter\n"
         "telvane_reader_forgotten_sessions_total " + std::to_string(md.forgotten_sessions) + "\n";
  std::map<std::string, int64_t> gaps;
  int64_t states[3] = {0, 0, 0};
  for (const auto &[k, s] : md.sessions) {
    int64_t &g = gaps[s.client_id];
    g = sat_add(g, s.gaps());
    states[static_cast<int>(state_of(s, now))]++;
  }
  out += "# HELP telvane_sequence_gaps Monitoring records missing from the sessions of a "
         "client.\n# TYPE telvane_sequence_gaps gauge\n";
  for (const auto &[client, g] : gaps)
    out += "telvane_sequence_gaps{messaging_client_id=\"" + label(client) + "\"} " +
           std::to_string(g) + "\n";
  out += "# HELP telvane_sessions Sessions seen: ended with their end marker, live, or silent "
         "(no end marker and no record for more than " + std::to_string(SILENT_INTERVALS) +
         " publish intervals: killed or cut off).\n"
         "# TYPE telvane_sessions gauge\n";
  for (session_state st : {session_state::ended, session_state::live, session_state::silent})
    out += std::string("telvane_sessions{state=\"") + state_name(st) + "\"} " +
           std::to_string(states[static_cast<int>(st)]) + "\n";
  if (opt.recon)
    out += recon_metrics(md, *opt.recon, now, opt.recon_shared);
  if (const reader_health *h = opt.health) {
    out += "# HELP telvane_reader_build_info The reader's version.\n"
           "# TYPE telvane_reader_build_info gauge\n"
           "telvane_reader_build_info{version=\"" + label(h->version) + "\"} 1\n";
    out += "# HELP telvane_reader_lag_records Records of the monitoring topic not yet read, per "
           "partition this reader reads.\n# TYPE telvane_reader_lag_records gauge\n";
    for (const auto &[partition, n] : h->lag)
      out += "telvane_reader_lag_records{monitoring_topic=\"" + label(h->monitoring_topic) +
             "\",partition=\"" + std::to_string(partition) + "\"} " + std::to_string(n) + "\n";
    out += "# HELP telvane_reader_last_record_timestamp_seconds When the reader last read a "
           "record (0: none yet).\n# TYPE telvane_reader_last_record_timestamp_seconds gauge\n"
           "telvane_reader_last_record_timestamp_seconds " + seconds(h->last_read_ms) + "\n";
    out += "# HELP telvane_reader_build_seconds How long building the last exposition (and "
           "dashboard state) took; it is built at most every three times that.\n"
           "# TYPE telvane_reader_build_seconds gauge\n"
           "telvane_reader_build_seconds " + seconds(h->build_ms) + "\n";
  }
  pass_on(&out, opt.sink, 0);
  return out;
}

}  // namespace reader
