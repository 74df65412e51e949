// Produced against consumed per window over the look-back: the state of
// each message (behind, skipped, aborted, unreported, before the group,
// surplus), and the same answers however the records were read.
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
  // The window's least offset (-1: the record carries no offsets); its
  // messages are at off, off + 1, ... off + count - 1.
  int64_t off = -1;
  bool end = false;  // the session's end marker
};

struct flags {
  bool transactional = false, read_committed = false;
};

// Records as clients publish them: one per window and partition, a pass
// one window after the window, sequences per session and partition.
std::vector<monitoring::MonitoringMessage> records(const std::vector<rec> &rs, int64_t ts_offset = W,
                                                   flags fl = {}) {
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
    m.set_session_end(r.end);
    if (r.off >= 0 && r.count > 0) {
      m.set_offset_first(r.off);
      m.set_offset_last(r.off + r.count - 1);
    }
    if (r.producer)
      m.set_transactional(fl.transactional);
    else
      m.set_read_committed(fl.read_committed);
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

// Producer windows 0..n-1 of 10 messages each, at offsets 10 w on (-1: no
// offsets), and consumer windows of group g as listed.
std::vector<rec> run(int n, std::vector<rec> consumed, bool offsets = false) {
  std::vector<rec> v;
  for (int w = 0; w < n; w++)
    v.push_back({true, "", w, 10, 0, offsets ? 10 * w : -1});
  v.insert(v.end(), consumed.begin(), consumed.end());
  return v;
}
std::vector<rec> consumed(std::vector<int> windows, bool offsets = false) {
  std::vector<rec> v;
  for (int w : windows)
    v.push_back({false, "g", w, 10, 0, offsets ? 10 * w : -1});
  return v;
}

// One table of exchanges, each judged at a time after its last window:
// every message produced is in one state, by offsets where the records
// carry them, by windows and the grace period where not.
TEST(reconcile, each_message_in_one_state) {
  struct expect {
    const char *name;
    std::vector<rec> recs;
    int64_t now_window;  // judged at T0 + now_window * W, grace 5 windows
    int64_t produced, consumed, behind, skipped, aborted, unreported, before_group, surplus, lag_windows;
    const char *state, *judged;
    flags fl = {};
  };
  std::vector<rec> killed = run(2, consumed({0, 1}));
  killed.push_back({false, "g", 2, 7});  // the window its last pass would have reported
  // The same consumed beyond produced while its producer is live (its
  // empty records up to now): a group that read again, not unreported.
  std::vector<rec> live = run(2, consumed({0, 1}));
  live.push_back({false, "g", 1, 7});
  live.push_back({true, "", 11, 0});
  std::vector<rec> ended = run(1, consumed({0}));
  ended[0].end = true;
  ended.push_back({false, "g", 0, 3});
  std::vector<rec> empty_only = run(6, {});
  empty_only.erase(empty_only.begin());  // produced from window 1 on
  for (int w = 0; w < 6; w++)
    empty_only.push_back({false, "g", w, 0});
  std::vector<rec> mid_window = run(6, consumed({3, 4, 5}, true), true);
  mid_window.push_back({false, "g", 2, 5, 0, 25});  // began at offset 25
  std::vector<rec> mixed = run(3, consumed({0, 1, 2}), true);
  mixed[3].count = 4;  // window 0, passed
  const std::vector<expect> cases = {
      {"balanced", run(2, consumed({0, 1})), 12, 20, 20, 0, 0, 0, 0, 0, 0, 0, "ok", "windows"},
      {"balanced, offsets", run(2, consumed({0, 1}, true), true), 12, 20, 20, 0, 0, 0, 0, 0, 0, 0, "ok",
       "offsets"},
      // Stopped after window 3, everything still to read: lag, never a
      // loss, however long it lasts.
      {"paused halfway", run(10, consumed({0, 1, 2, 3})), 12, 100, 40, 60, 0, 0, 0, 0, 0, 8, "behind",
       "windows"},
      {"paused halfway, offsets", run(10, consumed({0, 1, 2, 3}, true), true), 12, 100, 40, 60, 0, 0, 0,
       0, 0, 8, "behind", "offsets"},
      // Window 1 passed by the group without it: lost to the group, once
      // older than the grace period.
      {"skipped by a seek", run(4, consumed({0, 2, 3})), 12, 40, 30, 0, 10, 0, 0, 0, 0, 0, "skipped",
       "windows"},
      {"skipped by a seek, offsets", run(4, consumed({0, 2, 3}, true), true), 12, 40, 30, 0, 10, 0, 0, 0,
       0, 0, "skipped", "offsets"},
      // Within the grace period a passed window is behind, not skipped,
      // and no lag: the group is past it.
      {"passed, within the grace period", run(12, consumed({0, 1, 2, 3, 4, 5, 6, 7, 8, 10, 11}, true), true),
       13, 120, 110, 10, 0, 0, 0, 0, 0, 0, "ok", "offsets"},
      // Window 2's transaction aborted, the group reads committed only.
      {"aborted", run(6, consumed({0, 1, 3, 4, 5}, true), true), 12, 60, 50, 0, 0, 10, 0, 0, 0, 0,
       "aborted", "offsets", {true, true}},
      {"aborted, read uncommitted: skipped", run(6, consumed({0, 1, 3, 4, 5}, true), true), 12, 60, 50, 0,
       10, 0, 0, 0, 0, 0, "skipped", "offsets", {true, false}},
      // A group started at the end of the partition, 40 messages in.
      {"began late", run(10, consumed({4, 5, 6, 7, 8, 9})), 12, 100, 60, 0, 0, 0, 0, 40, 0, 0,
       "before_group", "windows"},
      {"began late, in a window", mid_window, 12, 60, 35, 0, 0, 0, 0, 25, 0, 0, "before_group", "offsets"},
      // Consumed what its producer, killed, never reported.
      {"producer killed", killed, 12, 20, 27, 0, 0, 0, 7, 0, 0, 0, "unreported", "windows"},
      {"read again, its producer live", live, 12, 20, 27, 0, 0, 0, 0, 0, 7, 0, "surplus", "windows"},
      {"redelivered", ended, 12, 10, 13, 0, 0, 0, 0, 0, 3, 0, "surplus", "windows"},
      // A group with only empty records consumed none of what came after
      // its first one: behind, not all well.
      {"only empty records", empty_only, 12, 50, 0, 50, 0, 0, 0, 0, 0, 11, "behind", "windows"},
      // Within the grace period a short window is behind.
      {"young and short", {{true, "", 10, 10}, {false, "g", 10, 4}}, 14, 10, 4, 6, 0, 0, 0, 0, 0, 4,
       "behind", "windows"},
      // Stuck after window 0, while another group consumed a newer window
      // nobody reported producing: still behind from window 1.
      {"stuck beside another group",
       {{true, "", 0, 10}, {true, "", 1, 10}, {false, "g", 0, 10}, {false, "other", 2, 5}}, 5, 20, 10,
       10, 0, 0, 0, 0, 0, 4, "behind", "windows"},
      // Offsets on the producer's side only.
      {"the group without offsets", mixed, 12, 30, 24, 0, 6, 0, 0, 0, 0, 0, "skipped", "windows"},
  };
  for (const expect &e : cases) {
    reconciler rc;
    rc.look_back_ms = 3600000;
    rc.grace_ms = 5 * W;
    const int64_t now = T0 + e.now_window * W;
    for (const auto &m : records(e.recs, W, e.fl))
      rc.add(m, now);
    auto rows = rc.rows(now);
    const recon_row *r = row(rows, "g");
    ASSERT_NE(r, nullptr) << e.name;
    const recon_figures &f = r->all;
    EXPECT_EQ(f.produced, e.produced) << e.name;
    EXPECT_EQ(f.consumed, e.consumed) << e.name;
    EXPECT_EQ(f.behind, e.behind) << e.name;
    EXPECT_EQ(f.skipped, e.skipped) << e.name;
    EXPECT_EQ(f.aborted, e.aborted) << e.name;
    EXPECT_EQ(f.unreported, e.unreported) << e.name;
    EXPECT_EQ(f.before_group, e.before_group) << e.name;
    EXPECT_EQ(f.surplus, e.surplus) << e.name;
    EXPECT_EQ(f.lag_ms, e.lag_windows * W) << e.name;
    EXPECT_STREQ(f.state, e.state) << e.name;
    EXPECT_STREQ(f.judged, e.judged) << e.name;
    EXPECT_EQ(f.reason[0] == '\0', std::string(e.judged) == "offsets") << e.name;
    // Every message in one state: what was produced (and consumed beyond
    // it) is what was consumed and what was not, by state.
    EXPECT_EQ(f.produced + f.unreported + f.surplus,
              f.consumed + f.behind + f.skipped + f.aborted + f.before_group)
        << e.name;
    EXPECT_STREQ(r->partitions.at(0).state, e.state) << e.name;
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
  EXPECT_EQ(rows[0].all.skipped, 0);
  EXPECT_EQ(rows[0].all.behind, 0);
  EXPECT_EQ(rows[0].all.surplus, 0);
  EXPECT_EQ(rows[0].all.lag_ms, 0);
  EXPECT_STREQ(rows[0].all.state, "ok");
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
  EXPECT_EQ(g->all.behind, 0);
  EXPECT_EQ(g->all.skipped, 20);
  EXPECT_STREQ(g->all.judged, "windows");
  EXPECT_EQ(g->all.lag_ms, 18 * W);  // the pass that reported window 1, at window 2
  EXPECT_EQ(h->all.behind, 0);
  EXPECT_EQ(h->all.skipped, 0);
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
  EXPECT_EQ(rows[0].partitions.at(1).behind, 10 * 6);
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
  // Neither group consumed window 95, the only one produced: g has not
  // reached it, 5 s behind; h began after it (its first window is 99).
  EXPECT_EQ(j[0]["lag_seconds"], 5.0);
  EXPECT_EQ(j[0]["lag_ms"], 5000);
  EXPECT_EQ(j[0]["state"], "behind");
  EXPECT_EQ(j[0]["partitions"][0]["produced"], 1);
  EXPECT_EQ(j[1]["lag_seconds"], 0.0);
  EXPECT_EQ(j[1]["before_group"], 1);
  EXPECT_EQ(j[1]["state"], "before_group");
  EXPECT_EQ(j[1]["judged"], "windows");
  EXPECT_TRUE(j[1]["reason"].is_string());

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
