/*
 * Checks the latency histogram's bucket arithmetic and its storage, which covers just a range of
 * buckets and grows as latencies arrive. The bounds are tested first, since the later comparison
 * with a plain map relies on lathist_index. Allocation failure is forced last.
 */
#include "metrics/lathist.h"
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

TEST(lathist, bucket_boundaries) {
  // Values below 16 have a bucket each, and negative ones share bucket 0. Above that each doubling
  // has eight buckets: 1000000 >> 16 is 15, the last of its eight, giving 8 + 16 * 8 + 7 = 143.
  struct {
    int64_t us;
    uint32_t index;
  } cases[] = {
      {-5, 0},  {0, 0},   {1, 1},   {7, 7},   {8, 8},   {9, 9},           {15, 15},
      {16, 16}, {17, 16}, {18, 17}, {31, 23}, {32, 24}, {1000000, 8 + 16 * 8 + 7},
      {INT64_MAX, LATHIST_BUCKETS - 1},
  };
  for (const auto &c : cases)
    EXPECT_EQ(lathist_index(c.us), c.index) << c.us;
  EXPECT_EQ(lathist_low(8 + 16 * 8 + 7), 983040u) << "15 << 16";
  EXPECT_EQ(lathist_high(LATHIST_BUCKETS - 1), uint64_t{1} << 63);

  // Every bucket holds exactly its own range, the ranges tile 0 .. 2^63 and
  // no bucket is wider than an eighth of where it starts.
  for (uint32_t i = 0; i < LATHIST_BUCKETS; i++) {
    ASSERT_LT(lathist_low(i), lathist_high(i)) << i;
    EXPECT_EQ(lathist_index(static_cast<int64_t>(lathist_low(i))), i);
    EXPECT_EQ(lathist_index(static_cast<int64_t>(lathist_high(i) - 1)), i);
    if (i + 1 < LATHIST_BUCKETS) {
      EXPECT_EQ(lathist_high(i), lathist_low(i + 1)) << i;
    }
    if (i >= LATHIST_SUB) {
      EXPECT_LE((lathist_high(i) - lathist_low(i)) * 8, lathist_low(i)) << i;
    }
  }
}

TEST(lathist, counts_every_latency_in_its_bucket_however_the_range_grows) {
  // Latencies that arrive above, below and far from those already counted.
  std::mt19937_64 rng(7);
  for (int round = 0; round < 20; round++) {
    lathist h{};
    std::map<uint32_t, uint64_t> want;
    int n = 1 + static_cast<int>(rng() % 2000);
    for (int i = 0; i < n; i++) {
      // The random shift spreads values over all magnitudes; an unshifted one may turn negative
      // and lands in bucket 0.
      int64_t us = static_cast<int64_t>(rng() >> (rng() % 64));
      lathist_add(&h, us);
      want[lathist_index(us)]++;
    }
    ASSERT_FALSE(h.broken);
    std::map<uint32_t, uint64_t> got;
    uint64_t total = 0;
    // counts[i] belongs to bucket first + i. Zeros inside the range are skipped because the map
    // has no entry for them.
    for (uint32_t i = 0; i < h.n; i++) {
      if (h.counts[i])
        got[h.first + i] = h.counts[i];
      total += h.counts[i];
    }
    EXPECT_EQ(got, want) << "round " << round;
    EXPECT_EQ(total, static_cast<uint64_t>(n));
    lathist_free(&h);
  }
}

TEST(lathist, no_memory_marks_the_histogram_broken) {
  lathist h{};
  lathist_add(&h, 100);
  ic_alloc_fail_after(0);
  lathist_add(&h, 100000);  // needs a wider range
  ic_alloc_fail_reset();
  EXPECT_TRUE(h.broken);
  // Memory is available again here, yet the lost count cannot be recovered.
  lathist_add(&h, 5000000);
  EXPECT_TRUE(h.broken) << "stays broken for the window";
  lathist_free(&h);
}
