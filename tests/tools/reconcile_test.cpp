// Produced against consumed per window over the look-back: what is behind,
// missing or surplus, and the same answers however the records were read.
#include "tools/reader/reconcile.h"
#include "tools/reader/render.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

using namespace reader;

namespace {

constexpr int64_t T0 = 1797000000000;  // 2026
constexpr int64_t W = 1000;            // window length

struct rec {
  bool producer;
  std::string group;
  int64_t window;  // index from T0
  int64_t count;
  int32_t partition = 0;
};

// Records as clients publish them: one per window and partition, a pass
// one window after the window, sequences per session and partition.
std::vector<monitoring::MonitoringMessage> records(const std::vector<rec> &rs, int64_t ts_offset = W) {
  std::vector<monitoring::MonitoringMessage> out;
  std::map<std::pair<std::string, int32_t>, int64_t> seq;
  for (const rec &r : rs) {
    monitoring::MonitoringMessage m;
    m.set_client_type(r.producer ? 1 : 0);
    m.set_client_id(r.producer ? "p" : "c-" + r.group);
    m.set_group_id(r.producer ? "" : r.group);
    m.set_session_id(r.producer ? "s-p" : "s-" + r.group);
    m.set_topic("t");
    m.set_partition(r.partition);
    m.set_window(T0 + r.window * W);
    m.set_timestamp(T0 + r.window * W + ts_offset);
    m.set_count(r.count);
    m.set_size(r.count);
    m.set_publish_interval_ms(W);
    m.set_sequence(seq[{m.session_id(), r.partition}]++);
    out.push_back(m);
  }
  return out;
}

const recon_row *row(const std::vector<recon_row> &rows, const std::string &group) {
  for (const recon_row &r : rows)
    if (r.group == group)
      return &r;
  return nullptr;
}

}  // namespace

// One table of exchanges, each judged at a time after its last window.
TEST(reconcile, behind_missing_surplus_and_lag_per_group) {
  struct expect {
    const char *name;
    std::vector<rec> recs;
    int64_t now_window;  // judged at T0 + now_window * W
    int64_t grace_windows;
    int64_t produced, consumed, not_yet, missing, surplus, lag_windows;
    const char *status;
  };
  std::vector<expect> cases = {
      {"balanced", {{true, "", 0, 10}, {true, "", 1, 10}, {false, "g", 0, 10}, {false, "g", 1, 10}},
       12, 5, 20, 20, 0, 0, 0, 0, "ok"},
      // Consumed windows 0..3 of 10, then nothing: behind from window 4,
      // missing once older than the grace period.
      {"stuck halfway",
       [] {
         std::vector<rec> v;
         for (int w = 0; w < 10; w++)
           v.push_back({true, "", w, 10});
         for (int w = 0; w < 4; w++)
           v.push_back({false, "g", w, 10});
         return v;
       }(),
       12, 5, 100, 40, 60, 30, 0, 8, "missing"},
      // One message of an old window lost, the newer ones consumed in
      // full: missing, not behind.
      {"lost in an old window",
       {{true, "", 0, 10}, {true, "", 1, 10}, {true, "", 2, 10}, {false, "g", 0, 9}, {false, "g", 1, 10},
        {false, "g", 2, 10}},
       12, 5, 30, 29, 1, 1, 0, 0, "missing"},
      // Within the grace period a short window is behind, not missing.
      {"young and short", {{true, "", 10, 10}, {false, "g", 10, 4}}, 14, 5, 10, 4, 6, 0, 0, 4, "behind"},
      {"redelivered", {{true, "", 0, 10}, {false, "g", 0, 10}, {false, "g", 0, 3}}, 12, 5, 10, 13, 0, 0,
       3, 0, "surplus"},
      // A group with only empty records is there, short by all.
      {"only empty records", {{true, "", 0, 10}, {false, "g", 0, 0}}, 12, 5, 10, 0, 10, 10, 0, 12,
       "missing"},
      // Stuck after window 0, while another group consumed a newer window
      // nobody reported producing: still behind from window 1.
      {"stuck beside another group",
       {{true, "", 0, 10}, {true, "", 1, 10}, {false, "g", 0, 10}, {false, "other", 2, 5}}, 5, 5, 20,
       10, 10, 0, 0, 4, "behind"},
  };
  for (const expect &e : cases) {
    reconciler rc;
    rc.look_back_ms = 3600000;
    rc.grace_ms = e.grace_windows * W;
    const int64_t now = T0 + e.now_window * W;
    for (const auto &m : records(e.recs))
      rc.add(m, now);
    auto rows = rc.rows(now);
    const recon_row *r = row(rows, "g");
    ASSERT_NE(r, nullptr) << e.name;
    EXPECT_EQ(r->all.produced, e.produced) << e.name;
    EXPECT_EQ(r->all.consumed, e.consumed) << e.name;
    EXPECT_EQ(r->all.not_yet_consumed, e.not_yet) << e.name;
    EXPECT_EQ(r->all.missing, e.missing) << e.name;
    EXPECT_EQ(r->all.surplus, e.surplus) << e.name;
    EXPECT_EQ(r->all.lag_ms, e.lag_windows * W) << e.name;
    EXPECT_STREQ(r->status, e.status) << e.name;
  }
}

// Clients with other publish intervals have windows of other lengths: a
// producer's 1 s windows and a consumer's 5 s windows are compared over
// 5 s, whole windows of both.
TEST(reconcile, clients_with_other_intervals) {
  reconciler rc;
  rc.grace_ms = 5 * W;
  const int64_t now = T0 + 100 * W;
  std::vector<rec> rs;
  for (int w = 0; w < 60; w++)
    rs.push_back({true, "", w, 10});
  for (int w = 0; w < 60; w += 5)
    rs.push_back({false, "g", w, 50});
  auto ms = records(rs);
  for (auto &m : ms)
    if (m.client_type() == 0)
      m.set_publish_interval_ms(5 * W);
  for (const auto &m : ms)
    rc.add(m, now);
  auto rows = rc.rows(now);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].all.produced, 600);
  EXPECT_EQ(rows[0].all.consumed, 600);
  EXPECT_EQ(rows[0].all.missing, 0);
  EXPECT_EQ(rows[0].all.surplus, 0);
  EXPECT_EQ(rows[0].all.lag_ms, 0);
  EXPECT_STREQ(rows[0].status, "ok");
}

// Broker-stamped producer windows (librdkafka's mock cluster stamps 1234):
// produced and consumed sit in different windows, so partitions are
// reconciled by sums, passes standing in for windows.
TEST(reconcile, broker_stamped_partitions_by_sums) {
  reconciler rc;
  rc.grace_ms = 5 * W;
  const int64_t now = T0 + 20 * W;
  std::vector<monitoring::MonitoringMessage> ms = records(
      {{true, "", 0, 10}, {true, "", 1, 10}, {true, "", 2, 10}, {false, "g", 0, 10}, {false, "h", 0, 10},
       {false, "h", 1, 10}, {false, "h", 2, 10}});
  for (auto &m : ms)
    if (m.client_type() == 1)
      m.set_window(1200);
  for (const auto &m : ms)
    rc.add(m, now);
  auto rows = rc.rows(now);
  const recon_row *g = row(rows, "g"), *h = row(rows, "h");
  ASSERT_TRUE(g && h);
  EXPECT_EQ(g->all.not_yet_consumed, 20);
  EXPECT_EQ(g->all.missing, 20);
  EXPECT_EQ(g->all.lag_ms, 18 * W);  // the pass that reported window 1, at window 2
  EXPECT_EQ(h->all.not_yet_consumed, 0);
  EXPECT_EQ(h->all.missing, 0);
  EXPECT_EQ(h->all.surplus, 0);
  EXPECT_EQ(h->all.lag_ms, 0);
}

// A reader that starts late and reads the look-back, or reads records
// twice, in another order, comes to the answers of one that read them all
// once; windows before the look-back, partly seen, are left out.
TEST(reconcile, same_answers_however_the_records_come) {
  std::vector<rec> rs;
  for (int w = 0; w < 30; w++)
    for (int32_t part = 0; part < 3; part++) {
      rs.push_back({true, "", w, 5 + part, part});
      if (w < 20 || part != 1)
        rs.push_back({false, "g", w, 5 + part, part});
    }
  const auto ms = records(rs);
  const int64_t now = T0 + 40 * W;
  reconciler once;
  once.look_back_ms = 35 * W;  // from window 5
  once.grace_ms = 5 * W;
  for (const auto &m : ms)
    once.add(m, now);

  reconciler twice = once;
  twice.clear();
  auto shuffled = ms;
  shuffled.insert(shuffled.end(), ms.begin(), ms.end());
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
  for (const auto &m : shuffled)
    twice.add(m, now);
  EXPECT_EQ(reconciled_json(once, now), reconciled_json(twice, now));

  auto rows = once.rows(now);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].all.produced, 25 * (5 + 6 + 7));  // windows 5..29
  EXPECT_EQ(rows[0].partitions.at(1).not_yet_consumed, 10 * 6);
  EXPECT_EQ(rows[0].partitions.at(1).lag_ms, 20 * W);
  EXPECT_EQ(rows[0].partitions.at(0).lag_ms, 0);
  EXPECT_EQ(rows[0].all.lag_ms, 20 * W);

  // As time goes on, windows older than the look-back are forgotten.
  const int64_t later = now + 20 * W;
  once.forget(later);
  EXPECT_EQ(once.rows(later)[0].all.produced, 5 * (5 + 6 + 7));  // windows 25..29
}

// The caller's hints find a topic-partition's entry without a lookup; a
// hint kept across a clear or a forget that erased its entry is not used.
TEST(reconcile, hints_give_the_answers_of_lookups) {
  std::vector<rec> rs;
  for (int w = 0; w < 30; w++)
    for (int32_t part = 0; part < 3; part++) {
      rs.push_back({true, "", w, 1 + part, part});
      rs.push_back({false, w < 10 ? "old" : "g", w, 1 + part, part});
    }
  // A partition that falls silent past the look-back, and comes back.
  for (int w : {0, 1, 2, 25, 26})
    rs.push_back({true, "", w, 100, 3});
  std::stable_sort(rs.begin(), rs.end(), [](const rec &a, const rec &b) { return a.window < b.window; });
  const auto ms = records(rs);
  reconciler hinted, plain;
  for (reconciler *r : {&hinted, &plain}) {
    r->look_back_ms = 12 * W;
    r->grace_ms = 2 * W;
  }
  std::map<std::pair<std::string, int32_t>, cached_ptr> hints;
  for (int round = 0; round < 2; round++) {
    for (size_t i = 0; i < ms.size(); i++) {
      const auto &m = ms[i];
      // The clock moves on with the records: the old group's entries and
      // windows go.
      const int64_t now = m.timestamp() + W;
      if (i % 7 == 0) {
        hinted.forget(now);
        plain.forget(now);
      }
      hinted.add_new(m, now, &hints[{m.session_id(), m.partition()}]);
      plain.add_new(m, now);
    }
    const int64_t end = T0 + 32 * W;
    EXPECT_EQ(reconciled_json(hinted, end), reconciled_json(plain, end)) << round;
    EXPECT_FALSE(plain.rows(end).empty());
    hinted.clear();
    plain.clear();
  }
}

// A fleet's groups come and go: the groups forgotten give their numbers
// back, and the figures of the groups still heard of stay theirs.
TEST(reconcile, groups_that_come_and_go) {
  std::vector<rec> rs;
  for (int w = 0; w < 300; w++) {
    rs.push_back({true, "", w, 10});
    // Group k consumes windows k and k + 1, part of it a window late.
    rs.push_back({false, "g" + std::to_string(w), w, 6});
    if (w > 0)
      rs.push_back({false, "g" + std::to_string(w - 1), w, 4});
  }
  const auto ms = records(rs);
  reconciler rolling;
  rolling.look_back_ms = 10 * W;
  rolling.grace_ms = 3 * W;
  // After every window, the same answers as a reconciler given only what
  // is still in the look-back.
  for (size_t i = 0; i < ms.size(); i++) {
    rolling.forget(ms[i].timestamp());
    rolling.add(ms[i], ms[i].timestamp());
    if (i + 1 < ms.size() && ms[i + 1].window() == ms[i].window())
      continue;
    const int64_t now = ms[i].timestamp();
    reconciler fresh = rolling;
    fresh.clear();
    for (size_t j = 0; j <= i; j++)
      fresh.add(ms[j], now);
    ASSERT_EQ(reconciled_json(rolling, now), reconciled_json(fresh, now)) << "window " << ms[i].window();
  }
  const int64_t end = T0 + 300 * W;
  const auto rows = rolling.rows(end);
  const recon_row *g = row(rows, "g295");
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->all.consumed, 10);
  EXPECT_EQ(row(rows, "g280"), nullptr) << "forgotten past the look-back";
}

// Clients by the state of their newest session, and the figures as JSON.
TEST(reconcile, clients_by_state_and_the_json) {
  reconciler rc;
  model md;
  const int64_t now = T0 + 100 * W;
  auto ms = records({{true, "", 95, 1}, {false, "g", 80, 1}, {false, "h", 99, 1}});
  ms[1].set_session_end(true);  // c-g ended; c-h live; p silent (5 intervals quiet)
  monitoring::MonitoringMessage older = ms[2];
  older.set_session_id("an older session");
  older.set_session_end(true);
  older.set_timestamp(T0 + 50 * W);  // c-h's older session ended: the newest counts
  for (const auto &m : {ms[0], ms[1], ms[2], older})
    if (md.add(m))
      rc.add_new(m, now);
  std::map<std::string, session_state> got;
  for (const auto &[client, st] : md.client_states(now))
    got[client] = st.first;
  EXPECT_EQ(got, (std::map<std::string, session_state>{
                     {"c-g", session_state::ended}, {"c-h", session_state::live}, {"p", session_state::silent}}));
  nlohmann::json j = nlohmann::json::parse(reconciled_json(rc, now));
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j[0]["group"], "g");
  // Neither group consumed window 95, the only one produced: each is 5 s
  // behind, whatever else it consumed.
  EXPECT_EQ(j[0]["lag_seconds"], 5.0);
  EXPECT_EQ(j[0]["partitions"][0]["produced"], 1);
  EXPECT_EQ(j[1]["lag_seconds"], 5.0);
  EXPECT_EQ(j[1]["status"], "ok") << "h consumed as many as were produced";

  // Written by hand: what the JSON library writes, byte for byte (a lag
  // in fractions of a second, a name that needs escapes, partitions).
  reconciler odd;
  const int64_t later = T0 + 12 * W + 250;
  for (const auto &m : records({{true, "", 10, 3, 0}, {true, "", 10, 4, 1}, {false, "q\"\\\x01", 10, 2, 1}}))
    odd.add(m, later);
  const std::string doc = reconciled_json(odd, later);
  EXPECT_EQ(nlohmann::ordered_json::parse(doc).dump(), doc);
  EXPECT_NE(doc.find("\"lag_seconds\":2.25,"), std::string::npos) << doc;
}
