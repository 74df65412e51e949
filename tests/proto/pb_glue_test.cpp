#include "proto/pb_glue.h"

#include "cpp/monitoring.pb.h"
#include "cpp/monitoring_v1.pb.h"
#include "metrics/lathist.h"
#include "proto/record_key.h"

#include <google/protobuf/text_format.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

// Encodes into a buffer pre-filled with a canary, so an overrun shows.
bytes encode(const MonitoringMessage &msg) {
  // nanopb runs the field callbacks once to measure and again to write, so both runs must produce
  // the same length. The stream is capped at n, so writing more than was measured fails pb_encode,
  // and writing less fails the bytes_written check.
  size_t n = 0;
  EXPECT_TRUE(pb_get_encoded_size(&n, monitoring_MonitoringMessage_fields, &msg));
  std::vector<uint8_t> buf(n + 8, 0xAA);
  pb_ostream_t os = pb_ostream_from_buffer(buf.data(), n);
  EXPECT_TRUE(pb_encode(&os, monitoring_MonitoringMessage_fields, &msg));
  EXPECT_EQ(os.bytes_written, n);
  for (size_t i = n; i < buf.size(); i++)
    EXPECT_EQ(buf[i], 0xAA) << "overrun at " << i;
  buf.resize(n);
  return buf;
}

std::string hex(const bytes &b) {
  std::string s;
  // Two digits, a blank and the terminating zero fill t exactly. The blank after the last byte is
  // dropped, so 08 01 prints without a trailing space and no bytes give an empty string.
  char t[4];
  for (uint8_t c : b) {
    snprintf(t, sizeof t, "%02X ", c);
    s += t;
  }
  if (!s.empty())
    s.pop_back();
  return s;
}

// With all bytes zero, numbers hold their default and callbacks are null, so nothing is written
// for a field until a test sets it. Unlike monitoring_message_init, this leaves latency_min at 0.
MonitoringMessage zeroed() {
  MonitoringMessage m;
  memset(&m, 0, sizeof m);
  return m;
}

}  // namespace

TEST(pb_glue, single_fields_encode_to_exact_bytes) {
  struct {
    const char *what;
    std::function<void(MonitoringMessage &)> set;
    const char *want;
  } cases[] = {
      {"client_type 1", [](auto &m) { m.client_type = 1; }, "08 01"},
      {"partition 3", [](auto &m) { m.partition = 3; }, "48 03"},
      {"partition -1 sign-extended", [](auto &m) { m.partition = -1; },
       "48 FF FF FF FF FF FF FF FF FF 01"},
      {"record_kind 2", [](auto &m) { m.record_kind = 2; }, "88 01 02"},
      {"session_end", [](auto &m) { m.session_end = true; }, "90 01 01"},
      {"publish_interval_ms 15000", [](auto &m) { m.publish_interval_ms = 15000; }, "80 01 98 75"},
      {"latency_min 2147483647", [](auto &m) { m.latency_min = 2147483647; }, "70 FF FF FF FF 07"},
      {"window_min -1", [](auto &m) { m.window_min = -1; },
       "98 01 FF FF FF FF FF FF FF FF FF 01"},
      {"window_max -1", [](auto &m) { m.window_max = -1; },
       "A0 01 FF FF FF FF FF FF FF FF FF 01"},
      {"sequence 300", [](auto &m) { m.sequence = 300; }, "28 AC 02"},
      {"client_id rdkafka", [](auto &m) { string_encode_callback(&m.client_id, "rdkafka"); },
       "12 07 72 64 6B 61 66 6B 61"},
      {"group_id empty", [](auto &m) { string_encode_callback(&m.group_id, ""); }, "1A 00"},
      {"group_id none", [](auto &m) { string_encode_callback(&m.group_id, nullptr); }, ""},
      {"cluster_id c", [](auto &m) { string_encode_callback(&m.cluster_id, "c"); }, "B2 01 01 63"},
      {"window_min 0", [](auto &m) { m.window_min = 0; }, ""},
      // The offsets extension: fields with presence, sent when present even
      // as 0 or false, and never without.
      {"offset_first 0", [](auto &m) { m.has_offset_first = true; }, "C0 07 00"},
      {"offset_first 5 not present", [](auto &m) { m.offset_first = 5; }, ""},
      {"offset_last 300",
       [](auto &m) {
         m.has_offset_last = true;
         m.offset_last = 300;
       },
       "C8 07 AC 02"},
      {"offset_last 2^63-1",
       [](auto &m) {
         m.has_offset_last = true;
         m.offset_last = INT64_MAX;
       },
       "C8 07 FF FF FF FF FF FF FF FF 7F"},
      {"transactional false", [](auto &m) { m.has_transactional = true; }, "D0 07 00"},
      {"read_committed true",
       [](auto &m) {
         m.has_read_committed = true;
         m.read_committed = true;
       },
       "D8 07 01"},
  };
  for (const auto &c : cases) {
    MonitoringMessage m = zeroed();
    c.set(m);
    EXPECT_EQ(hex(encode(m)), c.want) << c.what;
  }
}

TEST(pb_glue, fresh_accumulator_and_empty_message) {
  MonitoringMessage m;
  memset(&m, 0x5A, sizeof m);  // init must overwrite whatever was there
  monitoring_message_init(&m);
  // The minimum starts at the largest int32, so that any smaller latency can replace it. It is the
  // one field not at its default: four bytes carry 28 one bits and the final 07 the other three.
  EXPECT_EQ(hex(encode(m)), "70 FF FF FF FF 07");

  MonitoringMessage z = zeroed();
  // Binding null must give the same result as never binding the field.
  string_encode_callback(&z.client_id, nullptr);
  string_encode_callback(&z.spare23, nullptr);
  EXPECT_EQ(hex(encode(z)), "");
}

TEST(pb_glue, fields_come_out_in_tag_order_and_rebinding_replaces) {
  MonitoringMessage m = zeroed();
  string_encode_callback(&m.cluster_id, "k");
  string_encode_callback(&m.topic, "t");
  m.session_end = true;
  string_encode_callback(&m.client_id, "old");
  m.client_type = 1;
  string_encode_callback(&m.client_id, "c");
  // The fields were set in the order 22, 8, 18, 2, 1 and come out as 1, 2, 8, 18, 22. Field 2
  // appears once, with the later value.
  EXPECT_EQ(hex(encode(m)), "08 01 12 01 63 42 01 74 90 01 01 B2 01 01 6B");
}

TEST(pb_glue, stream_failure_fails_the_encoding) {
  MonitoringMessage m = zeroed();
  m.partition = 7;
  string_encode_callback(&m.topic, "orders");
  string_encode_callback(&m.client_id, "producer-1");
  size_t n = 0;
  ASSERT_TRUE(pb_get_encoded_size(&n, monitoring_MonitoringMessage_fields, &m));
  // Every capacity below the full size is tried, so the cut falls in keys, lengths and string
  // contents in turn, and a failed write inside a callback must reach pb_encode's result. The
  // buffer keeps its full size n, so bytes written past cap can be seen without leaving the
  // allocation.
  for (size_t cap = 0; cap < n; cap++) {
    std::vector<uint8_t> buf(n, 0xAA);
    pb_ostream_t os = pb_ostream_from_buffer(buf.data(), cap);
    EXPECT_FALSE(pb_encode(&os, monitoring_MonitoringMessage_fields, &m)) << "capacity " << cap;
    for (size_t i = cap; i < n; i++)
      ASSERT_EQ(buf[i], 0xAA) << "capacity " << cap << " overrun at " << i;
  }
}

TEST(pb_glue, reference_decoder_reads_every_field) {
  // The rows are filled by position, so the member order here must match them. The first row is an
  // ordinary record, the second has mostly zeros with empty and null strings, and the third goes
  // to the ends of the integer ranges.
  struct record {
    uint32_t client_type, record_kind;
    const char *client_id, *group_id, *session_id, *topic, *cluster_id;
    int64_t sequence, window, timestamp, count, size, lsum, lmin, lmax, publish, wmin, wmax;
    int32_t partition;
    bool session_end;
  } records[] = {
      {1, 0, "producer-1", nullptr, "0123456789abcdef0123456789abcdef", "orders", "clu-1", 5,
       1700000010000, 1700000025123, 42, 4200, 99, 1, 7, 15000, -1, -1, 3, false},
      {0, 2, "consumer-1", "", "fedcba9876543210fedcba9876543210", "", nullptr, 0, 0,
       1700000025123, 0, 0, 0, 0, 0, 1, 0, 0, 0, true},
      {0, 0, "c", "group-a", "00000000000000000000000000000000", "t.x-y_z", "k", INT64_MAX,
       86400000, INT64_MAX, 1, 2147483647, INT64_MIN, 2147483647, 0, 86400000,
       1700000000000, 1700000135000, INT32_MIN, true},
  };
  for (const auto &r : records) {
    MonitoringMessage m;
    monitoring_message_init(&m);
    m.client_type = r.client_type;
    m.record_kind = r.record_kind;
    string_encode_callback(&m.client_id, r.client_id);
    string_encode_callback(&m.group_id, r.group_id);
    string_encode_callback(&m.session_id, r.session_id);
    string_encode_callback(&m.topic, r.topic);
    string_encode_callback(&m.cluster_id, r.cluster_id);
    string_encode_callback(&m.spare23, nullptr);
    m.sequence = r.sequence;
    m.window = r.window;
    m.timestamp = r.timestamp;
    m.partition = r.partition;
    m.count = r.count;
    m.size = r.size;
    m.latency_sum = r.lsum;
    m.latency_min = r.lmin;
    m.latency_max = r.lmax;
    m.publish_interval_ms = r.publish;
    m.session_end = r.session_end;
    m.window_min = r.wmin;
    m.window_max = r.wmax;

    bytes wire = encode(m);
    monitoring::MonitoringMessage d;
    ASSERT_TRUE(d.ParseFromArray(wire.data(), static_cast<int>(wire.size()))) << r.client_id;
    EXPECT_EQ(d.client_type(), r.client_type);
    EXPECT_EQ(d.client_id(), r.client_id);
    // The proto3 accessor returns an empty string for an absent field too, so null and empty
    // cannot be told apart here.
    EXPECT_EQ(d.group_id(), r.group_id ? r.group_id : "");
    EXPECT_EQ(d.session_id(), r.session_id);
    EXPECT_EQ(d.sequence(), r.sequence);
    EXPECT_EQ(d.window(), r.window);
    EXPECT_EQ(d.timestamp(), r.timestamp);
    EXPECT_EQ(d.topic(), r.topic);
    EXPECT_EQ(d.partition(), r.partition);
    EXPECT_EQ(d.count(), r.count);
    EXPECT_EQ(d.size(), r.size);
    EXPECT_EQ(d.latency_sum(), r.lsum);
    EXPECT_EQ(d.latency_min(), r.lmin);
    EXPECT_EQ(d.latency_max(), r.lmax);
    EXPECT_EQ(d.publish_interval_ms(), r.publish);
    EXPECT_EQ(d.record_kind(), r.record_kind);
    EXPECT_EQ(d.session_end(), r.session_end);
    EXPECT_EQ(d.window_min(), r.wmin);
    EXPECT_EQ(d.window_max(), r.wmax);
    EXPECT_EQ(d.cluster_id(), r.cluster_id ? r.cluster_id : "");
    // The spare fields must read as defaults, and the unknown set below must be empty: together
    // they show that no field was written that the record did not ask for.
    EXPECT_EQ(d.spare12(), 0);
    EXPECT_EQ(d.spare21(), 0);
    EXPECT_EQ(d.spare23(), "");
    EXPECT_EQ(d.spare24(), 0);
    EXPECT_TRUE(d.GetReflection()->GetUnknownFields(d).empty());
    // Re-encoding with the reference gives the same bytes (same field order,
    // same varints, nothing extra), except that it leaves empty strings out
    // where we write them with length 0.
    bool any_empty = (r.group_id && !*r.group_id) || !*r.topic;
    if (any_empty)
      continue;
    std::string again;
    ASSERT_TRUE(d.SerializeToString(&again));
    EXPECT_EQ(hex(bytes(again.begin(), again.end())), hex(wire)) << r.client_id;
  }
}

namespace {

// A window record as a pass completes it, with a histogram bound when given.
MonitoringMessage window_record(const histogram_counts *h) {
  MonitoringMessage m;
  monitoring_message_init(&m);
  m.client_type = 1;
  string_encode_callback(&m.client_id, "producer-1");
  string_encode_callback(&m.session_id, "0123456789abcdef0123456789abcdef");
  string_encode_callback(&m.topic, "orders");
  string_encode_callback(&m.cluster_id, "clu-1");
  m.sequence = 5;
  m.window = 1700000010000;
  m.timestamp = 1700000025123;
  m.partition = 3;
  // Must equal the number of latencies added in the histogram test, which compares it with the sum
  // of the buckets. The latency fields fit the same six values in whole milliseconds: 12803 µs in
  // all gives 12, and the extremes give 0 and 5.
  m.count = 6;
  m.size = 600;
  m.latency_sum = 12;
  m.latency_min = 0;
  m.latency_max = 5;
  m.publish_interval_ms = 15000;
  m.window_min = -1;
  m.window_max = -1;
  if (h)
    histogram_encode_callback(&m, h);
  return m;
}

// A decoder generated from the schema before the extensions reads every
// field it knows of `with` as the current one does (`now`), the rest is
// unknown to it, and without that rest the record is `plain`.
void expect_old_decoders_read_the_rest(const bytes &with, const bytes &plain,
                                       const monitoring::MonitoringMessage &now) {
  monitoring_v1::MonitoringMessage old;
  ASSERT_TRUE(old.ParseFromArray(with.data(), static_cast<int>(with.size())));
  const auto *od = old.GetDescriptor();
  const auto *nd = now.GetDescriptor();
  ASSERT_EQ(od->field_count(), 24);
  for (int i = 0; i < od->field_count(); i++) {
    const auto *of = od->field(i);
    const auto *nf = nd->FindFieldByNumber(of->number());
    ASSERT_NE(nf, nullptr) << of->name();
    std::string a, b;
    google::protobuf::TextFormat::PrintFieldValueToString(old, of, -1, &a);
    google::protobuf::TextFormat::PrintFieldValueToString(now, nf, -1, &b);
    EXPECT_EQ(a, b) << of->name();
  }
  EXPECT_FALSE(old.GetReflection()->GetUnknownFields(old).empty());
  monitoring_v1::MonitoringMessage old_plain;
  ASSERT_TRUE(old_plain.ParseFromArray(plain.data(), static_cast<int>(plain.size())));
  EXPECT_EQ(old_plain.SerializeAsString(),
            [&] {
              monitoring_v1::MonitoringMessage o = old;
              o.GetReflection()->MutableUnknownFields(&o)->Clear();
              return o.SerializeAsString();
            }())
      << "the same record apart from the extensions";
}

}  // namespace

TEST(pb_glue, histogram_extends_the_record_and_old_decoders_read_the_rest) {
  // 6 latencies: 3 µs, 900 µs twice, 1000 µs, 5000 µs twice.
  lathist h{};
  for (int64_t us : {900, 5000, 3, 1000, 900, 5000})
    lathist_add(&h, us);
  bytes plain = encode(window_record(nullptr));
  const histogram_counts counts = lathist_counts(&h);
  bytes with = encode(window_record(&counts));

  // The extension's fields come last: without them the bytes are today's.
  ASSERT_GT(with.size(), plain.size());
  EXPECT_EQ(hex(bytes(with.begin(), with.begin() + static_cast<long>(plain.size()))), hex(plain));

  monitoring::MonitoringMessage now;
  ASSERT_TRUE(now.ParseFromArray(with.data(), static_cast<int>(with.size())));
  EXPECT_EQ(now.latency_hist_scheme(), LATHIST_SCHEME);
  EXPECT_EQ(now.latency_hist_first(), lathist_index(3));
  uint64_t total = 0;
  std::map<uint32_t, uint64_t> buckets;
  for (int i = 0; i < now.latency_hist_counts_size(); i++) {
    total += now.latency_hist_counts(i);
    if (now.latency_hist_counts(i))
      buckets[now.latency_hist_first() + static_cast<uint32_t>(i)] = now.latency_hist_counts(i);
  }
  EXPECT_EQ(total, static_cast<uint64_t>(now.count())) << "the counts add up to count";
  EXPECT_EQ(buckets, (std::map<uint32_t, uint64_t>{{lathist_index(3), 1},
                                                     {lathist_index(900), 2},
                                                     {lathist_index(1000), 1},
                                                     {lathist_index(5000), 2}}));
  EXPECT_NE(now.latency_hist_counts(now.latency_hist_counts_size() - 1), 0u) << "trailing zeros";
  expect_old_decoders_read_the_rest(with, plain, now);
  lathist_free(&h);
}

TEST(pb_glue, offsets_extend_the_record_with_presence) {
  lathist h{};
  lathist_add(&h, 900);
  const histogram_counts counts = lathist_counts(&h);
  bytes plain = encode(window_record(&counts));
  // As the pass sends a transactional producer's window from offset 0 on.
  MonitoringMessage m = window_record(&counts);
  m.has_offset_first = m.has_offset_last = m.has_transactional = true;
  m.offset_first = 0;
  m.offset_last = 41;
  m.transactional = true;
  bytes with = encode(m);
  ASSERT_GT(with.size(), plain.size());
  EXPECT_EQ(hex(bytes(with.begin() + static_cast<long>(plain.size()), with.end())),
            "C0 07 00 C8 07 29 D0 07 01")
      << "after the histogram, in tag order";

  monitoring::MonitoringMessage now;
  ASSERT_TRUE(now.ParseFromArray(with.data(), static_cast<int>(with.size())));
  EXPECT_TRUE(now.has_offset_first());
  EXPECT_EQ(now.offset_first(), 0);
  EXPECT_TRUE(now.has_offset_last());
  EXPECT_EQ(now.offset_last(), 41);
  EXPECT_TRUE(now.has_transactional());
  EXPECT_TRUE(now.transactional());
  EXPECT_FALSE(now.has_read_committed());
  EXPECT_EQ(now.latency_hist_scheme(), LATHIST_SCHEME);
  monitoring::MonitoringMessage before;
  ASSERT_TRUE(before.ParseFromArray(plain.data(), static_cast<int>(plain.size())));
  EXPECT_FALSE(before.has_offset_first() || before.has_offset_last() ||
               before.has_transactional() || before.has_read_committed())
      << "a record without them says nothing of them";
  std::string again;
  ASSERT_TRUE(now.SerializeToString(&again));
  EXPECT_EQ(hex(bytes(again.begin(), again.end())), hex(with)) << "the reference's bytes";
  expect_old_decoders_read_the_rest(with, encode(window_record(nullptr)), now);
  lathist_free(&h);
}

TEST(pb_glue, histogram_fields_absent_without_counts) {
  lathist none{};
  const histogram_counts nothing = lathist_counts(&none);
  EXPECT_EQ(hex(encode(window_record(&nothing))), hex(encode(window_record(nullptr))));
  // Here the array exists and has entries, yet with no count above zero the extension must still
  // be absent.
  const uint64_t zeros[3] = {0, 0, 0};
  const histogram_counts only_zeros{zeros, 40, 3};
  EXPECT_EQ(hex(encode(window_record(&only_zeros))), hex(encode(window_record(nullptr))));
  lathist broken{};
  lathist_add(&broken, 10);
  // A latency is added before the flag is set, so it is the flag and not a lack of counts that
  // keeps the fields out.
  broken.broken = true;
  const histogram_counts from_broken = lathist_counts(&broken);
  EXPECT_EQ(hex(encode(window_record(&from_broken))), hex(encode(window_record(nullptr))));
  lathist_free(&broken);
}

// The key of a topic-partition, byte for byte: the topic, a NUL, the
// partition's decimal digits. The NUL keeps ("a1", 0) and ("a", 10) apart.
TEST(record_key, names_the_topic_partition_in_exact_bytes) {
  std::string longest;
  const char set[] = "abcXYZ019._-";
  for (size_t i = 0; i < RECORD_KEY_TOPIC_MAX; i++)
    longest += set[i % (sizeof set - 1)];
  struct {
    std::string topic;
    int32_t partition;
    std::string key;
  } cases[] = {
      {"orders", 0, std::string("orders\0" "0", 8)},
      {"orders", 7, std::string("orders\0" "7", 8)},
      {"a1", 0, std::string("a1\0" "0", 4)},
      {"a", 10, std::string("a\0" "10", 4)},
      {"Web.clicks_v2-eu", 99, std::string("Web.clicks_v2-eu\0" "99", 19)},
      {"t", 2147483647, std::string("t\0" "2147483647", 12)},
      {"t", -1, std::string("t\0" "-1", 4)},  // unassigned, never recorded
      {"t", INT32_MIN, std::string("t\0" "-2147483648", 13)},
      {longest, 2147483647, longest + std::string("\0" "2147483647", 11)},
      {longest, INT32_MIN, longest + std::string("\0" "-2147483648", 12)},
  };
  for (const auto &c : cases) {
    char out[RECORD_KEY_MAX + 8];
    memset(out, 0x55, sizeof out);
    size_t n = record_key(out, RECORD_KEY_MAX, c.topic.c_str(), c.partition);
    ASSERT_EQ(n, c.key.size()) << c.topic << " " << c.partition;
    EXPECT_EQ(std::string(out, n), c.key) << c.topic << " " << c.partition;
    for (size_t i = n; i < sizeof out; i++)
      ASSERT_EQ(out[i], 0x55) << "written past the key at " << i;
  }
  EXPECT_EQ(longest.size() + 1 + 11, RECORD_KEY_MAX) << "the longest key fills the bound";
}

TEST(record_key, a_buffer_too_small_gets_nothing_and_the_length_needed) {
  char out[8];
  memset(out, 0x55, sizeof out);
  EXPECT_EQ(record_key(out, sizeof out, "orders", 10), 9u);
  for (char c : out)
    EXPECT_EQ(c, 0x55);
  EXPECT_EQ(record_key(out, sizeof out, "orders", 1), 8u) << "exactly the room it needs";
  EXPECT_EQ(std::string(out, 8), std::string("orders\0" "1", 8));
}
