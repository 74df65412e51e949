#include "metrics/tp.h"
#include "platform/cacheline.h"
#include "platform/platform.h"
#include "platform/spinlock.h"
#include "tailq_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>

namespace {

struct map : ::testing::Test {
  tpmap m;
  void SetUp() override { tpmap_init(&m, 31); }
  void TearDown() override { tpmap_destroy(&m); }

  std::vector<tp *> list() { return tailq_checked<&tp::list_link>(m.list); }
  std::vector<tp *> chain(uint32_t slot) { return tailq_checked<&tp::chain_link>(m.slots[slot]); }
  // Has to divide by the slot count given to tpmap_init, or chain() would look into the wrong
  // slot.
  static uint32_t slot(const char *topic, int32_t partition) {
    return tp_hash(topic, partition) % 31;
  }
};

}  // namespace

// The values fit a hash that starts at 177573 + partition and takes h * 33 + byte for each
// character, modulo 2^32. For "a" and partition 0 that is 177573 * 33 + 97 = 5860006, and 5860006
// % 31 = 14. The byte 0xFF has to count as -1 also on targets where plain char is unsigned.
TEST(tp_hash, examples) {
  struct {
    const char *topic;
    int32_t partition;
    uint32_t h, slot;
  } cases[] = {
      {"a", 0, 5860006, 14},
      {"", 0, 177573, 5},
      {"orders", 3, 4125257111u, 1},  // wraps modulo 2^32
      {"\xFF", 0, 5859908, 9},        // the byte counts as -1
      {"", -177573, 0, 0},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(tp_hash(c.topic, c.partition), c.h) << c.topic << " [" << c.partition << "]";
    EXPECT_EQ(tp_hash(c.topic, c.partition) % 31, c.slot) << c.topic << " [" << c.partition << "]";
  }
}

TEST_F(map, find_or_create) {
  tp *a0 = tp_get(&m, "orders", 0, 15000);
  tp *a1 = tp_get(&m, "orders", 1, 15000);
  tp *b0 = tp_get(&m, "payments", 0, 15000);
  tp *e0 = tp_get(&m, "", 0, 15000);
  ASSERT_TRUE(a0 && a1 && b0 && e0);
  EXPECT_NE(a0, a1);
  EXPECT_NE(a0, b0);
  EXPECT_EQ(tp_get(&m, "orders", 0, 15000), a0);
  EXPECT_EQ(tp_get(&m, "", 0, 15000), e0);
  // Six calls so far, two of them for keys already known, leave four entries. The empty topic is a
  // key like any other.
  EXPECT_EQ(list().size(), 4u);
  EXPECT_EQ(a1->partition, 1);
  EXPECT_STREQ(b0->topic, "payments");
  EXPECT_EQ(a0->buckets.window_ms, 15000);
  EXPECT_EQ(a0->buckets.seq, 0);
  EXPECT_EQ(chain(slot("orders", 0)).front(), a0);
}

TEST_F(map, list_in_order_of_first_appearance) {
  tp *p5 = tp_get(&m, "t", 5, 15000);
  tp *p2 = tp_get(&m, "t", 2, 15000);
  tp *p9 = tp_get(&m, "t", 9, 15000);
  // Finding partition 2 again must not move it: the list stays 5, 2, 9.
  tp_get(&m, "t", 2, 15000);
  EXPECT_EQ(list(), (std::vector<tp *>{p5, p2, p9}));
}

TEST_F(map, colliding_keys_are_ordered_in_their_chain) {
  // Partitions 31 apart fall into the same slot for any topic.
  ASSERT_EQ(slot("a", 0), slot("a", 31));
  // For a one-letter topic 31 partitions more add 31 * 33 = 1023 to the hash, a multiple of 31, so
  // the slot stays 14. Made in the order 0, 31, 62, the entries must stand as 62, 31, 0.
  tp *low = tp_get(&m, "a", 0, 15000);
  tp *high = tp_get(&m, "a", 31, 15000);
  tp *higher = tp_get(&m, "a", 62, 15000);
  EXPECT_EQ(chain(slot("a", 0)), (std::vector<tp *>{higher, high, low}));

  // Equal partitions: the larger topic name first.
  std::string first, second;
  char name[16];
  // With equal partitions a collision has to come from the names, so this searches for two that
  // share the slot of "base" at partition 7.
  for (int i = 0; i < 1000 && second.empty(); i++) {
    snprintf(name, sizeof name, "t%d", i);
    if (slot(name, 7) != slot("base", 7))
      continue;
    if (first.empty())
      first = name;
    else
      second = name;
  }
  ASSERT_FALSE(second.empty());
  tp *base = tp_get(&m, "base", 7, 15000);
  tp *x = tp_get(&m, first.c_str(), 7, 15000);
  tp *y = tp_get(&m, second.c_str(), 7, 15000);
  std::vector<tp *> want = {base, x, y};
  // Descending strcmp order: "base" sorts below the names that start with t, so it is expected
  // last although it was made first.
  std::sort(want.begin(), want.end(), [](tp *l, tp *r) { return strcmp(l->topic, r->topic) > 0; });
  EXPECT_EQ(chain(slot("base", 7)), want);
  EXPECT_EQ(tp_get(&m, second.c_str(), 7, 15000), y);
}

TEST_F(map, entry_owns_its_topic_copy) {
  char topic[] = "orders";
  tp *e = tp_get(&m, topic, 3, 15000);
  ASSERT_NE(e, nullptr);
  EXPECT_NE(e->topic, topic);
  // As long as "orders", so it fits the array. An entry that had kept the caller's pointer would
  // now be named zzzzzz.
  strcpy(topic, "zzzzzz");
  EXPECT_STREQ(e->topic, "orders");
  EXPECT_EQ(tp_get(&m, "orders", 3, 15000), e);
}

TEST_F(map, clear_then_fresh_entries) {
  tp *e = tp_get(&m, "orders", 3, 15000);
  e->buckets.seq = 9;
  // Windows open and on the log go with the entry (AddressSanitizer
  // reports a leak otherwise).
  timebucket_logs logs{1 << 20, 0, 0, nullptr, nullptr};
  for (int w = 0; w < 10; w++)
    ASSERT_NE(timebucket_get(&e->buckets, 1700000010000 + w * 15000, &logs), nullptr);
  tp_get(&m, "orders", 34, 15000);
  tpmap_clear(&m);
  EXPECT_TRUE(list().empty());
  for (uint32_t i = 0; i < 31; i++)
    EXPECT_TRUE(chain(i).empty());
  tp *fresh = tp_get(&m, "orders", 3, 15000);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(fresh->buckets.seq, 0);
  EXPECT_EQ(fresh->buckets.open, 0u);
  EXPECT_EQ(fresh->buckets.log.n, 0u);
  EXPECT_EQ(logs.room, 1 << 20) << "the log's room given back";
  EXPECT_EQ(logs.waiting, 0);
  EXPECT_EQ(list(), std::vector<tp *>{fresh});
}

// Each further table is recorded by a thread of its own: no line of it is
// shared with the entry or another table.
TEST_F(map, further_tables_keep_to_lines_of_their_own) {
  tp *e = tp_get(&m, "orders", 0, 15000);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(e) % IC_CACHE_PAIR, 0u);
  std::set<uintptr_t> lines;
  auto take_lines = [&](const void *p, size_t size) {
    auto a = reinterpret_cast<uintptr_t>(p);
    for (uintptr_t l = a / IC_CACHE_LINE; l <= (a + size - 1) / IC_CACHE_LINE; l++)
      if (!lines.insert(l).second)
        return false;
    return true;
  };
  ASSERT_TRUE(take_lines(e, sizeof(tp)));
  // The further tables are started with the entry's lock held; tp_table_get below is called
  // without it.
  ic_spin_lock(&e->lock);
  ASSERT_TRUE(tp_tables_start(e));
  ic_spin_unlock(&e->lock);
  for (int i = 0; i < 8; i++) {
    tp_table *t = tp_table_get(e, i);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(t) % IC_CACHE_LINE, 0u) << "table " << i;
    EXPECT_TRUE(take_lines(t, sizeof(tp_table))) << "table " << i << " shares a line";
  }
}

TEST_F(map, allocation_failures_leave_map_intact) {
  tp *kept = tp_get(&m, "orders", 0, 15000);
  // Allocations of a new entry: the entry, and a topic copy when the name
  // does not fit in the entry.
  const std::string long_name(60, 'x');
  const struct {
    const char *topic;
    int allocations;
  } cases[] = {{"orders", 1}, {long_name.c_str(), 2}};
  for (const auto &c : cases) {
    // skip is the number of allocations that still succeed. For the long name, 0 fails the entry
    // itself and 1 fails the topic copy, when a half-made entry exists that must not show up in
    // the list.
    for (int skip = 0; skip < c.allocations; skip++) {
      ic_alloc_fail_after(skip);
      tp *e = tp_get(&m, c.topic, 1, 15000);
      ic_alloc_fail_reset();
      EXPECT_EQ(e, nullptr) << c.topic << " " << skip;
      EXPECT_EQ(list(), std::vector<tp *>{kept}) << c.topic << " " << skip;
    }
  }
  tp *made = tp_get(&m, long_name.c_str(), 1, 15000);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->topic, long_name);
  EXPECT_NE(tp_get(&m, "orders", 1, 15000), nullptr);

  // A map whose init got no memory answers lookups with null. TearDown destroys it once more, so
  // tpmap_destroy has to cope with that state too.
  tpmap_destroy(&m);
  ic_alloc_fail_after(0);
  tpmap_init(&m, 31);
  ic_alloc_fail_reset();
  EXPECT_EQ(tp_get(&m, "orders", 0, 15000), nullptr);
}
