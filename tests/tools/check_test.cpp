// What --check judges, and what it asks to see.
#include "tools/reader/check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace reader;

namespace {

// Builds one record of a fixed window. The session id derives from the client, so repeated calls
// for "p" land in one session, "p-session", and their sequences can show a gap. The partition is
// left unset and so reads as 0, hence the "orders [0]" in the expected texts.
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

// A model and a reconciler fed the same records, as the reader feeds them.
struct judged {
  model md;
  reconciler rc;
  static constexpr int64_t NOW = 1700000100000;
  void add(const monitoring::MonitoringMessage &m) {
    if (md.add(m))
      rc.add_new(m, NOW);
  }
  std::vector<std::string> problems(bool audit, const std::vector<std::string> &clients = {},
                                    const std::vector<std::string> &groups = {}) {
    return check_problems(md, audit, clients, groups, NOW, &rc);
  }
};

}  // namespace

TEST(check, judges_the_run_and_asks_for_what_was_expected) {
  judged none;
  EXPECT_EQ(none.problems(true).size(), 1u) << "nothing read: nothing to judge";

  judged ok;
  ok.add(record(1, "p", "", 0, true, 10));
  ok.add(record(0, "c", "g", 0, true, 10));
  EXPECT_EQ(ok.problems(true, {"p", "c"}, {"g"}), std::vector<std::string>{});
  std::vector<std::string> missing = ok.problems(true, {"p", "gone"}, {"g", "other"});
  EXPECT_EQ(missing, (std::vector<std::string>{"expected client gone: no record of it",
                                               "expected consumer group other: no record of it"}));

  // A gap, a missing end and a group behind, each named.
  judged bad;
  bad.add(record(1, "p", "", 0, false, 10));
  bad.add(record(1, "p", "", 2, false, 10));
  bad.add(record(0, "c", "g", 0, true, 15));
  std::vector<std::string> found = bad.problems(true);
  auto has = [&](const std::string &part) {
    return std::any_of(found.begin(), found.end(),
                       [&](const std::string &l) { return l.find(part) != std::string::npos; });
  };
  EXPECT_TRUE(has("p session p-session: 1 record(s) missing on orders [0]")) << found.size();
  EXPECT_TRUE(has("p session p-session: no session end")) << found.size();
  EXPECT_TRUE(has("orders [0], group g: 5 message(s) behind: not yet consumed")) << found.size();
  const std::vector<std::string> sessions_only = bad.problems(false);
  EXPECT_FALSE(sessions_only.empty()) << "the gap and the missing end";
  EXPECT_FALSE(std::any_of(sessions_only.begin(), sessions_only.end(),
                           [](const std::string &l) { return l.find("behind") != std::string::npos; }))
      << "the sessions view judges no balance";
}

// A selected group that consumed nothing of its topic is not a pass: with
// no record of it at all, or with empty records only (it holds the
// partition and reads nothing).
TEST(check, a_group_that_consumed_nothing_fails) {
  for (bool empty_records : {false, true}) {
    judged j;
    j.md.scope.group = "g";
    j.add(record(1, "p", "", 0, true, 300));
    if (empty_records)
      j.add(record(0, "c", "g", 0, true, 0));
    EXPECT_EQ(j.problems(true), std::vector<std::string>{empty_records
                                                             ? "orders [0], group g: 300 message(s) "
                                                               "behind: not yet consumed"
                                                             : "no records of the selection (group g): "
                                                               "no consumer of that group reported, "
                                                               "nothing to judge"})
        << empty_records;
  }
}

// What --check fails on, of the states: a loss, a surplus, what is still
// behind; not an aborted transaction, a killed producer's last pass, or
// what came before the group.
TEST(check, fails_on_loss_surplus_and_behind_only) {
  struct expect {
    finding::kind_t kind;
    bool fails;
    const char *words;
  };
  const expect cases[] = {
      {finding::skipped, true, "4 message(s) skipped: the group moved past them without consuming them"},
      {finding::surplus, true, "4 message(s) more than produced"},
      {finding::behind, true, "4 message(s) behind: not yet consumed"},
      {finding::unreported, false, "4 message(s) consumed that a producer session without its end "
                                   "marker never reported (not a surplus)"},
      {finding::aborted, false, "4 message(s) of aborted transactions, never to be consumed"},
      {finding::before_group, false, "4 message(s) produced before the group first read the partition"},
      {finding::no_group, true, "orders [2]: 4 message(s) produced, read by no consumer group"},
  };
  for (const expect &e : cases) {
    const finding f{e.kind, {"orders", 2}, "g", 4};
    EXPECT_EQ(f.fails(), e.fails) << finding_kind(f);
    EXPECT_NE(finding_text(f).find(e.words), std::string::npos) << finding_text(f);
  }
}
