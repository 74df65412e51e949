#include "metrics/tpindex.h"
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {
struct indexed : ::testing::Test {
  tpmap map;
  tpindex idx;
  void SetUp() override {
    tpmap_init(&map, 31);
    tpindex_init(&idx);
  }
  void TearDown() override {
    tpindex_destroy(&idx);
    tpmap_destroy(&map);
  }
};
}  // namespace

TEST_F(indexed, finds_what_the_map_finds) {
  // 100 topics x 100 partitions, looked up twice in another order.
  std::vector<std::string> topics;
  for (int t = 0; t < 100; t++)
    topics.push_back("topic-" + std::to_string(t));
  std::vector<tp *> first;
  for (int p = 0; p < 100; p++)
    for (const auto &t : topics)
      first.push_back(tpindex_get(&idx, &map, t.c_str(), p, 15000));
  size_t i = 0;
  for (int p = 0; p < 100; p++)
    for (const auto &t : topics) {
      tp *e = first[i++];
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e, tp_get(&map, t.c_str(), p, 15000));
      EXPECT_EQ(tpindex_get(&idx, &map, t.c_str(), p, 15000), e);
    }
  // The map itself is unchanged: one entry per key, in order of first use.
  size_t n = 0;
  for (tp *e = map.list.first; e; e = e->list_link.next, n++)
    ASSERT_EQ(e, first[n]);
  EXPECT_EQ(n, 10000u);
  EXPECT_EQ(idx.entries, 10000u);
}

TEST_F(indexed, a_reused_address_never_gives_a_wrong_entry) {
  char name[8] = "aaa";
  tp *a = tpindex_get(&idx, &map, name, 1, 15000);
  strcpy(name, "bbb");  // the same address now names another topic
  tp *b = tpindex_get(&idx, &map, name, 1, 15000);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  EXPECT_STREQ(b->topic, "bbb");
  EXPECT_EQ(tpindex_get(&idx, &map, name, 1, 15000), b);
  EXPECT_EQ(tpindex_get(&idx, &map, "aaa", 1, 15000), a);
}

TEST_F(indexed, given_up_addresses_do_not_pile_up) {
  // One topic under ever new addresses, as if its handle were made anew.
  for (int i = 0; i < 5000; i++) {
    std::string copy = "orders";
    tp *e = tpindex_get(&idx, &map, copy.c_str(), 0, 15000);
    ASSERT_NE(e, nullptr);
    ASSERT_STREQ(e->topic, "orders");
  }
  EXPECT_EQ(idx.entries, 1u);
  EXPECT_LE(idx.used, 2 * idx.entries + 65);
}

TEST_F(indexed, no_memory_for_the_index_still_answers) {
  tp *a = tpindex_get(&idx, &map, "t", 0, 15000);
  ASSERT_NE(a, nullptr);
  // Fill up to the next growth, then fail it: the entry comes back anyway.
  for (int p = 1; p < 32; p++)
    tpindex_get(&idx, &map, "t", p, 15000);
  ic_alloc_fail_after(1);  // the new entry's allocation succeeds
  tp *e = tpindex_get(&idx, &map, "t", 32, 15000);
  ic_alloc_fail_reset();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->partition, 32);
  EXPECT_EQ(tpindex_get(&idx, &map, "t", 32, 15000), e);
}

TEST_F(indexed, finders_see_only_right_entries_while_the_index_grows) {
  // One thread adds 20,000 topic-partitions (the index grows many times),
  // as first messages do under the map lock; others look up meanwhile
  // without a lock. A finder gets either nothing or the entry of its key.
  std::vector<std::string> topics;
  for (int t = 0; t < 20; t++)
    topics.push_back("grow-" + std::to_string(t));
  std::atomic<bool> done{false};
  std::atomic<long> hits{0}, wrong{0};
  std::vector<std::thread> finders;
  for (int f = 0; f < 4; f++)
    finders.emplace_back([&, f] {
      unsigned k = static_cast<unsigned>(f) * 7919;
      for (long n = 0; n < 5000000 && !done.load(); n++, k += 104729) {
        const std::string &topic = topics[k % topics.size()];
        auto partition = static_cast<int32_t>(k / 20 % 1000);
        if (tp *e = tpindex_find(&idx, topic.c_str(), partition)) {
          hits++;
          if (e->partition != partition || e->topic != topic)
            wrong++;
        }
      }
    });
  for (int p = 0; p < 1000; p++)
    for (const auto &t : topics)
      ASSERT_NE(tpindex_get(&idx, &map, t.c_str(), p, 15000), nullptr);
  done = true;
  for (auto &th : finders)
    th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(hits.load(), 0);
  for (int p = 0; p < 1000; p += 99)
    for (const auto &t : topics)
      EXPECT_EQ(tpindex_find(&idx, t.c_str(), p), tp_get(&map, t.c_str(), p, 15000));
}
