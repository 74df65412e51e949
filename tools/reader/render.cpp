#include "tools/reader/render.h"

#include "tools/reader/check.h"
#include "tools/reader/writers.h"

#include "proto/histogram.h"

#include <array>
#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>
#include <memory>
#include <type_traits>
#include <vector>

namespace reader {

namespace {


// Formats the whole text, however long its arguments (ids and topic names
// come from outside).
std::string fmt(const char *f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char *f, ...) {
  // The first pass formats into the stack buffer and learns the full length n. A text of 511
  // characters still fits; at 512 there is no room for the terminator, so the string is sized to n
  // + 1, formatted again and cut back to n. The second pass needs its own copy of the arguments,
  // since the first has used up ap.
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

void append_window_text(std::string *out, int64_t w) {
  if (w < BROKER_STAMP_LIMIT_MS)
    append_number(out, w);
  else
    append_utc_time(out, w);
}

std::string window_text(int64_t w) {
  std::string out;
  append_window_text(&out, w);
  return out;
}

// A row written into a buffer with room for all of it, then appended at
// once: an append per cell, each checking its room, and printf's parsing
// of its format per cell before, were most of the text audit's time.
class row_buffer {
 public:
  explicit row_buffer(size_t room)
      : start_(room <= sizeof small_ ? small_ : (large_.reset(new char[room]), large_.get())), p_(start_) {}
  row_buffer(const row_buffer &) = delete;
  row_buffer &operator=(const row_buffer &) = delete;
  char *&at() { return p_; }
  void put(char c) { *p_++ = c; }
  template <size_t N>
  void put(const char (&s)[N]) {
    memcpy(p_, s, N - 1);
    p_ += N - 1;
  }
  void put(std::string_view s) {
    if (!s.empty())  // an empty view's data may be null
      memcpy(p_, s.data(), s.size());
    p_ += s.size();
  }
  // What was written since from, then spaces to width ("%-Ns").
  void pad_from(const char *from, size_t width) {
    const auto n = static_cast<size_t>(p_ - from);
    if (n < width) {
      memset(p_, ' ', width - n);
      p_ += width - n;
    }
  }
  // s, then spaces to width ("%-Ns"), or the spaces first ("%Ns").
  void cell(std::string_view s, size_t width, bool right = false) {
    const size_t pad = s.size() < width ? width - s.size() : 0;
    if (right) {
      memset(p_, ' ', pad);
      p_ += pad;
    }
    put(s);
    if (!right) {
      memset(p_, ' ', pad);
      p_ += pad;
    }
  }
  template <typename T>
  void number(T v, size_t width) {  // "%Nd"
    char buf[24];
    cell(std::string_view(buf, static_cast<size_t>(write_decimal(buf, v) - buf)), width, true);
  }
  void append_to(std::string *out) const { out->append(start_, p_); }

 private:
  char small_[8192];
  std::unique_ptr<char[]> large_;
  char *start_, *p_;
};
constexpr size_t NUMBER_ROOM = 24;  // an int64 and its sign, or a cell's width

// "avg/min/max" in ms, or "-".
char *write_lat_text(char *p, const latency &l) {
  if (!l.any()) {
    *p = '-';
    return p + 1;
  }
  p = write_fixed(p, l.avg(), 1);
  *p++ = '/';
  p = write_decimal(p, l.min);
  *p++ = '/';
  return write_decimal(p, l.max);
}
constexpr size_t LAT_TEXT_ROOM = FIXED_ROOM + 2 + 2 * NUMBER_ROOM;

// "p50/p90/p99/p99.9" in ms, or "-" without histograms.
char *write_pct_text(char *p, const latency &l) {
  if (!l.has_percentiles()) {
    *p = '-';
    return p + 1;
  }
  bool first = true;
  for (double q : QUANTILES) {
    double v = histogram_quantile_ms(l.hist, q, l.min, l.max);
    if (!first)
      *p++ = '/';
    first = false;
    p = write_fixed(p, v, v >= 100 ? 0 : v >= 1 ? 1 : 3);
  }
  return p;
}
constexpr size_t PCT_TEXT_ROOM = std::size(QUANTILES) * (FIXED_ROOM + 1);

// {"p50":..,"p90":..,"p99":..,"p99.9":..} in ms.
void percentiles_json(json_writer &w, const std::map<uint32_t, uint64_t> &hist, int64_t min_ms,
                      int64_t max_ms) {
  w.object();
  for (size_t i = 0; i < sizeof QUANTILES / sizeof QUANTILES[0]; i++)
    w.field(QUANTILE_NAMES[i], histogram_quantile_ms(hist, QUANTILES[i], min_ms, max_ms));
  w.end();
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
template <typename X, typename F>
void each_row(const X &x, F f) {
  if (x.consumed.empty()) {
    f(nullptr, nullptr);
    return;
  }
  for (const auto &[group, fl] : x.consumed)
    f(&group, &fl);
}

// Hands what *out holds to sink, once it holds at_least bytes (0: all that
// is left); without a sink, *out keeps everything.
void pass_on(std::string *out, const std::function<void(const std::string &)> &sink, size_t at_least) {
  if (sink && out->size() >= at_least) {
    sink(*out);
    out->clear();
  }
}
constexpr size_t PART_BYTES = 1 << 20;
// Tail's line, written field by field straight into a buffer with room for
// the longest it can be, then appended at once: an append per key and
// value, each checking its room, was most of tail's time. Every field of
// the record, in the schema's order (the tests check the line against the
// schema). Keys are literals, their lengths known.
template <typename R>
void write_tail_json(std::string *out, const R &m, const source &where) {
  // Keys, figures and percentiles (some 1,100 bytes at their longest),
  // the histogram's counts, and each string as escapes could make it.
  const std::string_view texts[] = {m.client_id(), m.group_id(),   m.session_id(), m.topic(),
                                    m.cluster_id(), m.spare23(), where.topic};
  size_t room = 1536 + 24 * static_cast<size_t>(m.latency_hist_counts_size());
  for (std::string_view t : texts)
    room += json_string_room(t.size());
  char small[4096];
  std::unique_ptr<char[]> large;
  char *const start = room <= sizeof small ? small : (large.reset(new char[room]), large.get());
  char *p = start;
  auto key = [&p]<size_t N>(const char (&k)[N]) {
    memcpy(p, k, N - 1);
    p += N - 1;
  };
  auto number = [&]<size_t N>(const char (&k)[N], auto v) {
    key(k);
    p = write_decimal(p, v);
  };
  auto text = [&]<size_t N>(const char (&k)[N], std::string_view v) {
    key(k);
    p = write_json_string(p, v);
  };
  auto flag = [&]<size_t N>(const char (&k)[N], bool v) {
    key(k);
    if (v)
      key("true");
    else
      key("false");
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
  key(",\"latency_hist_counts\":[");
  for (int k = 0; k < m.latency_hist_counts_size(); k++) {
    if (k > 0)
      *p++ = ',';
    p = write_decimal(p, m.latency_hist_counts(k));
  }
  *p++ = ']';
  std::map<uint32_t, uint64_t> hist;
  if (m.latency_hist_counts_size() > 0 && record_histogram(m, &hist)) {
    // Rare in a fleet's stream and at most a few hundred bytes.
    std::string pct = ",\"latency_percentiles_ms\":";
    json_writer w(&pct);
    percentiles_json(w, hist, m.latency_min(), m.latency_max());
    memcpy(p, pct.data(), pct.size());
    p += pct.size();
  }
  text(",\"mon_topic\":", where.topic);
  number(",\"mon_partition\":", where.partition);
  number(",\"mon_offset\":", where.offset);
  *p++ = '}';
  out->append(start, static_cast<size_t>(p - start));
}
}  // namespace

std::string tail_json(const monitoring::MonitoringMessage &m, const source &where) {
  std::string out;
  append_tail_json(&out, m, where);
  return out;
}

void append_tail_json(std::string *to, const monitoring::MonitoringMessage &m, const source &where) {
  write_tail_json(to, m, where);
}

void append_tail_json(std::string *to, const record_view &m, const source &where) {
  write_tail_json(to, m, where);
}

std::string audit_text(const model &md, const reconciler *rc, int64_t now_ms,
                       const std::function<void(const std::string &)> &sink) {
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
  // A group's name made safe once for the rows after it that have it too.
  const std::string *last_group = nullptr;
  std::string group_text;
  auto row = [&](const std::string &topic, int32_t partition, const std::string &win, const auto &x,
                 bool compare) {
    each_row(x, [&](const std::string *group, const flow *fl) {
      if (group && (!last_group || *group != *last_group)) {
        group_text = text_safe(*group);
        last_group = group;
      }
      const std::string_view g = group ? std::string_view(group_text) : "-";
      const int64_t consumed = fl ? fl->messages : 0;
      row_buffer r(topic.size() + win.size() + g.size() + 24 + 24 + 16 + 7 * NUMBER_ROOM +
                   2 * LAT_TEXT_ROOM + (pct ? 2 * PCT_TEXT_ROOM : 0) + 16);
      r.cell(topic, 24);
      r.put(' ');
      r.number(partition, 4);
      r.put(' ');
      r.cell(win, 24);
      r.put(' ');
      r.number(x.produced.messages, 9);
      r.put(' ');
      r.number(x.produced.bytes, 10);
      r.put(' ');
      r.cell(g, 16);
      r.put(' ');
      r.number(consumed, 9);
      r.put(' ');
      r.number(fl ? fl->bytes : 0, 10);
      r.put(' ');
      if (compare)
        r.number(sat_sub(x.produced.messages, consumed), 7);
      else
        r.cell("n/a", 7, true);
      r.put(' ');
      // The latency cells ("%-18s", "%-28s"), written in place.
      auto lat_cell = [&r](size_t width, auto write, const latency *l) {
        const char *from = r.at();
        if (l)
          r.at() = write(r.at(), *l);
        else
          r.put('-');
        r.pad_from(from, width);
      };
      lat_cell(18, write_lat_text, &x.produced.lat);
      r.put(' ');
      lat_cell(18, write_lat_text, fl ? &fl->lat : nullptr);
      if (pct) {
        r.put(' ');
        lat_cell(28, write_pct_text, &x.produced.lat);
        r.put(' ');
        lat_cell(28, write_pct_text, fl ? &fl->lat : nullptr);
      }
      r.put('\n');
      r.append_to(&out);
      pass_on(&out, sink, PART_BYTES);
    });
  };
  // The windows' texts by their start: the same few windows come in every
  // topic-partition's rows.
  struct window_text_slot {
    int64_t w = 0;
    std::string text;  // empty: none yet
  };
  std::array<window_text_slot, 64> window_texts;
  for (const auto &[tp, wins] : md.windows) {
    // The topic made safe once for all its windows' rows.
    const std::string topic = text_safe(tp.first);
    for (const auto &[w, x] : wins) {
      window_text_slot &slot = window_texts[static_cast<uint64_t>(w) * 0x9E3779B97F4A7C15u >> 58];
      if (slot.text.empty() || slot.w != w) {
        slot.w = w;
        slot.text.clear();
        append_window_text(&slot.text, w);
        if (w < BROKER_STAMP_LIMIT_MS)
          slot.text += " (broker)";
      }
      row(topic, tp.second, slot.text, x, !md.producer_broker_stamped);
    }
  }
  out += "-- totals over the observed time\n";
  for (const auto &[tp, x] : md.totals)
    row(text_safe(tp.first), tp.second, "total", x, true);
  bool balanced;
  out += audit_summary(md, &balanced, rc, now_ms) + "\n";
  pass_on(&out, sink, 0);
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

std::string audit_summary(const model &md, bool *balanced, const reconciler *rc, int64_t now_ms) {
  const std::vector<finding> found = audit_findings(md, rc, now_ms);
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
    s += "\n  " + finding_text(f);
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
template <size_t N>
char *put_key(char *p, const char (&k)[N]) {
  memcpy(p, k, N - 1);
  return p + N - 1;
}

// A row's keys (some 230 bytes) and figures, its strings apart.
constexpr size_t RECON_ROOM = 256 + 12 * NUMBER_ROOM + JSON_DOUBLE_ROOM;

char *write_recon(char *p, const recon_figures &f) {
  p = put_key(p, "\"produced\":");
  p = write_decimal(p, f.produced);
  p = put_key(p, ",\"consumed\":");
  p = write_decimal(p, f.consumed);
  p = put_key(p, ",\"behind\":");
  p = write_decimal(p, f.behind);
  p = put_key(p, ",\"skipped\":");
  p = write_decimal(p, f.skipped);
  p = put_key(p, ",\"aborted\":");
  p = write_decimal(p, f.aborted);
  p = put_key(p, ",\"unreported\":");
  p = write_decimal(p, f.unreported);
  p = put_key(p, ",\"before_group\":");
  p = write_decimal(p, f.before_group);
  p = put_key(p, ",\"surplus\":");
  p = write_decimal(p, f.surplus);
  p = put_key(p, ",\"lag_ms\":");
  p = write_decimal(p, f.lag_ms);
  // The names before these states, kept for a release.
  p = put_key(p, ",\"not_yet_consumed\":");
  p = write_decimal(p, f.behind);
  p = put_key(p, ",\"missing\":");
  p = write_decimal(p, f.skipped);
  p = put_key(p, ",\"lag_seconds\":");
  p = write_json_double(p, static_cast<double>(f.lag_ms) / 1000);
  p = put_key(p, ",\"state\":");
  p = write_json_string(p, f.state);
  p = put_key(p, ",\"status\":");  // its old name
  p = write_json_string(p, f.state);
  p = put_key(p, ",\"judged\":");
  p = write_json_string(p, f.judged);
  if (f.reason[0] != '\0') {
    p = put_key(p, ",\"reason\":");
    p = write_json_string(p, f.reason);
  }
  return p;
}
size_t recon_room(const recon_figures &f) {
  return RECON_ROOM + 2 * json_string_room(strlen(f.state)) + json_string_room(strlen(f.judged)) +
         json_string_room(strlen(f.reason));
}

// The reconciler's rows as JSON, each row's figures written into room made
// for them as the audit's rows are (through json_writer, a field at a
// time, they took some 5,000 instructions a partition).
std::string reconciled_json(const std::vector<recon_row> &rows) {
  std::string out = "[";
  bool first = true;
  for (const recon_row &r : rows) {
    {
      row_buffer b(64 + json_string_room(r.topic.size()) + json_string_room(r.group.size()) + recon_room(r.all));
      char *&p = b.at();
      if (!first)
        *p++ = ',';
      first = false;
      p = put_key(p, "{\"topic\":");
      p = write_json_string(p, r.topic);
      p = put_key(p, ",\"group\":");
      p = write_json_string(p, r.group);
      *p++ = ',';
      p = write_recon(p, r.all);
      p = put_key(p, ",\"partitions\":[");
      b.append_to(&out);
    }
    bool first_partition = true;
    for (const auto &[partition, f] : r.partitions) {
      row_buffer b(64 + NUMBER_ROOM + recon_room(f));
      char *&p = b.at();
      if (!first_partition)
        *p++ = ',';
      first_partition = false;
      p = put_key(p, "{\"partition\":");
      p = write_decimal(p, partition);
      *p++ = ',';
      p = write_recon(p, f);
      *p++ = '}';
      b.append_to(&out);
    }
    out += "]}";
  }
  out += ']';
  return out;
}
}  // namespace

std::string reconciled_json(const reconciler &rc, int64_t now_ms) { return reconciled_json(rc.rows(now_ms)); }

namespace {
// Rows are written one at a time, field by field, as the JSON library
// would write them: a document of a long run's windows would take many
// times its size as a tree, and a tree per row many times the time. Each
// row goes into a buffer with room for it, as the text rows do.
char *write_latency_json(char *p, const latency &l) {
  if (!l.any())
    return put_key(p, "null");
  p = put_key(p, "{\"avg\":");
  p = write_json_double(p, l.avg());
  p = put_key(p, ",\"min\":");
  p = write_decimal(p, l.min);
  p = put_key(p, ",\"max\":");
  p = write_decimal(p, l.max);
  if (l.has_percentiles()) {
    std::string pct = ",\"percentiles\":";
    json_writer w(&pct);
    percentiles_json(w, l.hist, l.min, l.max);
    memcpy(p, pct.data(), pct.size());
    p += pct.size();
  }
  *p++ = '}';
  return p;
}

// A flow's keys and figures, and with percentiles their keys and figures.
constexpr size_t FLOW_JSON_ROOM = 128 + 6 * NUMBER_ROOM + JSON_DOUBLE_ROOM +
                                  std::size(QUANTILES) * (16 + JSON_DOUBLE_ROOM);

// difference: a consumer's, null where it is not compared.
char *write_flow_json(char *p, const flow &fl, bool consumer, const int64_t *difference) {
  p = put_key(p, "{\"messages\":");
  p = write_decimal(p, fl.messages);
  p = put_key(p, ",\"bytes\":");
  p = write_decimal(p, fl.bytes);
  if (consumer) {
    p = put_key(p, ",\"difference\":");
    p = difference ? write_decimal(p, *difference) : put_key(p, "null");
  }
  p = put_key(p, ",\"latency_ms\":");
  p = write_latency_json(p, fl.lat);
  *p++ = '}';
  return p;
}

template <typename X>
void row_json(std::string *out, bool first_row, const tp_key &tp, const int64_t *window,
              const X &x, bool compare) {
  size_t room = 128 + 2 * NUMBER_ROOM + json_string_room(tp.first.size()) + FLOW_JSON_ROOM;
  for (const auto &[g, fl] : x.consumed)
    room += 2 + json_string_room(g.size()) + FLOW_JSON_ROOM;
  row_buffer r(room);
  char *&p = r.at();
  if (!first_row)
    *p++ = ',';
  p = put_key(p, "{\"topic\":");
  p = write_json_string(p, tp.first);
  p = put_key(p, ",\"partition\":");
  p = write_decimal(p, tp.second);
  if (window) {
    p = put_key(p, ",\"window\":");
    p = write_decimal(p, *window);
  }
  p = put_key(p, ",\"produced\":");
  p = write_flow_json(p, x.produced, false, nullptr);
  p = put_key(p, ",\"consumed\":{");
  bool first = true;
  for (const auto &[g, fl] : x.consumed) {
    if (!first)
      *p++ = ',';
    first = false;
    p = write_json_string(p, g);
    *p++ = ':';
    const int64_t d = sat_sub(x.produced.messages, fl.messages);
    p = write_flow_json(p, fl, true, compare ? &d : nullptr);
  }
  p = put_key(p, "}}");
  r.append_to(out);
}
}  // namespace

std::string audit_json(const model &md, const reconciler *rc, int64_t now_ms,
                       const std::function<void(const std::string &)> &sink) {
  // One string, written in order: a long run's document is not copied.
  std::string out = "{\"windows\":[";
  bool first_row = true;
  for (const auto &[tp, wins] : md.windows)
    for (const auto &[w, x] : wins) {
      row_json(&out, first_row, tp, &w, x, !md.producer_broker_stamped);
      first_row = false;
      pass_on(&out, sink, PART_BYTES);
    }
  out += "],\"totals\":[";
  first_row = true;
  for (const auto &[tp, x] : md.totals) {
    row_json(&out, first_row, tp, nullptr, x, true);
    first_row = false;
    pass_on(&out, sink, PART_BYTES);
  }
  out += "]";
  // The reconciler's rows made once, for the findings and as they are, at
  // one time.
  const int64_t now = now_ms == INT64_MIN ? reader::now_ms() : now_ms;
  const std::vector<recon_row> rows = rc ? rc->rows(now) : std::vector<recon_row>{};
  const std::vector<finding> found = rc ? audit_findings(md, *rc, rows) : audit_findings(md, nullptr, now);
  const bool balanced = audit_balanced(md, found);
  // The rest of the document's fields, after the rows.
  json_writer w(&out, json_writer::within_object);
  if (rc) {
    w.field("reconciled_since_ms", rc->since_ms(now));
    w.key("reconciled").raw(reconciled_json(rows));
  }
  w.field("records", md.records)
      .field("empty_records", md.empty_records)
      .field("duplicates", md.duplicates)
      .field("producer_broker_stamped", md.producer_broker_stamped)
      .field("balanced", balanced);
  w.key("findings").array();
  for (const finding &f : found) {
    w.object().field("kind", finding_kind(f)).field("topic", f.tp.first).field("partition", f.tp.second);
    if (f.kind == finding::no_group)
      w.field("group", nullptr);
    else
      w.field("group", f.group);
    w.field("messages", f.messages).end();
  }
  w.end();
  w.key("bad_records").object();
  for (const auto &[kind, n] : md.bad_counts)
    w.field(kind, n);
  w.end();
  w.end();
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
  for (const auto &[id, c] : md.clients_by_id(now))
    if (c.shared())
      out += fmt("client id %s is shared: %" PRId64 " live and %" PRId64
                 " silent session(s) at once, each with its own state (give each instance a "
                 "client.id of its own)\n",
                 text_safe(id).c_str(), c.current[static_cast<int>(session_state::live)],
                 c.current[static_cast<int>(session_state::silent)]);
  return out;
}

std::string sessions_json(const model &md, int64_t now_ms) {
  const int64_t now = now_ms == INT64_MIN ? reader::now_ms() : now_ms;
  std::string out;
  json_writer w(&out);
  const std::map<std::string, client_summary> clients = md.clients_by_id(now);
  w.array();
  for (const session_info *sp : md.sessions_by_time()) {
    const session_info &s = *sp;
    w.object()
        .field("client_id", s.client_id)
        .field("client_id_shared", clients.at(s.client_id).shared())
        .field("session_id", s.session_id)
        .field("client_type", s.client_type)
        .field("group_id", s.group_id)
        .field("first_timestamp", s.first_ts)
        .field("last_timestamp", s.last_ts)
        .field("records", s.records)
        .field("duplicates", s.duplicates)
        .field("ended", s.ended())
        .field("state", state_name(state_of(s, now)));
    w.key("gaps").array();
    for (const auto &[tp, ps] : s.partitions)
      if (ps.gaps() > 0)
        w.object().field("topic", tp.first).field("partition", tp.second).field("missing", ps.gaps()).end();
    w.end().end();
  }
  w.end();
  return out + "\n";
}

}  // namespace reader
