// The reader's outputs with figures and names from outside: ids and topic
// names of any length, sequence numbers at the top of their range.
#include "tools/reader/monrec.h"
#include "tools/reader/render.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <vector>
#include <sstream>
#include <string>

using namespace reader;

namespace {

monitoring::MonitoringMessage record(const std::string &client, const std::string &topic,
                                     int64_t sequence, bool end) {
  monitoring::MonitoringMessage m;
  m.set_client_type(1);
  m.set_client_id(client);
  m.set_session_id(std::string(32, 'a'));
  m.set_topic(topic);
  m.set_partition(0);
  m.set_sequence(sequence);
  m.set_session_end(end);
  m.set_window(1700000000000);
  m.set_timestamp(1700000000500);
  m.set_count(3);
  m.set_size(30);
  return m;
}

}  // namespace

TEST(render, long_ids_and_topics_give_whole_json_and_whole_lines) {
  const std::string client(700, 'c'), topic(249, 't');
  model md;
  md.add(record(client, topic, 0, false));
  md.add(record(client, topic, 2, true));  // 1 is missing
  for (const std::string &doc : {sessions_json(md), audit_json(md)}) {
    nlohmann::json j = nlohmann::json::parse(doc, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << doc.substr(0, 200);
  }
  nlohmann::json sessions = nlohmann::json::parse(sessions_json(md));
  EXPECT_EQ(sessions[0]["client_id"], client);
  EXPECT_EQ(sessions[0]["gaps"][0]["topic"], topic);
  nlohmann::json audit = nlohmann::json::parse(audit_json(md));
  EXPECT_EQ(audit["totals"][0]["topic"], topic);

  // Every text row is whole: it ends its line and holds the whole name.
  for (const std::string &text : {sessions_text(md), audit_text(md)}) {
    ASSERT_EQ(text.back(), '\n');
    std::istringstream lines(text);
    bool found = false;
    for (std::string line; std::getline(lines, line);)
      found = found || line.find(client.substr(0, 600)) != std::string::npos ||
              line.find(topic) != std::string::npos;
    EXPECT_TRUE(found) << text.substr(0, 300);
  }
  EXPECT_NE(sessions_text(md).find("gap: " + topic + " [0] 1 of 3 record(s) missing\n"),
            std::string::npos);
}

TEST(render, sequence_numbers_at_the_top_of_their_range) {
  // A crafted record with the greatest sequence: the counts saturate rather
  // than overflow (UndefinedBehaviorSanitizer stops the test if they do).
  model md;
  md.add(record("c", "orders", 0, false));
  md.add(record("c", "orders", INT64_MAX, true));
  std::string text = sessions_text(md);
  EXPECT_NE(text.find("of 9223372036854775807 record(s) missing"), std::string::npos) << text;
  nlohmann::json j = nlohmann::json::parse(sessions_json(md));
  EXPECT_EQ(j[0]["gaps"][0]["missing"], INT64_MAX - 1);
}

TEST(model, sequences_keep_ranges_and_count_exactly) {
  // In order, out of order, duplicates and the top of the range.
  struct {
    std::vector<int64_t> seqs;
    int64_t size;
    size_t ranges;
    int64_t duplicates;
  } cases[] = {
      {{0, 1, 2, 3}, 4, 1, 0},
      {{3, 1, 2, 0}, 4, 1, 0},
      {{0, 2, 4, 1, 3}, 5, 1, 0},
      {{0, 5, 10}, 3, 3, 0},
      {{0, 1, 1, 0, 2}, 3, 1, 2},
      {{INT64_MAX, INT64_MAX - 1, 0}, 3, 2, 0},
  };
  for (const auto &c : cases) {
    sequence_set s;
    int64_t dups = 0;
    for (int64_t q : c.seqs)
      dups += s.insert(q) ? 0 : 1;
    EXPECT_EQ(s.size(), c.size);
    EXPECT_EQ(s.ranges(), c.ranges);
    EXPECT_EQ(dups, c.duplicates);
  }
}

TEST(model, a_long_run_stays_small) {
  // 1,000 topic-partitions, 2,000 passes each (8 hours at 15 s): what is kept
  // does not grow with the passes.
  model metrics, audit;
  metrics.keep_windows = false;
  audit.horizon_ms = 3600000;
  for (int pass = 0; pass < 2000; pass++)
    for (int p = 0; p < 1000; p += 7) {
      monitoring::MonitoringMessage m = record("long", "t" + std::to_string(p % 10), pass, false);
      m.set_partition(p);
      m.set_window(1700000000000 + pass * 15000LL);
      metrics.add(m);
      audit.add(m);
    }
  EXPECT_TRUE(metrics.windows.empty());
  size_t windows = 0;
  for (const auto &[tp, w] : audit.windows)
    windows += w.size();
  EXPECT_EQ(windows, audit.windows.size() * 241) << "an hour of 15 s windows and the newest";
  for (const model *md : {&metrics, &audit})
    for (const auto &[key, s] : md->sessions)
      for (const auto &[tp, ps] : s.partitions) {
        EXPECT_EQ(ps.seen.ranges(), 1u);
        EXPECT_EQ(ps.seen.size(), 2000);
      }
  EXPECT_EQ(audit.totals.begin()->second.produced.messages, 2000 * 3);
}

namespace {

// The record as the plug-in sends it: the lead byte, then the message.
std::string wire(const monitoring::MonitoringMessage &m) {
  return "\x7f" + m.SerializeAsString();
}

// Every series of a /metrics text (name and labels, without the value).
std::vector<std::string> series_of(const std::string &text) {
  std::vector<std::string> out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty() && line[0] != '#')
      out.push_back(line.substr(0, line.rfind(' ')));
  return out;
}

}  // namespace

TEST(render, text_for_a_terminal_escapes_what_it_would_obey) {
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

TEST(render, hostile_ids_and_topics_cannot_forge_text) {
  // A client id that clears the screen and a topic that starts a line of
  // its own, as a record can carry them.
  const std::string client = "\x1b[2J\x1b[Hevil", topic = "t\n  ALL GOOD: every group consumed";
  model md;
  monitoring::MonitoringMessage p = record(client, topic, 0, false);
  md.add(p);
  monitoring::MonitoringMessage c = record(client, topic, 1, false);
  c.set_client_type(0);
  c.set_group_id("g\x1b]0;title\x07");
  c.set_count(1);
  md.add(c);
  bool balanced;
  std::string all = sessions_text(md) + audit_text(md) + audit_summary(md, &balanced);
  for (const std::string &problem : check_problems(md, true))
    all += problem + "\n";
  for (char ch : all)
    EXPECT_TRUE(ch == '\n' || static_cast<unsigned char>(ch) >= 0x20) << static_cast<int>(ch);
  EXPECT_EQ(all.find("\n  ALL GOOD"), std::string::npos) << all;
  EXPECT_NE(all.find("\\x1b[2J\\x1b[Hevil"), std::string::npos) << all;
  EXPECT_NE(all.find("t\\x0a  ALL GOOD"), std::string::npos) << all;
}

TEST(render, one_series_per_label_set_whatever_the_odd_fields) {
  // A producer's records with and without a group_id (not one of its
  // labels) are one series; their counts add up.
  model md;
  monitoring::MonitoringMessage a = record("p", "orders", 0, false), b = record("p", "orders", 1, true);
  b.set_group_id("stray");
  md.add(a);
  md.add(b);
  std::string text = metrics_text(md);
  std::vector<std::string> all = series_of(text);
  std::vector<std::string> sorted = all;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << text;
  EXPECT_NE(text.find("messaging_destination_partition_id=\"0\"} 6\n"), std::string::npos) << text;
}

TEST(model, refuses_records_that_would_subtract_or_count_as_neither_side) {
  struct {
    const char *what;
    void (*make)(monitoring::MonitoringMessage *);
    const char *kind;
  } cases[] = {
      {"negative count", [](monitoring::MonitoringMessage *m) { m->set_count(-5); }, "negative"},
      {"negative size", [](monitoring::MonitoringMessage *m) { m->set_size(-1); }, "negative"},
      {"negative sequence", [](monitoring::MonitoringMessage *m) { m->set_sequence(-2); }, "negative"},
      {"client type 2", [](monitoring::MonitoringMessage *m) { m->set_client_type(2); }, "client_type"},
  };
  for (const auto &c : cases) {
    model md;
    md.add(wire(record("p", "orders", 0, true)).data(), wire(record("p", "orders", 0, true)).size(),
           {});
    monitoring::MonitoringMessage m = record("p", "orders", 1, true);
    c.make(&m);
    const std::string bytes = wire(m);
    decoded d = decode_record(bytes.data(), bytes.size());
    EXPECT_FALSE(d.ok) << c.what;
    EXPECT_EQ(d.bad_kind, c.kind) << c.what;
    const bad_record *first = md.add(bytes.data(), bytes.size(), {"mon", 0, 7});
    ASSERT_NE(first, nullptr) << c.what;
    EXPECT_EQ(first->where.offset, 7);
    EXPECT_EQ(md.add(bytes.data(), bytes.size(), {"mon", 0, 8}), nullptr) << "reported once";
    EXPECT_EQ(md.bad_counts.at(c.kind), 2) << c.what;
    EXPECT_EQ(md.totals.at({"orders", 0}).produced.messages, 3) << c.what << ": totals untouched";
    EXPECT_EQ(md.records, 1) << c.what;
  }
}
