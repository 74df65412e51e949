#include "tools/reader/writers.h"

#include "tools/reader/records.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace reader {

namespace {
// units / 10^decimals with all its decimals, from the integer: what
// "%.Nf" writes for it, where the double's rounding cannot differ.
void append_decimal(std::string *out, uint64_t units, bool negative, int decimals) {
  uint64_t scale = 1;
  for (int i = 0; i < decimals; i++)
    scale *= 10;
  if (negative)
    out->push_back('-');
  append_number(out, units / scale);
  out->push_back('.');
  char frac[20];
  uint64_t f = units % scale;
  for (int i = decimals - 1; i >= 0; i--, f /= 10)
    frac[i] = static_cast<char>('0' + f % 10);
  out->append(frac, static_cast<size_t>(decimals));
}

// Whether s is UTF-8 as the JSON library reads it: no overlong forms, no
// surrogates, nothing beyond U+10FFFF.
bool utf8(std::string_view s) {
  const auto *p = reinterpret_cast<const unsigned char *>(s.data());
  const size_t n = s.size();
  for (size_t i = 0; i < n;) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      i++;
      continue;
    }
    const size_t len = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    if (len == 0 || i + len > n)
      return false;
    for (size_t k = 1; k < len; k++)
      if ((p[i + k] & 0xC0) != 0x80)
        return false;
    if ((c == 0xE0 && p[i + 1] < 0xA0) || (c == 0xED && p[i + 1] >= 0xA0) ||
        (c == 0xF0 && p[i + 1] < 0x90) || (c == 0xF4 && p[i + 1] >= 0x90))
      return false;
    i += len;
  }
  return true;
}

// How many of s's first bytes JSON takes as they are, eight at a time
// while none is a control, DEL or beyond ASCII, '"' or '\\'.
size_t plain_prefix(std::string_view s) {
  constexpr uint64_t ones = 0x0101010101010101u, highs = 0x8080808080808080u;
  size_t plain = 0;
  for (; plain + 8 <= s.size(); plain += 8) {
    uint64_t w;
    memcpy(&w, s.data() + plain, 8);
    const uint64_t quote = w ^ (ones * '"'), backslash = w ^ (ones * '\\');
    // A high bit set per byte below 0x20, at 0x7F or above, '"' or '\\'
    // (no carry can cross from a byte that is not flagged already).
    const uint64_t odd = (((w - ones * 0x20) & ~w) | ((w + ones) | w) | ((quote - ones) & ~quote) |
                          ((backslash - ones) & ~backslash)) &
                         highs;
    if (odd)
      break;
  }
  while (plain < s.size() && static_cast<unsigned char>(s[plain]) >= 0x20 &&
         static_cast<unsigned char>(s[plain]) < 0x7F && s[plain] != '"' && s[plain] != '\\')
    plain++;
  return plain;
}
}  // namespace

char *write_digits(char *to, uint64_t v) {
  static constexpr char pairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  // Digits from the last, each pair by its remainder of 100.
  auto pair = [](char *at, uint32_t x) { memcpy(at, pairs + 2 * x, 2); };
  static constexpr auto powers = [] {
    std::array<uint64_t, 20> p{};
    uint64_t x = 1;
    for (uint64_t &e : p) {
      e = x;
      x *= 10;  // wraps past the last, unused
    }
    return p;
  }();
  // log10 from the bit width (1233 / 4096 is about log10(2)), one off at most.
  const int guess = (64 - __builtin_clzll(v)) * 1233 >> 12;
  const int digits = guess + (v >= powers[guess]);
  char *at = to + digits;
  while (v >= 100000000) {
    const auto low = static_cast<uint32_t>(v % 100000000);
    v /= 100000000;
    const uint32_t high4 = low / 10000, low4 = low % 10000;
    pair(at - 2, low4 % 100);
    pair(at - 4, low4 / 100);
    pair(at - 6, high4 % 100);
    pair(at - 8, high4 / 100);
    at -= 8;
  }
  auto x = static_cast<uint32_t>(v);
  for (; x >= 100; x /= 100)
    pair(at -= 2, x % 100);
  if (x >= 10)
    pair(at - 2, x);
  else
    at[-1] = static_cast<char>('0' + x);
  return to + digits;
}

void append_seconds(std::string *out, int64_t ms) {
  // Below 10^15 ms from the integer; beyond, where a double's fraction is
  // rounding already, as printf does it.
  if (ms <= -1000000000000000 || ms >= 1000000000000000) {
    char buf[64];
    const int n = snprintf(buf, sizeof buf, "%.3f", static_cast<double>(ms) / 1000);
    out->append(buf, static_cast<size_t>(n));
    return;
  }
  append_decimal(out, ms < 0 ? static_cast<uint64_t>(-ms) : static_cast<uint64_t>(ms), ms < 0, 3);
}

std::string seconds_text(int64_t ms) {
  std::string out;
  append_seconds(&out, ms);
  return out;
}

void append_bound_seconds(std::string *out, uint64_t us) {
  append_decimal(out, us, false, 6);
  while (out->back() == '0')
    out->pop_back();
  if (out->back() == '.')
    out->pop_back();
}

char *write_fixed(char *to, double v, int decimals) {
  // From the integer of v scaled, rounded to nearest, where the scaling's
  // own rounding cannot have crossed a halfway point: what printf writes
  // there. Ties, what lies too near one to tell, and large or negative
  // values go to libstdc++'s to_chars, which rounds the exact binary value
  // as glibc's printf does.
  static constexpr double scales[] = {1, 10, 100, 1000, 1e4, 1e5, 1e6};
  if (!std::signbit(v) && v < 1e12 && decimals >= 0 && decimals <= 6) {
    const double t = v * scales[decimals], whole = std::floor(t), frac = t - whole;
    // t's error is at most half its ulp, below t * 2^-53.
    if (std::fabs(frac - 0.5) > t * 0x1p-50 + 0x1p-60) {
      const uint64_t units = static_cast<uint64_t>(whole) + (frac > 0.5);
      if (decimals == 0)
        return write_decimal(to, units);
      const auto scale = static_cast<uint64_t>(scales[decimals]);
      to = write_decimal(to, units / scale);
      *to++ = '.';
      uint64_t f = units % scale;
      for (int i = decimals - 1; i >= 0; i--, f /= 10)
        to[i] = static_cast<char>('0' + f % 10);
      return to + decimals;
    }
  }
  const auto r = std::to_chars(to, to + FIXED_ROOM, v, std::chars_format::fixed, decimals);
  if (r.ec == std::errc())
    return r.ptr;
  // More decimals than the room was made for: cut at it.
  const int n = snprintf(to, FIXED_ROOM, "%.*f", decimals, v);
  return to + std::clamp<int>(n, 0, FIXED_ROOM - 1);
}

void append_fixed(std::string *out, double v, int decimals) {
  char buf[FIXED_ROOM];
  out->append(buf, write_fixed(buf, v, decimals));
}

char *write_utc_time(char *to, int64_t ms) {
  // Days to a civil date (proleptic Gregorian, from 0000-03-01 in eras of
  // 400 years), as gmtime does it, without its locking and strftime's
  // parsing of the format per call.
  const int64_t secs = ms / 1000, days = secs / 86400, in_day = secs % 86400;
  const int64_t z = days + 719468, era = z / 146097, doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100), mp = (5 * doy + 2) / 153;
  const int64_t day = doy - (153 * mp + 2) / 5 + 1, month = mp < 10 ? mp + 3 : mp - 9;
  const int64_t year = yoe + era * 400 + (month <= 2);
  auto two = [&to](int64_t v, char after) {
    to[0] = static_cast<char>('0' + v / 10);
    to[1] = static_cast<char>('0' + v % 10);
    to[2] = after;
    to += 3;
  };
  to = write_decimal(to, year);
  *to++ = '-';
  two(month, '-');
  two(day, 'T');
  two(in_day / 3600, ':');
  two(in_day / 60 % 60, ':');
  two(in_day % 60, '.');
  const int64_t milli = ms % 1000;
  *to++ = static_cast<char>('0' + milli / 100);
  two(milli % 100, 'Z');
  return to;
}

void append_utc_time(std::string *out, int64_t ms) {
  char buf[UTC_TIME_ROOM];
  out->append(buf, write_utc_time(buf, ms));
}

char *write_json_double(char *to, double v) {
  if (!std::isfinite(v)) {
    memcpy(to, "null", 4);
    return to + 4;
  }
  return nlohmann::detail::to_chars(to, to + JSON_DOUBLE_ROOM, v);
}

void append_json_double(std::string *out, double v) {
  char buf[JSON_DOUBLE_ROOM];
  out->append(buf, write_json_double(buf, v));
}

void append_json_string(std::string *out, std::string_view s) {
  // Most ids need no escape: appended whole.
  const size_t plain = plain_prefix(s);
  if (plain < s.size() && !utf8(s.substr(plain))) {
    // Rare (a record's strings are UTF-8, or it was refused): the
    // library's own replacement, to the byte, its controls escaped too.
    std::string text =
        nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    json_controls_escaped(&text);
    *out += text;
    return;
  }
  static const char digits[] = "0123456789abcdef";
  auto escaped = [out](unsigned char code) {
    *out += "\\u00";
    out->push_back(digits[code >> 4]);
    out->push_back(digits[code & 15]);
  };
  out->push_back('"');
  out->append(s.data(), plain);
  for (size_t i = plain; i < s.size(); i++) {
    const auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': *out += "\\\""; break;
      case '\\': *out += "\\\\"; break;
      case '\b': *out += "\\b"; break;
      case '\f': *out += "\\f"; break;
      case '\n': *out += "\\n"; break;
      case '\r': *out += "\\r"; break;
      case '\t': *out += "\\t"; break;
      default:
        // DEL and the C1 controls (C2 80..C2 9F) too, which JSON lets
        // through raw: no control character reaches a terminal.
        if (c < 0x20 || c == 0x7F)
          escaped(c);
        else if (c == 0xC2 && i + 1 < s.size() && (static_cast<unsigned char>(s[i + 1]) & 0xE0) == 0x80)
          escaped(static_cast<unsigned char>(s[++i]));
        else
          out->push_back(static_cast<char>(c));
    }
  }
  out->push_back('"');
}

char *write_json_string(char *to, std::string_view s) {
  // An id or a topic is plain text: copied between its quotes.
  const size_t plain = plain_prefix(s);
  if (plain == s.size()) {
    *to++ = '"';
    if (plain > 0)  // an empty view's data may be null
      memcpy(to, s.data(), plain);
    to += plain;
    *to++ = '"';
    return to;
  }
  std::string text;
  append_json_string(&text, s);
  memcpy(to, text.data(), text.size());
  return to + text.size();
}

void json_writer::comma() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!open_.empty()) {
    if (!open_.back().second)
      out_.push_back(',');
    open_.back().second = false;
  }
}

json_writer &json_writer::object() {
  comma();
  out_.push_back('{');
  open_.emplace_back('}', true);
  return *this;
}

json_writer &json_writer::array() {
  comma();
  out_.push_back('[');
  open_.emplace_back(']', true);
  return *this;
}

json_writer &json_writer::end() {
  out_.push_back(open_.back().first);
  open_.pop_back();
  return *this;
}

json_writer &json_writer::key(std::string_view k) {
  comma();
  append_json_string(&out_, k);
  out_.push_back(':');
  after_key_ = true;
  return *this;
}

json_writer &json_writer::value(std::string_view v) {
  comma();
  append_json_string(&out_, v);
  return *this;
}

json_writer &json_writer::value(bool v) {
  comma();
  out_ += v ? "true" : "false";
  return *this;
}

json_writer &json_writer::value(double v) {
  comma();
  append_json_double(&out_, v);
  return *this;
}

json_writer &json_writer::value(std::nullptr_t) {
  comma();
  out_ += "null";
  return *this;
}

json_writer &json_writer::raw(std::string_view json) {
  comma();
  out_.append(json);
  return *this;
}

}  // namespace reader
