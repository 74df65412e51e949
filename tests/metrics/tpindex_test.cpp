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

namespace {
// Topic names whose addresses change with each generation of topic handles
// (every generation its own allocations, all kept alive), over 16
// partitions each; topics below `stable` keep the addresses of the first.
struct generations {
  static constexpr int PARTITIONS = 16;
  std::vector<std::vector<std::string>> names;
  int stable;
  generations(int count, int topics, int stable_topics) : stable(stable_topics) {
    for (int g = 0; g < count; g++) {
      names.emplace_back();
      names.back().reserve(static_cast<size_t>(topics));
      for (int t = 0; t < topics; t++)
        names.back().push_back("gen-topic-" + std::to_string(t));
    }
  }
  int topics() const { return static_cast<int>(names[0].size()); }
  const char *name(int g, int t) const {
    return names[static_cast<size_t>(t < stable ? 0 : g)][static_cast<size_t>(t)].c_str();
  }
};
}  // namespace

TEST_F(indexed, names_made_anew_stay_indexed_in_bounded_memory) {
  // 1,024 topic-partitions, 120 generations (past where keeping replaced
  // tables up to a bound gave up indexing): all topics made anew, or half
  // of them kept at their first addresses while the others are made anew.
  struct shape {
    int topics, stable;
  };
  for (shape s : {shape{64, 0}, shape{64, 32}}) {
    SCOPED_TRACE("stable topics: " + std::to_string(s.stable));
    TearDown();
    SetUp();
    generations gens(120, s.topics, s.stable);
    const int tps = s.topics * generations::PARTITIONS;
    std::vector<tp *> first;
    size_t bytes_at_10 = 0;
    for (int g = 0; g < 120; g++) {
      // First messages of the generation: a miss takes the locked path.
      uint64_t gets = idx.gets;
      for (int t = 0; t < s.topics; t++)
        for (int p = 0; p < generations::PARTITIONS; p++) {
          tp *e = tpindex_find(&idx, gens.name(g, t), p);
          if (!e)
            e = tpindex_get(&idx, &map, gens.name(g, t), p, 15000);
          ASSERT_NE(e, nullptr);
          if (g == 0)
            first.push_back(e);
          ASSERT_EQ(e, first[static_cast<size_t>(t * generations::PARTITIONS + p)]);
        }
      // New addresses once each, a kept one at most once more after its
      // slot was dropped.
      ASSERT_LE(idx.gets - gets, static_cast<uint64_t>(tps)) << "generation " << g;
      // Then every message of the generation finds its entry without a lock.
      for (int t = 0; t < s.topics; t++)
        for (int p = 0; p < generations::PARTITIONS; p++)
          ASSERT_EQ(tpindex_find(&idx, gens.name(g, t), p),
                    first[static_cast<size_t>(t * generations::PARTITIONS + p)])
              << "generation " << g << ", topic " << t << " [" << p << "]";
      if (g == 10)
        bytes_at_10 = idx.bytes;
    }
    EXPECT_EQ(idx.entries, static_cast<size_t>(tps));
    EXPECT_EQ(map.count, static_cast<size_t>(tps));
    // Memory stopped growing after the first generations, within what the
    // header promises: 4 x 5.4 slots per entry, plus the first 64.
    EXPECT_EQ(idx.bytes, bytes_at_10);
    EXPECT_LE(idx.bytes, static_cast<size_t>((4 * 5.4 * tps + 4 * 64) * sizeof(tpindex_slot)));
  }
}

TEST_F(indexed, finders_see_only_right_entries_while_tables_are_renewed) {
  // One thread indexes 60 generations of 1,024 topic-partitions (the index
  // renews its table some 50 times, emptying and filling the table it
  // replaced before), as first messages do under the map lock; others look
  // up names of any generation so far without a lock meanwhile. A finder
  // gets either nothing or the entry of its name and partition.
  constexpr int GENS = 60, TOPICS = 64;
  generations gens(GENS, TOPICS, 0);
  std::atomic<int> published{-1};  // generations fully indexed
  std::atomic<bool> done{false};
  std::atomic<long> hits{0}, wrong{0};
  std::vector<std::thread> finders;
  for (int f = 0; f < 4; f++)
    finders.emplace_back([&, f] {
      uint64_t x = 0x9e3779b97f4a7c15ULL * static_cast<uint64_t>(f + 1);
      for (long n = 0; n < 5000000 && !done.load(); n++) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        int newest = published.load(std::memory_order_acquire);
        if (newest < 0)
          continue;
        // Mostly the newest generation, as messages are.
        int g = x % 4 ? newest : static_cast<int>(x / 4 % static_cast<uint64_t>(newest + 1));
        int t = static_cast<int>(x / 1024 % TOPICS);
        auto p = static_cast<int32_t>(x / 65536 % generations::PARTITIONS);
        if (tp *e = tpindex_find(&idx, gens.name(g, t), p)) {
          hits++;
          if (e->partition != p || gens.names[0][static_cast<size_t>(t)] != e->topic)
            wrong++;
        }
      }
    });
  for (int g = 0; g < GENS; g++) {
    for (int t = 0; t < TOPICS; t++)
      for (int p = 0; p < generations::PARTITIONS; p++)
        ASSERT_NE(tpindex_get(&idx, &map, gens.name(g, t), p, 15000), nullptr);
    published.store(g, std::memory_order_release);
  }
  done = true;
  for (auto &th : finders)
    th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(hits.load(), 0);
  for (int t = 0; t < TOPICS; t++)
    for (int p = 0; p < generations::PARTITIONS; p++)
      EXPECT_EQ(tpindex_find(&idx, gens.name(GENS - 1, t), p),
                tp_get(&map, gens.name(GENS - 1, t), p, 15000));
}
