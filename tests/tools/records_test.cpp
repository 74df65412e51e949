// Records as the reader takes them in: text safe for a terminal, and the
// times and durations of the command line.
#include "tools/reader/records.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

using namespace reader;

TEST(records, text_for_a_terminal_escapes_what_it_would_obey) {
  struct {
    std::string in, out;
  } cases[] = {
      {"orders", "orders"},
      {"\x1b[2J\x1b[H", "\\x1b[2J\\x1b[H"},
      {"a\nb\rc\td", "a\\x0ab\\x0dc\\x09d"},
      {"back\\slash", "back\\\\slash"},
      {"\x7f", "\\x7f"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"\xc2\x9b" "31m", "\\xc2\\x9b31m"},  // C1 CSI, as UTF-8
      {"\x9b" "31m", "\\x9b31m"},           // the same as a lone byte
      {"\xff\xc3", "\\xff\\xc3"},           // not UTF-8, cut short
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},  // a surrogate
  };
  for (const auto &c : cases)
    EXPECT_EQ(text_safe(c.in), c.out) << c.in;
}

TEST(records, times_and_durations_of_the_command_line) {
  struct {
    const char *in;
    bool ok;
    int64_t ms;
  } times[] = {
      {"2026-12-22T10:00:00Z", true, 1797933600000},
      {"2026-12-22T10:00:00.5Z", true, 1797933600500},
      {"2026-12-22T10:00:00.123456Z", true, 1797933600123},
      {"1797933600000", true, 1797933600000},
      {"2026-12-22T10:00:00", false, 0},   // no zone: not UTC
      {"2026-12-22T10:00:00+01:00", false, 0},
      {"2026-13-01T00:00:00Z", false, 0},
      {"2026-12-22T24:00:00Z", false, 0},
      {"yesterday", false, 0},
      {"1234567890123456", false, 0},      // more digits than ms since the epoch need
  };
  for (const auto &t : times) {
    int64_t got = INT64_MIN;
    EXPECT_EQ(parse_time_ms(t.in, &got), t.ok) << t.in;
    if (t.ok) {
      EXPECT_EQ(got, t.ms) << t.in;
    }
  }
  struct {
    const char *in;
    bool ok;
    int64_t ms;
  } durations[] = {
      {"30s", true, 30000}, {"15m", true, 900000}, {"2h", true, 7200000}, {"7d", true, 604800000},
      {"0s", false, 0},     {"s", false, 0},       {"10", false, 0},      {"-5m", false, 0},
      {"1w", false, 0},     {"9999999999d", false, 0},
  };
  for (const auto &d : durations) {
    int64_t got = INT64_MIN;
    EXPECT_EQ(parse_duration_ms(d.in, &got), d.ok) << d.in;
    if (d.ok) {
      EXPECT_EQ(got, d.ms) << d.in;
    }
  }
}
