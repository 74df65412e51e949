// What --check judges, and what it asks to see.
#include "tools/reader/check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace reader;

namespace {

monitoring::MonitoringMessage record(int type, const std::string &client, const std::string &group,
                                     int64_t sequence, bool end, int64_t count) {
  monitoring::MonitoringMessage m;
  m.set_client_type(type);
  m.set_client_id(client);
  m.set_group_id(group);
  m.set_session_id(client + "-session");
  m.set_topic("orders");
  m.set_window(1700000000000);
  m.set_timestamp(1700000001000);
  m.set_sequence(sequence);
  m.set_session_end(end);
  m.set_count(count);
  m.set_size(count);
  m.set_publish_interval_ms(1000);
  return m;
}

}  // namespace

TEST(check, judges_the_run_and_asks_for_what_was_expected) {
  model md;
  EXPECT_EQ(check_problems(md, true).size(), 1u) << "nothing read: nothing to judge";

  md.add(record(1, "p", "", 0, true, 10));
  md.add(record(0, "c", "g", 0, true, 10));
  EXPECT_EQ(check_problems(md, true, {"p", "c"}, {"g"}), std::vector<std::string>{});
  std::vector<std::string> missing = check_problems(md, true, {"p", "gone"}, {"g", "other"});
  EXPECT_EQ(missing, (std::vector<std::string>{"expected client gone: no record of it",
                                               "expected consumer group other: no record of it"}));

  // A gap, a missing end and a short group, each named.
  model bad;
  bad.add(record(1, "p", "", 0, false, 10));
  bad.add(record(1, "p", "", 2, false, 10));
  bad.add(record(0, "c", "g", 0, true, 15));
  std::vector<std::string> found = check_problems(bad, true);
  auto has = [&](const std::string &part) {
    return std::any_of(found.begin(), found.end(),
                       [&](const std::string &l) { return l.find(part) != std::string::npos; });
  };
  EXPECT_TRUE(has("p session p-session: 1 record(s) missing on orders [0]")) << found.size();
  EXPECT_TRUE(has("p session p-session: no session end")) << found.size();
  EXPECT_TRUE(has("orders [0], group g: 5 message(s) short")) << found.size();
  const std::vector<std::string> sessions_only = check_problems(bad, false);
  EXPECT_FALSE(sessions_only.empty()) << "the gap and the missing end";
  EXPECT_FALSE(std::any_of(sessions_only.begin(), sessions_only.end(),
                           [](const std::string &l) { return l.find("short") != std::string::npos; }))
      << "the sessions view judges no balance";
}

// A selected group that consumed nothing of its topic is not a pass: with
// no record of it at all, or with empty records only (it holds the
// partition and reads nothing).
TEST(check, a_group_that_consumed_nothing_fails) {
  for (bool empty_records : {false, true}) {
    model md;
    md.scope.group = "g";
    md.add(record(1, "p", "", 0, true, 300));
    if (empty_records)
      md.add(record(0, "c", "g", 0, true, 0));
    const std::vector<std::string> found = check_problems(md, true);
    EXPECT_EQ(found, std::vector<std::string>{empty_records
                                                  ? "orders [0], group g: 300 message(s) short"
                                                  : "no records of the selection (group g): no consumer "
                                                    "of that group reported, nothing to judge"})
        << empty_records;
  }
}
