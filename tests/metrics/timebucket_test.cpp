#include "metrics/timebucket.h"
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <vector>

namespace {

struct table : ::testing::Test {
  timebuckets tbs;
  timebucket_logs logs{1 << 20, 0, 0, nullptr, nullptr};
  void init(int64_t window_ms) { timebuckets_init(&tbs, window_ms); }
  void TearDown() override { timebuckets_destroy(&tbs); }

  // One message of ts with the given latency, as recording adds it.
  bool add(int64_t ts, int64_t latency = 1) {
    timebucket *tb = timebucket_get(&tbs, ts, &logs);
    if (!tb)
      return false;
    window_counts one{1, 10, latency, latency, latency};
    window_counts_add(&tb->counts, one);
    lathist_add(&tb->hist, latency);
    return true;
  }

  struct got {
    int64_t window;
    window_counts counts;
    uint64_t hist_total;
  };
  // What a pass takes: the windows in the order the batch gives them.
  std::vector<got> take() {
    timebucket_batch b;
    timebuckets_take(&tbs, &b);
    timebucket_batch_fold(&b);
    std::vector<got> out;
    while (timebucket *tb = timebucket_batches_next(&b, 1)) {
      uint64_t total = 0;
      for (uint32_t k = 0; k < tb->hist.n; k++)
        total += tb->hist.counts[k];
      out.push_back({tb->window, tb->counts, total});
    }
    timebucket_batch_release(&b);
    return out;
  }
};

}  // namespace

TEST_F(table, init_state) {
  init(15000);
  EXPECT_EQ(tbs.window_ms, 15000);
  EXPECT_EQ(tbs.seq, 0);
  EXPECT_EQ(tbs.ring_idx, 0);
  EXPECT_EQ(tbs.ring_size, 10);
  for (int64_t v : tbs.window_ring)
    EXPECT_EQ(v, -1);
  EXPECT_TRUE(take().empty());
}

TEST_F(table, timestamp_to_window) {
  struct {
    int64_t window_ms, ts, window;
  } cases[] = {
      {15000, 30000, 30000},  // a whole multiple starts its own window
      {15000, 29999, 15000},  // one millisecond less: the previous one
      {15000, 1700000012345, 1700000010000},
      {1, 5, 5},  // window length 1: every millisecond its own
      {86400000, 86399999, 0},
      {1000, INT64_MAX, INT64_MAX - INT64_MAX % 1000},
  };
  for (const auto &c : cases) {
    init(c.window_ms);
    timebucket *tb = timebucket_get(&tbs, c.ts, &logs);
    ASSERT_NE(tb, nullptr);
    EXPECT_EQ(tb->window, c.window) << c.window_ms << " " << c.ts;
    EXPECT_EQ(timebucket_get(&tbs, c.window, &logs), tb) << "same window, same slot";
    MonitoringMessage rec;
    timebucket_record(tb, &rec);
    EXPECT_EQ(rec.window, c.window) << c.window_ms << " " << c.ts;
    EXPECT_EQ(rec.record_kind, 0u);
    EXPECT_EQ(rec.latency_min, 2147483647) << "a window without messages";
    EXPECT_EQ(rec.count, 0);
    timebuckets_destroy(&tbs);
  }
  init(1);  // for TearDown
}

// Windows in every shape a table meets (a few in a row, back and forth
// among more than it keeps open, history over years, each window in turn)
// come out of a take as the window rules say: each once, in window order,
// with every message's counts and histogram, whatever went on the log and
// however often it folded; and the room drawn comes back.
TEST_F(table, every_shape_takes_the_windows_of_its_messages) {
  struct {
    const char *name;
    int windows;
    int64_t stride;  // windows apart
    bool in_turn;    // each window in turn, else at random
    int64_t room;
  } cases[] = {
      {"few", 3, 1, false, 1 << 20},
      {"open_plus_one", 5, 1, true, 1 << 20},
      {"back_and_forth", 12, 1, false, 1 << 20},
      {"back_and_forth_no_room", 12, 1, false, 0},
      {"history", 20000, 7919, false, 1 << 20},
      {"history_no_room", 3000, 7919, false, 0},
      {"in_turn_past_the_fold_bound", 700, 3, true, 1 << 20},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    init(15000);
    logs.room = c.room;
    std::mt19937 rng(42);
    std::map<int64_t, window_counts> want;
    for (int i = 0; i < 30000; i++) {
      int w = c.in_turn ? i % c.windows : static_cast<int>(rng() % static_cast<uint32_t>(c.windows));
      int64_t window = 15000LL * 86666667 + w * c.stride * 15000;  // window starts
      int64_t latency = static_cast<int64_t>(rng() % 5000);
      ASSERT_TRUE(add(window + i % 15000, latency));
      window_counts one{1, 10, latency, latency, latency};
      window_counts_add(&want[window], one);
    }
    std::vector<got> g = take();
    ASSERT_EQ(g.size(), want.size());
    size_t i = 0;
    for (const auto &[window, counts] : want) {
      EXPECT_EQ(g[i].window, window);
      EXPECT_EQ(g[i].counts.count, counts.count) << window;
      EXPECT_EQ(g[i].counts.size, counts.size) << window;
      EXPECT_EQ(g[i].counts.latency_sum, counts.latency_sum) << window;
      EXPECT_EQ(g[i].counts.latency_min, counts.latency_min) << window;
      EXPECT_EQ(g[i].counts.latency_max, counts.latency_max) << window;
      EXPECT_EQ(g[i].hist_total, static_cast<uint64_t>(counts.count)) << window;
      i++;
    }
    EXPECT_EQ(logs.room, c.room);
    EXPECT_EQ(logs.waiting, 0) << "the windows' count taken off with them";
    EXPECT_TRUE(take().empty()) << "the take emptied the table";
    timebuckets_destroy(&tbs);
  }
  init(1);
}

// The windows on a table's log are counted for the instance, 64 at a
// time, and once they pass the bound every count asks for a pass; folding
// takes merged windows off the count, and the pass's release the rest.
TEST_F(table, logged_windows_are_counted_and_ask_for_a_pass) {
  struct {
    const char *name;
    int windows, messages;  // the windows each in turn
    int64_t waiting_min, waiting_max;  // counted once all are added
    int asks;
  } cases[] = {
      // 4 open, 2996 on the log: 46 counts of 64, the 16th and on past 1000.
      {"history", 3000, 3000, 46 * 64, 46 * 64, 31},
      {"below_the_bound", 900, 900, 14 * 64, 14 * 64, 0},
      // The same 12 windows again and again: the log folds them as it
      // fills, and the count keeps each at most once.
      {"back_and_forth", 12, 30000, 1, 12, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    int asks = 0;
    logs = {1 << 20, 0, 1000, [](void *arg) { ++*static_cast<int *>(arg); }, &asks};
    init(15000);
    for (int i = 0; i < c.messages; i++)
      ASSERT_TRUE(add(1700000010000 + (i % c.windows) * 15000LL));
    EXPECT_GE(logs.waiting, c.waiting_min);
    EXPECT_LE(logs.waiting, c.waiting_max);
    EXPECT_EQ(asks, c.asks);
    EXPECT_EQ(take().size(), static_cast<size_t>(c.windows));
    EXPECT_EQ(logs.waiting, 0) << "released with the pass's windows";
    EXPECT_EQ(logs.room, 1 << 20);
    timebuckets_destroy(&tbs);
  }
  init(1);
}

TEST_F(table, take_keeps_seq_and_ring) {
  init(15000);
  const int64_t W = 1700000010000;
  add(W);
  tbs.seq = 7;
  tbs.window_ring[0] = W;
  tbs.ring_idx = 1;
  ASSERT_EQ(take().size(), 1u);
  EXPECT_EQ(tbs.seq, 7);
  EXPECT_EQ(tbs.window_ring[0], W) << "the pass empties the ring itself";
  timebuckets_reset_ring(&tbs);
  EXPECT_EQ(tbs.ring_idx, 0);
  for (int64_t v : tbs.window_ring)
    EXPECT_EQ(v, -1);
  add(W + 1);
  std::vector<got> g = take();
  ASSERT_EQ(g.size(), 1u);
  EXPECT_EQ(g[0].counts.count, 1) << "a fresh window after the take";
}

// Windows not taken are released with the table (AddressSanitizer reports
// a leak otherwise), the log's room given back.
TEST_F(table, destroy_releases_open_and_logged_windows) {
  init(15000);
  for (int w = 0; w < 100; w++)
    add(1700000010000 + w * 15000, w);
  EXPECT_LT(logs.room, 1 << 20);
  EXPECT_GT(logs.waiting, 0);
  timebuckets_destroy(&tbs);
  EXPECT_EQ(logs.room, 1 << 20);
  EXPECT_EQ(logs.waiting, 0);
  EXPECT_TRUE(take().empty());
}

TEST_F(table, no_memory_for_the_log_leaves_the_table_intact) {
  init(15000);
  const int64_t W = 1700000010000;
  for (int w = 0; w < 4; w++)
    ASSERT_TRUE(add(W + w * 15000));
  ic_alloc_fail_after(0);
  EXPECT_FALSE(add(W + 4 * 15000)) << "a fifth window needs the log";
  ic_alloc_fail_reset();
  EXPECT_TRUE(add(W + 3 * 15000)) << "an open window needs nothing";
  EXPECT_TRUE(add(W + 5 * 15000)) << "the next new window tries again";
  std::vector<got> g = take();
  ASSERT_EQ(g.size(), 5u);
  EXPECT_EQ(g[3].counts.count, 2);
  EXPECT_EQ(g[4].window, W + 5 * 15000);
  EXPECT_EQ(logs.room, 1 << 20);
}

// The tables of one topic-partition (its own and those of further
// threads), taken at one point: read merged, each window comes once, in
// window order, with the counts and histograms of all tables added up.
TEST(tables, taken_together_read_as_one) {
  constexpr int N = 3;
  timebucket_logs logs{1 << 20, 0, 0, nullptr, nullptr};
  timebuckets t[N];
  std::map<int64_t, window_counts> want;
  std::mt19937 rng(7);
  for (auto &tbs : t)
    timebuckets_init(&tbs, 1000);
  for (int i = 0; i < 5000; i++) {
    // Table k sees windows k to k + 40 at random: some windows in one
    // table, most in several, many of them on a log.
    const int k = i % N;
    const int64_t window = 1700000000000 + (k + static_cast<int>(rng() % 41)) * 1000;
    const int64_t latency = static_cast<int64_t>(rng() % 100);
    timebucket *tb = timebucket_get(&t[k], window + i % 1000, &logs);
    ASSERT_NE(tb, nullptr);
    window_counts one{1, 3, latency, latency, latency};
    window_counts_add(&tb->counts, one);
    lathist_add(&tb->hist, latency);
    window_counts_add(&want[window], one);
  }
  timebucket_batch b[N];
  for (int k = 0; k < N; k++) {
    timebuckets_take(&t[k], &b[k]);
    timebucket_batch_fold(&b[k]);
  }
  std::vector<int64_t> windows;
  while (timebucket *tb = timebucket_batches_next(b, N)) {
    windows.push_back(tb->window);
    ASSERT_TRUE(want.count(tb->window)) << tb->window;
    const window_counts &w = want[tb->window];
    EXPECT_EQ(tb->counts.count, w.count) << tb->window;
    EXPECT_EQ(tb->counts.size, w.size) << tb->window;
    EXPECT_EQ(tb->counts.latency_sum, w.latency_sum) << tb->window;
    EXPECT_EQ(tb->counts.latency_min, w.latency_min) << tb->window;
    EXPECT_EQ(tb->counts.latency_max, w.latency_max) << tb->window;
    uint64_t total = 0;
    for (uint32_t j = 0; j < tb->hist.n; j++)
      total += tb->hist.counts[j];
    EXPECT_EQ(total, static_cast<uint64_t>(w.count)) << tb->window;
  }
  EXPECT_EQ(windows.size(), want.size());
  EXPECT_TRUE(std::is_sorted(windows.begin(), windows.end()));
  for (int k = 0; k < N; k++) {
    timebucket_batch_release(&b[k]);
    timebuckets_destroy(&t[k]);
  }
  EXPECT_EQ(logs.room, 1 << 20);
  EXPECT_EQ(logs.waiting, 0);
}
