// The reader's outputs with figures and names from outside: ids and topic
// names of any length, sequence numbers at the top of their range.
#include "record_fixture.h"
#include "tools/reader/check.h"
#include "tools/reader/exposition.h"
#include "tools/reader/model.h"
#include "tools/reader/render.h"
#include "proto/histogram.h"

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

}  // namespace

TEST(render, long_ids_and_topics_give_whole_json_and_whole_lines) {
  const std::string client(700, 'c'), topic(249, 't');
  model md;
  md.add(producer_record(client, topic, 0, false));
  md.add(producer_record(client, topic, 2, true));  // 1 is missing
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
  md.add(producer_record("c", "orders", 0, false));
  md.add(producer_record("c", "orders", INT64_MAX, true));
  std::string text = sessions_text(md);
  EXPECT_NE(text.find("of 9223372036854775807 record(s) missing"), std::string::npos) << text;
  nlohmann::json j = nlohmann::json::parse(sessions_json(md));
  EXPECT_EQ(j[0]["gaps"][0]["missing"], INT64_MAX - 1);
}

namespace {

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

TEST(render, hostile_ids_and_topics_cannot_forge_text) {
  // A client id that clears the screen and a topic that starts a line of
  // its own, as a record can carry them.
  const std::string client = "\x1b[2J\x1b[Hevil", topic = "t\n  ALL GOOD: every group consumed";
  model md;
  monitoring::MonitoringMessage p = producer_record(client, topic, 0, false);
  md.add(p);
  monitoring::MonitoringMessage c = producer_record(client, topic, 1, false);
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

TEST(render, control_characters_leave_no_view_raw) {
  // Per name: its label value as the exposition writes it (the format's
  // own escapes for backslash, quote and newline; other controls as the
  // text the audit shows, its backslash escaped) and its JSON string.
  // Other text, Unicode included, goes as it is.
  struct {
    std::string name, label, json;
  } cases[] = {
      {"a\x1b[2Jb", R"(a\\x1b[2Jb)", R"(a\u001b[2Jb)"},
      {"t\x1b]0;title\x07", R"(t\\x1b]0;title\\x07)", R"(t\u001b]0;title\u0007)"},
      {"del\x7f", R"(del\\x7f)", R"(del\u007f)"},
      {"csi\xc2\x9b" "31m", R"(csi\\xc2\\x9b31m)", R"(csi\u009b31m)"},  // C1, as UTF-8
      {"nel\xc2\x85.", R"(nel\\xc2\\x85.)", R"(nel\u0085.)"},
      {"line\nbreak\r", R"(line\nbreak\\x0d)", R"(line\nbreak\r)"},
      {"q\"b\\", R"(q\"b\\)", R"(q\"b\\)"},
      {"caf\xc3\xa9 \xc2\xa3 \xc2\xa0", "caf\xc3\xa9 \xc2\xa3 \xc2\xa0", "caf\xc3\xa9 \xc2\xa3 \xc2\xa0"},
  };
  for (const auto &c : cases) {
    model md;
    ASSERT_TRUE(md.labels.parse("topic,client"));
    monitoring::MonitoringMessage m = producer_record(c.name, c.name, 0, true);
    md.add(m);
    const std::string metrics = metrics_text(md, {});
    EXPECT_NE(metrics.find("messaging_client_id=\"" + c.label + "\",messaging_destination_name=\"" +
                           c.label + "\""),
              std::string::npos)
        << c.label << "\n" << metrics;
    const std::string want = "\"" + c.json + "\"";
    const std::string tail = tail_json(m, {c.name, 0, 0}), sessions = sessions_json(md);
    EXPECT_NE(tail.find("\"client_id\":" + want + ",\"group_id\""), std::string::npos) << tail;
    EXPECT_NE(tail.find("\"mon_topic\":" + want), std::string::npos) << tail;
    EXPECT_NE(sessions.find("\"client_id\":" + want), std::string::npos) << sessions;
    // And what the JSON says is the name.
    EXPECT_EQ(nlohmann::json::parse(tail)["topic"], c.name);
    EXPECT_EQ(nlohmann::json::parse(sessions)[0]["client_id"], c.name);
    model audited;
    audited.add(m);
    const std::string audit = audit_json(audited);
    EXPECT_NE(audit.find("\"topic\":" + want), std::string::npos) << audit;
    for (const std::string *view : {&metrics, &tail, &sessions, &audit})
      for (size_t i = 0; i < view->size(); i++) {
        const auto ch = static_cast<unsigned char>((*view)[i]);
        const bool c1 = ch == 0xC2 && i + 1 < view->size() &&
                        static_cast<unsigned char>((*view)[i + 1]) < 0xA0;
        EXPECT_TRUE((ch >= 0x20 && ch != 0x7F && !c1) || ch == '\n') << c.label << " at " << i;
      }
  }
}

TEST(render, one_series_per_label_set_whatever_the_odd_fields) {
  // A producer's records with and without a group_id (not one of its
  // labels) are one series; their counts add up.
  model md;
  ASSERT_TRUE(md.labels.parse("topic,group,partition,client"));
  monitoring::MonitoringMessage a = producer_record("p", "orders", 0, false), b = producer_record("p", "orders", 1, true);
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

TEST(render, metrics_for_a_mixed_fleet) {
  // Producer "h" sends histograms, "n" does not; consumer "c" of group g
  // does. Histograms appear only for h and c, under names of their own;
  // the latency sums and the recent maxima for every series. By client;
  // then with the default labels, where h and n share one series.
  const int64_t now = 1700000100000;
  model md, by_topic;
  ASSERT_TRUE(md.labels.parse("topic,group,partition,client"));
  auto with_hist = [](monitoring::MonitoringMessage m, std::vector<uint64_t> counts, uint32_t first) {
    m.set_latency_hist_scheme(LATHIST_SCHEME);
    m.set_latency_hist_first(first);
    int64_t n = 0;
    for (uint64_t c : counts) {
      m.add_latency_hist_counts(c);
      n += static_cast<int64_t>(c);
    }
    m.set_count(n);
    return m;
  };
  // Bucket lathist_index(1500 µs) = 8 * 8 + 3 = 67: [1408, 1536).
  monitoring::MonitoringMessage h = with_hist(producer_record("h", "orders", 0, false), {2, 1}, 67);
  h.set_timestamp(now - 120000);  // two minutes ago: beyond the max window
  h.set_latency_sum(5);
  h.set_latency_min(1);
  h.set_latency_max(500);
  md.add(h);
  by_topic.add(h);
  monitoring::MonitoringMessage h2 = with_hist(producer_record("h", "orders", 1, false), {1}, 67);
  h2.set_timestamp(now - 10000);
  h2.set_latency_sum(1);
  h2.set_latency_min(1);
  h2.set_latency_max(20);
  md.add(h2);
  by_topic.add(h2);
  monitoring::MonitoringMessage n = producer_record("n", "orders", 0, false);
  n.set_latency_sum(30);
  n.set_latency_max(12);
  n.set_timestamp(now - 5000);
  md.add(n);
  by_topic.add(n);
  monitoring::MonitoringMessage c = with_hist(producer_record("c", "orders", 0, false), {3}, 67);
  c.set_client_type(0);
  c.set_group_id("g");
  c.set_timestamp(now - 1000);
  c.set_latency_max(2);
  md.add(c);
  by_topic.add(c);
  monitoring::MonitoringMessage lost = producer_record("n", "orders", 2, true);  // 1 never came
  lost.set_timestamp(now - 4000);
  md.add(lost);
  by_topic.add(lost);

  const std::string text = metrics_text(md, {now, 4});
  std::vector<std::string> series = series_of(text);
  auto count = [&](const std::string &prefix) {
    return std::count_if(series.begin(), series.end(),
                         [&](const std::string &x) { return x.rfind(prefix, 0) == 0; });
  };
  EXPECT_EQ(count("telvane_latency_seconds"), 0) << "produce and end-to-end under one name";
  EXPECT_EQ(count("messaging_client_operation_duration_seconds_bucket{"), 28 * 4 + 2);
  EXPECT_EQ(count("messaging_client_operation_duration_seconds_count{"), 1) << "h only";
  EXPECT_EQ(count("telvane_end_to_end_latency_seconds_bucket{"), 28 * 4 + 2);
  EXPECT_EQ(count("telvane_sent_latency_seconds_total{"), 2) << "h and n";
  EXPECT_EQ(count("telvane_consumed_latency_seconds_total{"), 1);
  for (const std::string &x : series)
    if (x.find("messaging_client_id=\"n\"") != std::string::npos) {
      EXPECT_EQ(x.find("_bucket{"), std::string::npos) << "n sends no histograms: " << x;
    }
  // Exact cumulative counts at the bounds around the bucket [1408, 1536).
  const std::string h_labels =
      "messaging_system=\"kafka\",messaging_client_id=\"h\",messaging_destination_name=\"orders\","
      "messaging_destination_partition_id=\"0\",messaging_operation_type=\"send\"";
  for (const auto &[le, n_below] : std::vector<std::pair<std::string, int>>{
           {"0.00128", 0}, {"0.001536", 3}, {"0.001792", 4}, {"+Inf", 4}})
    EXPECT_NE(text.find("messaging_client_operation_duration_seconds_bucket{" + h_labels + ",le=\"" +
                        le + "\"} " + std::to_string(n_below) + "\n"),
              std::string::npos)
        << le << "\n" << text.substr(0, 3000);
  // The maximum of the last minute: 20 ms, not the 500 ms of two minutes ago.
  EXPECT_NE(text.find("telvane_send_latency_max_seconds{" + h_labels + "} 0.020\n"), std::string::npos);
  EXPECT_NE(text.find("telvane_end_to_end_latency_max_seconds{"), std::string::npos);
  EXPECT_EQ(metrics_text(md, {now + 3600000, 4}).find("telvane_send_latency_max_seconds{"),
            std::string::npos)
      << "no pass in the last minute: no maximum";
  EXPECT_NE(text.find("telvane_sequence_gaps{messaging_client_id=\"n\"} 1\n"), std::string::npos);
  EXPECT_NE(text.find("telvane_sequence_gaps{messaging_client_id=\"h\"} 0\n"), std::string::npos);
  // Per topic, the producers that send histograms (h) have series of
  // their own, apart from those that do not (n): the histogram and the
  // maximum that keeps its percentiles describe the same messages.
  const std::string topic_text = metrics_text(by_topic, {now, 4});
  const std::string t_labels =
      "messaging_system=\"kafka\",messaging_destination_name=\"orders\"";
  const std::string h_part = t_labels + ",telvane_histogram=\"true\"";
  const std::string send = ",messaging_operation_type=\"send\"";
  for (const std::string &line : std::vector<std::string>{
           "messaging_client_operation_duration_seconds_bucket{" + h_part + send + ",le=\"0.001536\"} 3",
           "messaging_client_operation_duration_seconds_count{" + h_part + send + "} 4",
           "messaging_client_operation_duration_seconds_sum{" + h_part + send + "} 0.006",
           "telvane_send_latency_max_seconds{" + h_part + send + "} 0.020",
           "telvane_send_latency_max_seconds{" + t_labels + send + "} 0.012",
           "messaging_client_sent_messages_total{" + h_part + "} 4",
           "messaging_client_sent_messages_total{" + t_labels + "} 6"})
    EXPECT_NE(topic_text.find(line + "\n"), std::string::npos) << line << "\n" << topic_text.substr(0, 3000);
  // Fewer or more bounds per power of two, as asked.
  for (int per : {1, 2, 8}) {
    std::vector<std::string> s = series_of(metrics_text(md, {now, per}));
    EXPECT_EQ(std::count_if(s.begin(), s.end(), [](const std::string &x) {
                return x.rfind("messaging_client_operation_duration_seconds_bucket{", 0) == 0;
              }),
              28 * per + 2);
  }
}

// Handed on in parts, the exposition and the audit are the same text.
TEST(render, metrics_in_parts_are_the_whole_text) {
  model md;
  ASSERT_TRUE(md.labels.parse("topic,client"));
  for (int i = 0; i < 8000; i++)
    md.add(producer_record("producer-" + std::to_string(i), "orders", 0, false));
  const int64_t now = 1700000060000;
  const std::string whole = metrics_text(md, {now, 4});
  metrics_options opt{now, 4};
  std::string joined;
  size_t parts = 0;
  opt.sink = [&](const std::string &part) {
    joined += part;
    parts++;
  };
  EXPECT_EQ(metrics_text(md, opt), "");
  EXPECT_GT(parts, 2u);
  EXPECT_EQ(joined, whole);

  // The audit's document and its text likewise.
  model audit;
  for (int i = 0; i < 8000; i++)
    audit.add(producer_record("p", "orders-" + std::to_string(i), 0, false));
  for (auto view : {audit_json, audit_text}) {
    const std::string doc = view(audit, nullptr, now, {});
    joined.clear();
    parts = 0;
    EXPECT_EQ(view(audit, nullptr, now, opt.sink), "");
    EXPECT_GT(parts, 1u);
    EXPECT_EQ(joined, doc);
  }
}

// Seconds are written from the integer: what "%.3f" writes, at every size.
TEST(render, seconds_as_printf_writes_them) {
  for (int64_t ms : {int64_t{0}, int64_t{1}, int64_t{-1}, int64_t{999}, int64_t{-999}, int64_t{1000},
                     int64_t{-1001}, int64_t{123456789}, int64_t{999999999999999},
                     int64_t{-999999999999999}, int64_t{1000000000000000}, INT64_MAX, INT64_MIN}) {
    char want[64];
    snprintf(want, sizeof want, "%.3f", static_cast<double>(ms) / 1000);
    EXPECT_EQ(seconds_text(ms), want) << ms;
  }
}

// The audit's JSON is written by hand, row by row: it must be what the JSON
// library writes, byte for byte, whatever the names and figures.
TEST(render, audit_json_is_what_the_json_library_writes) {
  for (bool stamped : {false, true}) {
    model md;
    int64_t seq = 0;
    for (const std::string &topic : {std::string("plain"), std::string("q\"uo\\te\x01\t"),
                                     std::string("caf\xc3\xa9 \xf0\x9f\x9a\x80")}) {
      monitoring::MonitoringMessage p = producer_record("p", topic, seq++, false);
      p.set_latency_sum(10);
      p.set_latency_min(1);
      p.set_latency_max(7);
      if (stamped)
        p.set_window(1234);
      md.add(p);
      for (const std::string &group : {std::string("g\"1"), std::string("\xe2\x82\xac")}) {
        monitoring::MonitoringMessage c = producer_record("c-" + group, topic, seq++, false);
        c.set_client_type(0);
        c.set_group_id(group);
        c.set_session_id(std::string(31, 'b') + std::to_string(seq % 10));
        c.set_count(2);
        c.set_latency_sum(1);  // an average of 0.5
        c.set_latency_min(0);
        c.set_latency_max(1);
        c.set_latency_hist_scheme(LATHIST_SCHEME);
        c.set_latency_hist_first(10);
        c.add_latency_hist_counts(1);
        c.add_latency_hist_counts(1);
        md.add(c);
      }
    }
    // Whole averages, written by hand up to 15 digits, and beyond.
    for (int64_t sum : {int64_t{999999999999999}, int64_t{4000000000000000}, int64_t{-3}}) {
      monitoring::MonitoringMessage p = producer_record("p", "whole" + std::to_string(sum), seq++, false);
      p.set_count(1);
      p.set_latency_sum(sum);
      md.add(p);
    }
    const std::string doc = audit_json(md);
    ASSERT_EQ(doc.back(), '\n');
    EXPECT_NE(doc.find("\"avg\":999999999999999.0,"), std::string::npos);
    EXPECT_NE(doc.find("\"avg\":4e+15,"), std::string::npos);
    EXPECT_NE(doc.find("\"avg\":-3.0,"), std::string::npos);
    const auto tree = nlohmann::ordered_json::parse(doc);
    EXPECT_EQ(tree.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n", doc);
    // Broker stamps put the producer's windows apart from the consumers':
    // windows are not compared then.
    EXPECT_EQ(tree["windows"].size(), stamped ? 9u : 6u);
    size_t compared = 0;
    for (const auto &row : tree["windows"])
      for (const auto &[group, fl] : row["consumed"].items())
        compared += fl["difference"].is_null() ? 0 : 1;
    EXPECT_EQ(compared, stamped ? 0u : 6u);
    EXPECT_EQ(tree["totals"][0]["consumed"]["g\"1"]["latency_ms"]["avg"], 0.5);
    EXPECT_TRUE(tree["totals"][0]["consumed"]["g\"1"]["latency_ms"].contains("percentiles"));
  }
}
