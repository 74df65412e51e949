#include "tools/reader/records.h"

#include "proto/histogram.h"

#include <google/protobuf/stubs/common.h>
#include <google/protobuf/stubs/logging.h>

#include <bit>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace reader {

namespace {
void discard_log(google::protobuf::LogLevel, const char *, int, const std::string &) {}

// A varint of at most max bytes whose value fits in 64 bits; false
// otherwise (libprotobuf then decides what such bytes mean). Most are a
// byte or two.
inline bool varint(const uint8_t **at, const uint8_t *end, uint64_t *v, int max = 10) {
  const uint8_t *p = *at;
  if (p < end && *p < 0x80) {
    *v = *p;
    *at = p + 1;
    return true;
  }
  if (end - p >= 2 && p[1] < 0x80) {
    *v = (p[0] & 0x7Fu) | static_cast<uint64_t>(p[1]) << 7;
    *at = p + 2;
    return true;
  }
  // Longer ones (times in ms take six bytes) from a word of eight: its
  // first byte without the continuation bit ends it, the bytes' seven
  // bits packed by shifts (the word read little-endian, as every target is).
  static_assert(std::endian::native == std::endian::little, "varints read as little-endian words");
  if (end - p >= 8) {
    uint64_t w;
    memcpy(&w, p, 8);
    if (const uint64_t last = ~w & 0x8080808080808080u; last) {
      const int n = (__builtin_ctzll(last) >> 3) + 1;
      if (n <= max) {
        if (n < 8)
          w &= (uint64_t{1} << (8 * n)) - 1;
        uint64_t r = 0;
#pragma GCC unroll 8
        for (int k = 0; k < 8; k++)
          r |= (w >> k) & (uint64_t{0x7F} << (7 * k));
        *v = r;
        *at = p + n;
        return true;
      }
    }
  }
  uint64_t r = 0;
  for (int i = 0; i < max && p < end; i++) {
    const uint8_t b = *p++;
    if (i == 9 && b > 1)
      return false;
    r |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
    if (b < 0x80) {
      *at = p;
      *v = r;
      return true;
    }
  }
  return false;
}

// Whether text is UTF-8 as libprotobuf checks it, ASCII (ids, topics)
// eight bytes at a time.
bool utf8_text(const char *text, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    memcpy(&w, text + i, 8);
    if (w & 0x8080808080808080u)
      return google::protobuf::internal::IsStructurallyValidUTF8(text, static_cast<int>(n));
  }
  for (; i < n; i++)
    if (static_cast<unsigned char>(text[i]) >= 0x80)
      return google::protobuf::internal::IsStructurallyValidUTF8(text, static_cast<int>(n));
  return true;
}

// A string into a message's own, or a view of the bytes.
inline void put(std::string *to, const char *text, size_t n) { to->assign(text, n); }
inline void put(std::string_view *to, const char *text, size_t n) { *to = std::string_view(text, n); }
inline bool add_count(monitoring::MonitoringMessage *m, uint64_t v) {
  m->add_latency_hist_counts(v);
  return true;
}
inline bool add_count(record_view *m, uint64_t v) { return m->add_latency_hist_counts(v); }

// The record as libprotobuf would read it, for the records the plug-in
// writes: the fields of the schema, each with its own wire type, strings
// that are UTF-8. Anything else (unknown fields, other wire types, groups,
// cut or overlong varints, bad strings) gives false before a decision,
// and libprotobuf's parser reads the record instead, so that what is
// accepted and what is refused stays libprotobuf's. Its parser took about
// 1,800 instructions a record, a third of the whole metrics view.
// Either into a message or into a view, so that both read the same.
template <typename M>
bool decode_known(const uint8_t *p, const uint8_t *end, M *m) {
  m->Clear();
  while (p < end) {
    uint64_t tag, v;
    if (!varint(&p, end, &tag, 5) || tag > UINT32_MAX)
      return false;
    const uint32_t field = static_cast<uint32_t>(tag >> 3), type = static_cast<uint32_t>(tag & 7);
    if (type == 2) {
      if (!varint(&p, end, &v, 5) || v > static_cast<uint64_t>(end - p))
        return false;
      const char *text = reinterpret_cast<const char *>(p);
      const int n = static_cast<int>(v);
      p += n;
      decltype(m->mutable_client_id()) to = nullptr;
      switch (field) {
        case 2: to = m->mutable_client_id(); break;
        case 3: to = m->mutable_group_id(); break;
        case 4: to = m->mutable_session_id(); break;
        case 8: to = m->mutable_topic(); break;
        case 22: to = m->mutable_cluster_id(); break;
        case 23: to = m->mutable_spare23(); break;
        case 102:
          // Packed counts.
          for (const uint8_t *q = reinterpret_cast<const uint8_t *>(text); q < p;)
            if (!varint(&q, p, &v) || !add_count(m, v))
              return false;
          continue;
        default: return false;
      }
      if (!utf8_text(text, static_cast<size_t>(n)))
        return false;
      put(to, text, static_cast<size_t>(n));
      continue;
    }
    if (type != 0 || !varint(&p, end, &v))
      return false;
    const auto i64 = static_cast<int64_t>(v);
    const auto u32 = static_cast<uint32_t>(v);
    const auto i32 = static_cast<int32_t>(u32);
    switch (field) {
      case 1: m->set_client_type(u32); break;
      case 5: m->set_sequence(i64); break;
      case 6: m->set_window(i64); break;
      case 7: m->set_timestamp(i64); break;
      case 9: m->set_partition(i32); break;
      case 10: m->set_count(i64); break;
      case 11: m->set_size(i64); break;
      case 12: m->set_spare12(i32); break;
      case 13: m->set_latency_sum(i64); break;
      case 14: m->set_latency_min(i64); break;
      case 15: m->set_latency_max(i64); break;
      case 16: m->set_publish_interval_ms(i64); break;
      case 17: m->set_record_kind(u32); break;
      case 18: m->set_session_end(v != 0); break;
      case 19: m->set_window_min(i64); break;
      case 20: m->set_window_max(i64); break;
      case 21: m->set_spare21(i32); break;
      case 24: m->set_spare24(i64); break;
      case 100: m->set_latency_hist_scheme(u32); break;
      case 101: m->set_latency_hist_first(u32); break;
      case 102:  // one count, unpacked
        if (!add_count(m, v))
          return false;
        break;
      case 120: m->set_offset_first(i64); break;
      case 121: m->set_offset_last(i64); break;
      case 122: m->set_transactional(v != 0); break;
      case 123: m->set_read_committed(v != 0); break;
      default: return false;
    }
  }
  return true;
}

// Why a decoded record cannot be used, or null.
template <typename M>
const char *refused(const M &m) {
  if (m.count() < 0 || m.size() < 0 || m.sequence() < 0)
    return "negative";
  if (m.client_type() > 1)
    return "client_type";
  return nullptr;
}

template <typename M>
bool histogram_of(const M &m, std::map<uint32_t, uint64_t> *out) {
  out->clear();
  if (m.latency_hist_scheme() != LATHIST_SCHEME || m.latency_hist_counts_size() == 0 ||
      m.latency_hist_first() >= LATHIST_BUCKETS ||
      static_cast<uint64_t>(m.latency_hist_counts_size()) > LATHIST_BUCKETS - m.latency_hist_first())
    return false;
  uint64_t total = 0;
  for (int i = 0; i < m.latency_hist_counts_size(); i++) {
    uint64_t n = m.latency_hist_counts(i);
    if (n > UINT64_MAX - total)
      return false;
    total += n;
    if (n)
      (*out)[m.latency_hist_first() + static_cast<uint32_t>(i)] = n;
  }
  if (m.count() <= 0 || total != static_cast<uint64_t>(m.count())) {
    out->clear();
    return false;
  }
  return true;
}
}  // namespace

void record_view::Clear() {
  client_type_ = {};
  client_id_ = {};
  group_id_ = {};
  session_id_ = {};
  sequence_ = {};
  window_ = {};
  timestamp_ = {};
  topic_ = {};
  partition_ = {};
  count_ = {};
  size_ = {};
  spare12_ = {};
  latency_sum_ = {};
  latency_min_ = {};
  latency_max_ = {};
  publish_interval_ms_ = {};
  record_kind_ = {};
  session_end_ = {};
  window_min_ = {};
  window_max_ = {};
  spare21_ = {};
  cluster_id_ = {};
  spare23_ = {};
  spare24_ = {};
  latency_hist_scheme_ = {};
  latency_hist_first_ = {};
  offset_first_ = {};
  offset_last_ = {};
  transactional_ = {};
  read_committed_ = {};
  counts_ = 0;
}

bool decode_view(const void *data, size_t len, record_view *r) {
  const auto *p = static_cast<const uint8_t *>(data);
  return p && len > 0 && p[0] == 0x7F && len - 1 <= static_cast<size_t>(INT32_MAX) &&
         decode_known(p + 1, p + len, r) && !refused(*r);
}

decoded decode_record(const void *data, size_t len) {
  decoded d;
  decode_record(data, len, &d);
  return d;
}

void decode_record(const void *data, size_t len, decoded *into) {
  // libprotobuf logs every string that is not UTF-8: 10,000 such records
  // would print 10,000 lines where the reader reports one.
  static const bool quiet = (google::protobuf::SetLogHandler(discard_log), true);
  (void)quiet;
  decoded &d = *into;
  d.ok = false;
  d.bad_kind.clear();
  const auto *p = static_cast<const uint8_t *>(data);
  if (!p || len == 0) {
    d.bad_kind = "empty";
  } else if (p[0] != 0x7F) {
    d.bad_kind = "lead_byte";
  } else if (len - 1 > static_cast<size_t>(INT32_MAX) ||
             (!decode_known(p + 1, p + len, &d.m) &&
              !d.m.ParseFromArray(p + 1, static_cast<int>(len - 1)))) {
    d.bad_kind = "decode";
  } else if (const char *why = refused(d.m)) {
    d.bad_kind = why;
  } else {
    d.ok = true;
  }
}

std::string text_safe(const std::string &s) {
  std::string out;
  auto hex = [&](unsigned char c) {
    static const char digits[] = "0123456789abcdef";
    out += "\\x";
    out += digits[c >> 4];
    out += digits[c & 15];
  };
  const auto *p = reinterpret_cast<const unsigned char *>(s.data());
  const size_t n = s.size();
  for (size_t i = 0; i < n;) {
    unsigned char c = p[i];
    if (c == '\\') {
      out += "\\\\";
      i++;
      continue;
    }
    if (c < 0x20 || c == 0x7F) {
      hex(c);
      i++;
      continue;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
      i++;
      continue;
    }
    // A whole UTF-8 sequence passes, but for C1 controls (U+0080..U+009F,
    // C2 80..C2 9F), which some terminals obey as 8-bit escapes.
    size_t len = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    bool whole = len > 0 && i + len <= n;
    for (size_t k = 1; whole && k < len; k++)
      whole = (p[i + k] & 0xC0) == 0x80;
    // Three-byte checks: E0 followed by less than A0 is an overlong form, ED followed by A0 or
    // more a surrogate. For E0 80 80 just the first byte is escaped and the loop resumes at the
    // next, which gives \xe0\x80\x80.
    if (whole && len == 3)
      whole = !(c == 0xE0 && p[i + 1] < 0xA0) && !(c == 0xED && p[i + 1] >= 0xA0);
    if (whole && len == 4)
      whole = !(c == 0xF0 && p[i + 1] < 0x90) && !(c == 0xF4 && p[i + 1] >= 0x90);
    if (!whole || (c == 0xC2 && p[i + 1] < 0xA0)) {
      for (size_t k = 0; k < (whole ? len : 1); k++)
        hex(p[i + k]);
      i += whole ? len : 1;
      continue;
    }
    out.append(reinterpret_cast<const char *>(p + i), len);
    i += len;
  }
  return out;
}

void json_controls_escaped(std::string *json) {
  // Outside strings JSON is ASCII: a DEL byte, or C2 80..C2 9F, can only
  // be a character of a string. Most texts have none and stay as they are.
  std::string &s = *json;
  size_t at = 0;
  while (at < s.size() && s[at] != '\x7f' && s[at] != '\xc2')
    at++;
  if (at == s.size())
    return;
  std::string out(s, 0, at);
  for (size_t i = at; i < s.size(); i++) {
    const auto c = static_cast<unsigned char>(s[i]);
    const auto next = i + 1 < s.size() ? static_cast<unsigned char>(s[i + 1]) : 0;
    if (c == 0x7F || (c == 0xC2 && next >= 0x80 && next <= 0x9F)) {
      const unsigned code = c == 0x7F ? c : next;
      static const char digits[] = "0123456789abcdef";
      out += "\\u00";
      out += digits[code >> 4];
      out += digits[code & 15];
      i += c == 0xC2;
    } else {
      out += static_cast<char>(c);
    }
  }
  s = std::move(out);
}

bool record_histogram(const monitoring::MonitoringMessage &m, std::map<uint32_t, uint64_t> *out) {
  return histogram_of(m, out);
}

bool record_histogram(const record_view &m, std::map<uint32_t, uint64_t> *out) {
  return histogram_of(m, out);
}

double histogram_quantile_ms(const std::map<uint32_t, uint64_t> &hist, double q) {
  uint64_t total = 0;
  for (const auto &[b, n] : hist)
    total = n > UINT64_MAX - total ? UINT64_MAX : total + n;
  if (total == 0)
    return 0;
  // Rank of the wanted message, held to 1..total: with 10 messages, q 0.9 gives rank 9 and q 0.99
  // gives ceil(9.9) = 10. The walk below stops at the first bucket whose running count reaches it.
  auto rank = static_cast<uint64_t>(std::ceil(q * static_cast<double>(total)));
  rank = std::max<uint64_t>(1, std::min(rank, total));
  uint64_t seen = 0;
  for (const auto &[b, n] : hist) {
    seen = n > UINT64_MAX - seen ? UINT64_MAX : seen + n;
    if (seen >= rank)
      return lathist_value(b) / 1000;
  }
  return lathist_value(hist.rbegin()->first) / 1000;
}

double histogram_quantile_ms(const std::map<uint32_t, uint64_t> &hist, double q, int64_t min_ms,
                             int64_t max_ms) {
  double v = histogram_quantile_ms(hist, q);
  if (min_ms <= max_ms)
    v = std::min(std::max(v, static_cast<double>(min_ms)), static_cast<double>(max_ms));
  return v;
}

bool parse_time_ms(const std::string &s, int64_t *out) {
  if (!s.empty() && s.find_first_not_of("0123456789") == std::string::npos && s.size() <= 15) {
    *out = std::stoll(s);
    return true;
  }
  std::tm tm{};
  int frac_len = 0;
  char rest[32] = "";
  if (sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%31s", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
             &tm.tm_hour, &tm.tm_min, &tm.tm_sec, rest) < 6)
    return false;
  int64_t ms = 0;
  const char *r = rest;
  if (*r == '.') {
    // Digits past the third are dropped and short fractions padded: .5 becomes 500 ms and .123456
    // becomes 123 ms.
    for (r++; *r >= '0' && *r <= '9'; r++, frac_len++)
      if (frac_len < 3)
        ms = ms * 10 + (*r - '0');
    for (int k = frac_len; k < 3; k++)
      ms *= 10;
  }
  if (std::string(r) != "Z" || tm.tm_mon < 1 || tm.tm_mon > 12 || tm.tm_mday < 1 ||
      tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 60)
    return false;
  // struct tm counts years from 1900 and months from 0, so this follows the range checks on the
  // calendar values.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  *out = static_cast<int64_t>(timegm(&tm)) * 1000 + ms;
  return true;
}

bool parse_duration_ms(const std::string &s, int64_t *out) {
  if (s.size() < 2)
    return false;
  std::string num = s.substr(0, s.size() - 1);
  if (num.find_first_not_of("0123456789") != std::string::npos || num.size() > 9)
    return false;
  int64_t n = std::stoll(num), unit = 0;
  switch (s.back()) {
    case 's': unit = 1000; break;
    case 'm': unit = 60000; break;
    case 'h': unit = 3600000; break;
    case 'd': unit = 86400000; break;
    default: return false;
  }
  *out = n * unit;
  // Nine digits at most times a day's 86400000 ms stays under 8.7e16, well inside int64_t. Zero is
  // refused, though *out has been set to 0 by then.
  return n > 0;
}

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t mono_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace reader
