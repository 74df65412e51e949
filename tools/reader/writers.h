// The reader's output forms at their smallest: numbers as text, and JSON
// written in order straight into a string. Every view writes its numbers
// and its JSON through these, so that one figure reads the same in each.
#pragma once

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace reader {

// An integer in decimal, appended without a temporary string.
template <typename T>
void append_number(std::string *out, T v) {
  char buf[24];
  out->append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

// An integer in decimal written at to, which has room for 20 bytes;
// returns where it ends. Eight digits at a time in 32-bit arithmetic: a
// time in ms has 13.
char *write_digits(char *to, uint64_t v);  // of v >= 10
inline char *write_decimal(char *to, uint64_t v) {
  // Most of a record's figures are a digit (zeros, kinds, flags).
  if (v < 10) {
    *to = static_cast<char>('0' + v);
    return to + 1;
  }
  return write_digits(to, v);
}
inline char *write_decimal(char *to, int64_t v) {
  if (v >= 0)
    return write_decimal(to, static_cast<uint64_t>(v));
  *to = '-';
  return write_decimal(to + 1, 0 - static_cast<uint64_t>(v));
}
inline char *write_decimal(char *to, uint32_t v) { return write_decimal(to, uint64_t{v}); }
inline char *write_decimal(char *to, int32_t v) { return write_decimal(to, int64_t{v}); }

// Milliseconds as seconds with three decimals, as "%.3f" writes them.
void append_seconds(std::string *out, int64_t ms);
std::string seconds_text(int64_t ms);
// Microseconds as seconds, as "%.6f" writes them without the zeros it
// ends with (a histogram bound: "0.000064", "1.5", "16384").
void append_bound_seconds(std::string *out, uint64_t us);
// A double with a fixed number of decimals, as "%.Nf" writes it.
void append_fixed(std::string *out, double v, int decimals);
// The same written at to, with room for FIXED_ROOM; returns where it ends.
char *write_fixed(char *to, double v, int decimals);  // decimals 0 to 6
inline constexpr size_t FIXED_ROOM = 320;  // -DBL_MAX has 309 digits
// Milliseconds since the epoch as UTC, as strftime's "%Y-%m-%dT%H:%M:%S"
// then ".mmmZ" write them (ms >= 0).
void append_utc_time(std::string *out, int64_t ms);
char *write_utc_time(char *to, int64_t ms);  // room for UTC_TIME_ROOM
inline constexpr size_t UTC_TIME_ROOM = 48;

// A double as the JSON library (nlohmann-json) writes one: the shortest
// digits that read back the same, "15.0" for a whole one, null for what is
// not finite.
void append_json_double(std::string *out, double v);
char *write_json_double(char *to, double v);  // room for JSON_DOUBLE_ROOM
inline constexpr size_t JSON_DOUBLE_ROOM = 32;
// A JSON string as the JSON library writes it ('"', '\\' and C0 controls
// escaped; text that is not UTF-8, from the command line, with U+FFFD in
// place of what is not), and DEL and the C1 controls escaped as well.
void append_json_string(std::string *out, std::string_view s);
// The same written at to, which has room for the most that can make of s
// (json_string_room); returns where it ends.
char *write_json_string(char *to, std::string_view s);
inline constexpr size_t json_string_room(size_t n) { return 6 * n + 2; }  // each byte as \u00XX

// A JSON document written in order: objects and arrays opened and closed,
// each value after its key, commas where they go.
class json_writer {
 public:
  explicit json_writer(std::string *out) : out_(*out) {}
  // Writing on in an object that has fields already, written by hand.
  static constexpr struct within_object_t {
  } within_object{};
  json_writer(std::string *out, within_object_t) : out_(*out) { open_.emplace_back('}', false); }
  json_writer &object();
  json_writer &array();
  json_writer &end();  // of the innermost object or array
  json_writer &key(std::string_view k);
  // A key spelled in the code (plain ASCII, nothing to escape): appended
  // without the scan a key from the records needs.
  template <size_t N>
  json_writer &key(const char (&k)[N]) {
    comma();
    out_.push_back('"');
    out_.append(k, N - 1);
    out_.append("\":", 2);
    after_key_ = true;
    return *this;
  }
  json_writer &value(std::string_view v);
  json_writer &value(const std::string &v) { return value(std::string_view(v)); }
  json_writer &value(const char *v) { return value(std::string_view(v)); }
  json_writer &value(bool v);
  json_writer &value(double v);
  json_writer &value(std::nullptr_t);
  template <typename T>
  json_writer &value(T v)
    requires std::is_integral_v<T>
  {
    comma();
    append_number(&out_, v);
    return *this;
  }
  // Text that is JSON already.
  json_writer &raw(std::string_view json);
  template <typename T>
  json_writer &field(std::string_view k, const T &v) {
    key(k);
    return value(v);
  }
  template <size_t N, typename T>
  json_writer &field(const char (&k)[N], const T &v) {
    key(k);
    return value(v);
  }

 private:
  void comma();
  std::string &out_;
  // Per open object or array: what closes it, and whether nothing is in it yet.
  std::vector<std::pair<char, bool>> open_;
  bool after_key_ = false;
};

}  // namespace reader
