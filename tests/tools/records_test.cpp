// Records as the reader takes them in: decoded as libprotobuf decodes them,
// text safe for a terminal, and the times and durations of the command line.
#include "tools/reader/records.h"
#include "tools/reader/render.h"

#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

using namespace reader;

namespace {

// A record with every field set, histogram counts and optional fields too.
std::string full_record() {
  monitoring::MonitoringMessage m;
  m.set_client_type(1);
  m.set_client_id("producer-7 caf\xc3\xa9");
  m.set_group_id("g");
  m.set_session_id(std::string(32, 'a'));
  m.set_sequence(41);
  m.set_window(1700000000000);
  m.set_timestamp(1700000000500);
  m.set_topic("orders");
  m.set_partition(-3);
  m.set_count(1000);
  m.set_size(123456789012);
  m.set_spare12(-1);
  m.set_latency_sum(5000);
  m.set_latency_min(1);
  m.set_latency_max(INT64_MAX);
  m.set_publish_interval_ms(1000);
  m.set_record_kind(0);
  m.set_session_end(true);
  m.set_window_min(-1);
  m.set_window_max(1699999999000);
  m.set_spare21(7);
  m.set_cluster_id("c1");
  m.set_spare23("s");
  m.set_spare24(-9);
  m.set_latency_hist_scheme(1);
  m.set_latency_hist_first(12);
  for (uint64_t c : {uint64_t{3}, uint64_t{0}, uint64_t{1} << 40, UINT64_MAX})
    m.add_latency_hist_counts(c);
  m.set_offset_first(0);
  m.set_offset_last(99);
  m.set_transactional(false);
  m.set_read_committed(true);
  return "\x7f" + m.SerializeAsString();
}

}  // namespace

TEST(records, decoded_as_libprotobuf_decodes_them) {
  std::vector<std::string> inputs;
  for (const auto &f : std::filesystem::directory_iterator(TELVANE_DECODE_CORPUS)) {
    std::ifstream in(f.path(), std::ios::binary);
    inputs.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  ASSERT_GT(inputs.size(), 100u);
  // A whole record, each of its prefixes, each byte set to values that
  // change a tag, a wire type, a length or a varint's continuation, and
  // records mutated at random in several places, with an unknown field,
  // an unpacked count and a field given twice among them.
  const std::string whole = full_record();
  inputs.push_back(whole);
  for (size_t n = 0; n < whole.size(); n++)
    inputs.push_back(whole.substr(0, n));
  for (size_t i = 1; i < whole.size(); i++)
    for (unsigned char b : {0x00, 0x01, 0x02, 0x05, 0x07, 0x7f, 0x80, 0xc3, 0xff}) {
      std::string s = whole;
      s[i] = static_cast<char>(b);
      inputs.push_back(s);
    }
  inputs.push_back(whole + std::string("\xf8\x07\x05", 3));             // field 127, unknown
  inputs.push_back(whole + std::string("\xb0\x06\x09", 3));             // count 9, unpacked
  inputs.push_back(whole + std::string("\x08\x00\x28\x05", 4));        // client_type, sequence again
  inputs.push_back(whole + std::string("\x12\x02\xc3\x28", 4));        // client_id not UTF-8
  inputs.push_back(whole + std::string("\x28\x80\x80\x80\x80\x80\x80\x80\x80\x80\x02", 11));
  // The longest line tail can write: every figure at its longest, strings
  // that are escapes, a histogram in every bucket, percentiles.
  monitoring::MonitoringMessage longest;
  longest.ParseFromString(whole.substr(1));
  for (auto set : {&monitoring::MonitoringMessage::set_window, &monitoring::MonitoringMessage::set_timestamp,
                   &monitoring::MonitoringMessage::set_latency_sum, &monitoring::MonitoringMessage::set_spare24,
                   &monitoring::MonitoringMessage::set_window_min, &monitoring::MonitoringMessage::set_window_max})
    (longest.*set)(INT64_MIN);
  longest.set_latency_min(INT64_MIN);
  longest.set_partition(INT32_MIN);
  longest.set_client_id(std::string(300, '\x01'));
  longest.set_topic(std::string(200, '"') + "\xc2\x85");
  longest.set_latency_hist_first(0);
  longest.clear_latency_hist_counts();
  for (uint32_t b = 0; b < LATHIST_BUCKETS; b++)
    longest.add_latency_hist_counts(uint64_t{1} << 53);
  longest.set_count(static_cast<int64_t>(LATHIST_BUCKETS) << 53);
  inputs.push_back("\x7f" + longest.SerializeAsString());
  std::mt19937 gen(5);
  for (int i = 0; i < 20000; i++) {
    std::string s = inputs[gen() % inputs.size()];
    for (int k = 1 + static_cast<int>(gen() % 3); k > 0 && s.size() > 1; k--)
      s[1 + gen() % (s.size() - 1)] = static_cast<char>(gen());
    inputs.push_back(s);
  }
  // One decoded reused for all, as the reader does: nothing of a record
  // may stay for the next. The view tail reads records through, reused
  // too, takes only what decodes as libprotobuf decodes it, and tail's
  // line from it is the line from libprotobuf's message.
  decoded d;
  record_view view;
  int parsed = 0, viewed = 0;
  for (size_t i = 0; i < inputs.size(); i++) {
    const std::string &s = inputs[i];
    decode_record(s.data(), s.size(), &d);
    monitoring::MonitoringMessage want;
    const bool ok = !s.empty() && static_cast<unsigned char>(s[0]) == 0x7F &&
                    want.ParseFromArray(s.data() + 1, static_cast<int>(s.size() - 1));
    if (s.empty() || static_cast<unsigned char>(s[0]) != 0x7F)
      continue;
    ASSERT_EQ(d.bad_kind == "decode", !ok) << i;
    if (ok) {
      parsed++;
      ASSERT_EQ(d.m.SerializeAsString(), want.SerializeAsString()) << i;
    }
    if (decode_view(s.data(), s.size(), &view)) {
      viewed++;
      ASSERT_TRUE(d.ok) << i << " " << d.bad_kind;
      const source where{"mon", 3, 7};
      std::string line;
      append_tail_json(&line, view, where);
      ASSERT_EQ(line, tail_json(want, where)) << i;
    }
  }
  EXPECT_GT(parsed, 1000);
  EXPECT_GT(viewed, parsed / 2);
}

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
