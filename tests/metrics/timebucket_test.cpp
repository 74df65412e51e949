#include "metrics/timebucket.h"
#include "platform/platform.h"
#include "tailq_check.h"

#include <gtest/gtest.h>

namespace {

struct table : ::testing::Test {
  timebuckets tbs;
  void init(int64_t window_ms) { timebuckets_init(&tbs, 31, window_ms); }
  void TearDown() override { timebuckets_destroy(&tbs); }

  int slot_of(const timebucket *tb) {
    for (int i = 0; i < tbs.slot_cnt; i++)
      for (timebucket *e : tailq_checked<&timebucket::chain_link>(tbs.slots[i]))
        if (e == tb)
          return i;
    return -1;
  }
  std::vector<timebucket *> list() { return tailq_checked<&timebucket::list_link>(tbs.list); }
  std::vector<timebucket *> chain(int slot) {
    return tailq_checked<&timebucket::chain_link>(tbs.slots[slot]);
  }
};

}  // namespace

TEST_F(table, init_state) {
  init(15000);
  EXPECT_EQ(tbs.slot_cnt, 31);
  EXPECT_EQ(tbs.window_ms, 15000);
  EXPECT_EQ(tbs.seq, 0);
  EXPECT_EQ(tbs.ring_idx, 0);
  EXPECT_EQ(tbs.ring_size, 10);
  for (int64_t v : tbs.window_ring)
    EXPECT_EQ(v, -1);
  EXPECT_TRUE(list().empty());
  for (int i = 0; i < 31; i++)
    EXPECT_TRUE(chain(i).empty());
}

TEST_F(table, timestamp_to_window_and_slot) {
  struct {
    int64_t window_ms, ts, window;
    int slot;
  } cases[] = {
      {15000, 30000, 30000, 2},    // a whole multiple starts its own window
      {15000, 29999, 15000, 1},    // one millisecond less: the previous one
      {15000, 15000 * 31, 15000 * 31, 0},
      {15000, 1700000012345, 1700000010000, static_cast<int>((1700000012345 / 15000) % 31)},
      {1, 5, 5, 5},                // window length 1: every millisecond its own
      {1, 6, 6, 6},
      {1, 37, 37, 6},
      {86400000, 86399999, 0, 0},
  };
  for (const auto &c : cases) {
    init(c.window_ms);
    timebucket *tb = timebucket_get(&tbs, c.ts);
    ASSERT_NE(tb, nullptr);
    EXPECT_EQ(tb->window, c.window) << c.window_ms << " " << c.ts;
    MonitoringMessage rec;
    timebucket_record(tb, &rec);
    EXPECT_EQ(rec.window, c.window) << c.window_ms << " " << c.ts;
    EXPECT_EQ(rec.record_kind, 0u);
    EXPECT_EQ(rec.latency_min, 2147483647);
    EXPECT_EQ(rec.count, 0);
    EXPECT_EQ(slot_of(tb), c.slot) << c.window_ms << " " << c.ts;
    EXPECT_EQ(timebucket_get(&tbs, c.window), tb) << "same window, same bucket";
    EXPECT_EQ(list().size(), 1u);
    timebuckets_destroy(&tbs);
  }
  init(1);  // for TearDown
}

TEST_F(table, windows_31_apart_share_a_slot_later_first) {
  const int64_t W = 1700000010000, apart = 31 * 15000;
  for (bool earlier_first : {true, false}) {
    init(15000);
    timebucket *a = timebucket_get(&tbs, earlier_first ? W : W + apart);
    timebucket *b = timebucket_get(&tbs, earlier_first ? W + apart : W);
    timebucket *later = earlier_first ? b : a, *earlier = earlier_first ? a : b;
    ASSERT_NE(a, b);
    int s = slot_of(later);
    EXPECT_EQ(slot_of(earlier), s);
    EXPECT_EQ(chain(s), (std::vector<timebucket *>{later, earlier})) << earlier_first;
    EXPECT_EQ(list(), (std::vector<timebucket *>{a, b})) << "creation order";
    EXPECT_EQ(timebucket_get(&tbs, W + apart + 14999), later);
    // Further windows of the slot: the latest goes first, one in the middle
    // of the chain between its neighbours.
    timebucket *latest = timebucket_get(&tbs, W + 3 * apart);
    timebucket *middle = timebucket_get(&tbs, W + 2 * apart);
    EXPECT_EQ(chain(s), (std::vector<timebucket *>{latest, middle, later, earlier}));
    timebuckets_destroy(&tbs);
  }
  init(1);
}

TEST_F(table, list_keeps_creation_order_whatever_the_windows) {
  init(15000);
  const int64_t W = 1700000010000;
  timebucket *w = timebucket_get(&tbs, W);
  timebucket *earlier = timebucket_get(&tbs, W - 15000);
  timebucket *later = timebucket_get(&tbs, W + 15000);
  EXPECT_EQ(timebucket_get(&tbs, W - 1), earlier);
  EXPECT_EQ(list(), (std::vector<timebucket *>{w, earlier, later}));
}

TEST_F(table, clear_keeps_seq_and_empties_ring) {
  init(15000);
  const int64_t W = 1700000010000;
  timebucket *a = timebucket_get(&tbs, W);
  timebucket *b = timebucket_get(&tbs, W + 15000);
  tbs.seq = 7;
  tbs.window_ring[0] = W;
  tbs.window_ring[1] = W + 15000;
  tbs.ring_idx = 2;
  // An owner that released the buckets itself clears the table without
  // them (the publishing pass takes a table, it does not clear it).
  timebucket_destroy(a);
  timebucket_destroy(b);
  timebuckets_clear(&tbs, false);
  EXPECT_EQ(tbs.seq, 7);
  EXPECT_EQ(tbs.ring_idx, 0);
  EXPECT_EQ(tbs.ring_size, 10);
  for (int64_t v : tbs.window_ring)
    EXPECT_EQ(v, -1);
  EXPECT_TRUE(list().empty());
  for (int i = 0; i < 31; i++)
    EXPECT_TRUE(chain(i).empty());
  timebucket *fresh = timebucket_get(&tbs, W);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(fresh->counts.count, 0);
  EXPECT_EQ(list(), std::vector<timebucket *>{fresh});

  // Clearing with free_buckets releases them (ASan reports a leak otherwise).
  timebucket_get(&tbs, W + 31 * 15000);
  timebuckets_clear(&tbs, true);
  EXPECT_TRUE(list().empty());
}

TEST_F(table, allocation_failure_leaves_table_intact) {
  init(15000);
  timebucket *a = timebucket_get(&tbs, 15000);
  ic_alloc_fail_after(0);
  timebucket *b = timebucket_get(&tbs, 30000);
  ic_alloc_fail_reset();
  EXPECT_EQ(b, nullptr);
  EXPECT_EQ(list(), std::vector<timebucket *>{a});
  EXPECT_NE(timebucket_get(&tbs, 30000), nullptr) << "the next message tries again";

  timebuckets_destroy(&tbs);
  ic_alloc_fail_after(0);
  timebuckets_init(&tbs, 31, 15000);
  ic_alloc_fail_reset();
  EXPECT_EQ(timebucket_get(&tbs, 15000), nullptr) << "no slots: nothing is recorded";
  timebuckets_clear(&tbs, true);
}

TEST_F(table, many_windows_are_found_once_each_with_or_without_the_lookup) {
  // Windows over years in a scrambled order, as a consumer of history meets
  // them; then again, each must come back as the bucket it got first. The
  // second round makes the lookup's growth fail once it has 1024 slots:
  // the table goes on without it and still finds every window once.
  for (bool fail : {false, true}) {
    init(15000);
    std::vector<int64_t> ts;
    for (int64_t i = 0; i < 5000; i++)
      ts.push_back(1300000000000 + (i * 7919 % 5000) * 15000 * 211 + i % 7);
    std::vector<timebucket *> got;
    bool failed = false;
    for (size_t i = 0; i < ts.size(); i++) {
      const timebucket_lookup &lk = tbs.lookup;
      bool now = fail && !failed && lk.cap >= 1024 && (lk.used + 1) * 4 > lk.cap * 3;
      if (now)
        ic_alloc_fail_after(1);  // the bucket, not the lookup's growth
      timebucket *tb = timebucket_get(&tbs, ts[i]);
      if (now) {
        ic_alloc_fail_reset();
        EXPECT_EQ(tbs.lookup.slots, nullptr) << "the lookup gave up";
        failed = true;
      }
      ASSERT_NE(tb, nullptr);
      got.push_back(tb);
    }
    for (size_t i = 0; i < ts.size(); i++)
      ASSERT_EQ(timebucket_get(&tbs, ts[i]), got[i]) << fail << " " << i;
    EXPECT_EQ(list(), got) << "creation order";
    EXPECT_EQ(tbs.count, ts.size());
    EXPECT_EQ(failed, fail);
    EXPECT_EQ(tbs.lookup.slots != nullptr, !fail);
    timebuckets_destroy(&tbs);
  }
  init(15000);
}
