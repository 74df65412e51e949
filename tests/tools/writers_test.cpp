// The reader's number and JSON writers against what they stand in for:
// the JSON library's own output (with DEL and C1 controls escaped too, as
// every view escapes them) and printf's, byte for byte.
#include "tools/reader/records.h"
#include "tools/reader/writers.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <random>
#include <string>
#include <string_view>
#include <vector>

using namespace reader;

namespace {

std::string library(const nlohmann::ordered_json &j) {
  std::string text = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  json_controls_escaped(&text);
  return text;
}

std::string printf_text(const char *format, double v) {
  char buf[64];
  snprintf(buf, sizeof buf, format, v);
  return buf;
}

}  // namespace

TEST(writers, strings_as_the_json_library_writes_them) {
  const std::string cases[] = {
      "", "plain", "quote \" and backslash \\", "tab\tnew line\n\r\b\f", std::string("nul\0x", 5),
      "\x01\x1f\x7f", "c1 \xc2\x80\xc2\x9b\xc2\x9f \xc2\xa0", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
      // Not UTF-8: a lone continuation, a cut sequence, an overlong form,
      // a surrogate, beyond U+10FFFF, a cut sequence at the end.
      "a\x80z", "a\xc3z", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "end\xe2\x82",
      // Past eight plain bytes, what needs an escape in each place of a word.
      "producer-0042-session", "0123456789abcdef\"", "01234567\\89", "0123456789ab\x1f", "01234567\x7f",
      "0123456789abcd\xc3\xa9", "0123456\x20!~"};
  // Written in place too, as tail writes its lines.
  auto in_place = [](const std::string &s) {
    std::string out(json_string_room(s.size()), '\0');
    out.resize(static_cast<size_t>(write_json_string(out.data(), s) - out.data()));
    return out;
  };
  for (const std::string &s : cases) {
    std::string out;
    append_json_string(&out, s);
    EXPECT_EQ(out, library(s)) << s;
    EXPECT_EQ(in_place(s), out) << s;
  }
  // Random bytes, most of them not UTF-8.
  std::mt19937 gen(7);
  for (int i = 0; i < 2000; i++) {
    std::string s(gen() % 12, ' ');
    for (char &c : s)
      c = static_cast<char>(gen() % 4 == 0 ? gen() % 256 : 'a' + gen() % 26);
    std::string out;
    append_json_string(&out, s);
    ASSERT_EQ(out, library(s)) << i;
    ASSERT_EQ(in_place(s), out) << i;
  }
}

TEST(writers, integers_as_to_chars_writes_them) {
  // Every count of digits and its edges, each type's extremes, and values
  // of every bit width.
  std::vector<uint64_t> values = {0, UINT64_MAX, UINT64_MAX - 1, uint64_t{1} << 63};
  for (uint64_t p = 1, k = 0; k < 20; k++, p *= 10)
    for (uint64_t v : {p - 1, p, p + 1, 2 * p - 1})
      values.push_back(v);
  std::mt19937_64 gen(3);
  for (int bits = 1; bits <= 64; bits++)
    for (int i = 0; i < 20; i++)
      values.push_back(gen() >> (64 - bits));
  auto same = [](auto v) {
    char want[24], got[24];
    const char *want_end = std::to_chars(want, want + sizeof want, v).ptr;
    return std::string_view(got, static_cast<size_t>(write_decimal(got, v) - got)) ==
           std::string_view(want, static_cast<size_t>(want_end - want));
  };
  for (uint64_t v : values) {
    ASSERT_TRUE(same(v)) << v;
    ASSERT_TRUE(same(static_cast<int64_t>(v))) << static_cast<int64_t>(v);
    ASSERT_TRUE(same(static_cast<uint32_t>(v))) << static_cast<uint32_t>(v);
    ASSERT_TRUE(same(static_cast<int32_t>(v))) << static_cast<int32_t>(v);
  }
  EXPECT_TRUE(same(INT64_MIN) && same(INT64_MAX) && same(INT32_MIN) && same(UINT32_MAX));
}

TEST(writers, doubles_as_the_json_library_writes_them) {
  const double cases[] = {0.0, -0.0, 1.0, 15.0, 0.5, 1.5, 0.001, 0.0001, 1e-5, 123456789012345.0,
                          1e15, 1e16, 1e300, 2.5e-300, 3.0 / 7, 0.1 + 0.2};
  for (double v : cases) {
    std::string out;
    append_json_double(&out, v);
    EXPECT_EQ(out, library(v)) << v;
  }
  std::mt19937_64 gen(11);
  for (int i = 0; i < 2000; i++) {
    const double v = static_cast<double>(gen() % 100000000) / static_cast<double>(1 + gen() % 100000);
    std::string out;
    append_json_double(&out, v);
    ASSERT_EQ(out, library(v)) << v;
  }
}

TEST(writers, seconds_and_bounds_as_printf_writes_them) {
  for (int64_t ms : {int64_t{0}, int64_t{1}, int64_t{-1}, int64_t{999}, int64_t{1000}, int64_t{-1500},
                     int64_t{1798761600123}, int64_t{999999999999999}, int64_t{1000000000000000},
                     INT64_MAX, INT64_MIN})
    EXPECT_EQ(seconds_text(ms), printf_text("%.3f", static_cast<double>(ms) / 1000)) << ms;
  // Every bound the exposition can write, at 1, 2, 4 and 8 per power of two.
  for (int e = 6; e <= 34; e++)
    for (uint64_t j = 0; j < 8; j++) {
      const uint64_t us = (uint64_t{1} << e) / 8 * (8 + j);
      std::string want = printf_text("%.6f", static_cast<double>(us) / 1e6);
      while (want.back() == '0')
        want.pop_back();
      if (want.back() == '.')
        want.pop_back();
      std::string out;
      append_bound_seconds(&out, us);
      ASSERT_EQ(out, want) << us;
    }
}

TEST(writers, fixed_decimals_and_times_as_printf_and_strftime_write_them) {
  // Ties and near-ties of the rounding, signs, and the large and tiny.
  const double cases[] = {0.0, -0.0, 0.05, 0.15, 0.25, 0.35, 2.5, 3.5, -2.5, 0.0005, 0.0015, 99.95,
                          99.949999, 1e15 + 0.5, 1e300, 2.5e-300, 1.0 / 3, 2.0 / 3, 123.456,
                          5e11 + 0.7, 999999999999.9};
  for (double v : cases)
    for (int decimals : {0, 1, 3, 6}) {
      char want[400];
      snprintf(want, sizeof want, "%.*f", decimals, v);
      std::string out;
      append_fixed(&out, v, decimals);
      EXPECT_EQ(out, want) << v << " " << decimals;
    }
  // Averages (a sum over a count), and values at or beside a halfway point
  // of each precision, where scaling by a power of ten rounds too.
  std::mt19937_64 gen(13);
  for (int i = 0; i < 20000; i++) {
    const int decimals = std::array{0, 1, 3, 6}[gen() % 4];
    double v = static_cast<double>(gen() % 10000000) / static_cast<double>(1 + gen() % 1000);
    if (i % 2) {
      const double half = (static_cast<double>(gen() % 100000000) + 0.5) / std::pow(10.0, decimals);
      v = std::nextafter(half, i % 4 == 1 ? 0.0 : 1e300);
      if (i % 8 == 3)
        v = half;
    }
    char want[400];
    snprintf(want, sizeof want, "%.*f", decimals, v);
    std::string out;
    append_fixed(&out, v, decimals);
    ASSERT_EQ(out, want) << v << " " << decimals;
  }
  // Times as gmtime and strftime give them: leap days, the ends of years
  // and of centuries, 2100 (no leap day), and the far future.
  std::vector<int64_t> times = {946684800000,  951782400000,  951868799999, 978307199999,
                                1709164800123, 4107456000000, 4107542399999, 253402300799999,
                                INT64_MAX};
  for (int i = 0; i < 3000; i++)
    times.push_back(946684800000 + static_cast<int64_t>(gen() % (uint64_t{1} << 46)));
  for (int64_t ms : times) {
    const time_t secs = static_cast<time_t>(ms / 1000);
    struct tm tm;
    ASSERT_TRUE(gmtime_r(&secs, &tm));
    char date[64], want[80];
    strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);
    snprintf(want, sizeof want, "%s.%03dZ", date, static_cast<int>(ms % 1000));
    std::string out;
    append_utc_time(&out, ms);
    ASSERT_EQ(out, want) << ms;
  }
}

TEST(writers, documents_as_the_json_library_writes_them) {
  std::string out;
  json_writer w(&out);
  w.object().field("n", int64_t{-3}).field("u", uint32_t{7}).field("b", true).field("d", 2.5);
  w.field("none", nullptr).field("s", "t\"x");
  w.key("a").array().value(1).object().end().array().end().value("z").end();
  w.key("o").object().field("k", false).end();
  // Keys from the records are escaped; those spelled in the code go whole.
  const std::string from_data = "q\"k\n";
  const char *pointed = "p\\";
  w.field(from_data, 1).field(pointed, 2);
  w.end();
  const nlohmann::ordered_json want = {{"n", -3}, {"u", 7}, {"b", true}, {"d", 2.5}, {"none", nullptr},
                                       {"s", "t\"x"}, {"a", {1, nlohmann::ordered_json::object(),
                                                             nlohmann::ordered_json::array(), "z"}},
                                       {"o", {{"k", false}}}, {"q\"k\n", 1}, {"p\\", 2}};
  EXPECT_EQ(out, library(want));
  // Going on in an object written by hand.
  std::string doc = "{\"rows\":[]";
  json_writer more(&doc, json_writer::within_object);
  more.field("records", 5).end();
  EXPECT_EQ(doc, "{\"rows\":[],\"records\":5}");
}
