// Percentiles from the records' latency histograms, as the reader computes
// them: against the exact percentiles of the latencies themselves, merged
// in any order and grouping, and at the bucket boundaries.
#include "metrics/lathist.h"
#include "tools/reader/model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

using namespace reader;

namespace {

// A window record of these latencies (µs), with the histogram the plug-in
// builds for them.
monitoring::MonitoringMessage record_of(const std::vector<int64_t> &us) {
  lathist h{};
  for (int64_t v : us)
    lathist_add(&h, v);
  monitoring::MonitoringMessage m;
  m.set_count(static_cast<int64_t>(us.size()));
  m.set_latency_hist_scheme(LATHIST_SCHEME);
  uint32_t lo = 0, hi = h.n;
  while (lo < hi && !h.counts[lo])
    lo++;
  while (hi > lo && !h.counts[hi - 1])
    hi--;
  m.set_latency_hist_first(h.first + lo);
  for (uint32_t i = lo; i < hi; i++)
    m.add_latency_hist_counts(h.counts[i]);
  lathist_free(&h);
  return m;
}

// Nearest rank: the ceil(q * n)-th smallest.
double exact_quantile(std::vector<int64_t> v, double q) {
  std::sort(v.begin(), v.end());
  size_t rank = static_cast<size_t>(std::ceil(q * static_cast<double>(v.size())));
  return static_cast<double>(v[std::max<size_t>(rank, 1) - 1]);
}

}  // namespace

TEST(histogram_percentiles, within_a_sixteenth_of_the_exact_value) {
  std::mt19937_64 rng(11);
  std::lognormal_distribution<double> wide(8, 2.5);       // µs to seconds
  std::uniform_int_distribution<int64_t> tight(900, 1100);  // a steady broker
  std::uniform_int_distribution<int64_t> tiny(0, 12);       // exact buckets and the first wide
  for (int round = 0; round < 60; round++) {
    std::vector<int64_t> us(1 + rng() % 3000);
    for (auto &v : us)
      v = round % 3 == 0 ? static_cast<int64_t>(wide(rng)) : round % 3 == 1 ? tight(rng) : tiny(rng);
    std::map<uint32_t, uint64_t> hist;
    ASSERT_TRUE(record_histogram(record_of(us), &hist));
    for (double q : QUANTILES) {
      double want = exact_quantile(us, q);
      double got = histogram_quantile_ms(hist, q) * 1000;
      if (want < 8)
        EXPECT_EQ(got, want) << "round " << round << " q " << q;
      else
        EXPECT_LE(std::fabs(got - want), want / 16) << "round " << round << " q " << q;
    }
  }
}

TEST(histogram_percentiles, merging_is_order_and_grouping_free) {
  std::mt19937_64 rng(5);
  std::lognormal_distribution<double> d(7, 2);
  std::vector<std::vector<int64_t>> windows(12);
  std::vector<int64_t> all;
  for (auto &w : windows) {
    w.resize(1 + rng() % 400);
    for (auto &v : w) {
      v = static_cast<int64_t>(d(rng));
      all.push_back(v);
    }
  }
  reader::latency whole;
  whole.add(record_of(all));
  ASSERT_TRUE(whole.has_percentiles());
  for (int trial = 0; trial < 5; trial++) {
    std::vector<size_t> order(windows.size());
    for (size_t i = 0; i < order.size(); i++)
      order[i] = i;
    std::shuffle(order.begin(), order.end(), rng);
    // Windows merged one by one, or first into groups of clients.
    reader::latency merged, groups[3];
    for (size_t k = 0; k < order.size(); k++) {
      merged.add(record_of(windows[order[k]]));
      groups[k % 3].add(record_of(windows[order[k]]));
    }
    EXPECT_EQ(merged.hist, whole.hist);
    std::map<uint32_t, uint64_t> regrouped;
    for (const auto &g : groups)
      for (const auto &[b, n] : g.hist)
        regrouped[b] += n;
    EXPECT_EQ(regrouped, whole.hist);
    for (double q : QUANTILES)
      EXPECT_EQ(histogram_quantile_ms(merged.hist, q), histogram_quantile_ms(whole.hist, q));
  }
}

TEST(histogram_percentiles, boundaries) {
  struct {
    int64_t us;
    double ms;
  } cases[] = {
      {0, 0},
      {1, 0.001},
      {7, 0.007},
      {8, 0.008},          // first bucket of width 1 above the exact ones
      {16, 0.0165},        // [16, 18): middle 16.5 µs
      {17, 0.0165},
      {18, 0.0185},
      {1000000, 1015.8075},  // [983040, 1048576): middle of 983040 .. 1048575
      {INT64_MAX, (static_cast<double>(uint64_t{15} << 59) + static_cast<double>(INT64_MAX)) / 2 / 1000},
  };
  for (const auto &c : cases) {
    std::map<uint32_t, uint64_t> hist;
    ASSERT_TRUE(record_histogram(record_of({c.us}), &hist)) << c.us;
    for (double q : QUANTILES)
      EXPECT_DOUBLE_EQ(histogram_quantile_ms(hist, q), c.ms) << c.us;
  }
}

TEST(histogram_percentiles, records_whose_histogram_does_not_add_up_have_none) {
  monitoring::MonitoringMessage good = record_of({100, 200, 300});
  std::map<uint32_t, uint64_t> hist;
  EXPECT_TRUE(record_histogram(good, &hist));
  struct {
    const char *what;
    void (*spoil)(monitoring::MonitoringMessage &);
  } cases[] = {
      {"count differs", [](auto &m) { m.set_count(4); }},
      {"unknown scheme", [](auto &m) { m.set_latency_hist_scheme(2); }},
      {"no scheme", [](auto &m) { m.set_latency_hist_scheme(0); }},
      {"beyond the last bucket", [](auto &m) { m.set_latency_hist_first(LATHIST_BUCKETS - 1); }},
      {"counts overflow", [](auto &m) {
         m.set_latency_hist_counts(0, UINT64_MAX);
         m.set_latency_hist_counts(1, 5);
       }},
  };
  for (const auto &c : cases) {
    monitoring::MonitoringMessage m = good;
    c.spoil(m);
    EXPECT_FALSE(record_histogram(m, &hist)) << c.what;
    reader::latency l;
    l.add(m);
    EXPECT_FALSE(l.has_percentiles()) << c.what;
  }
  // A record without a histogram beside one with: no percentiles for both.
  reader::latency mixed;
  mixed.add(good);
  monitoring::MonitoringMessage plain;
  plain.set_count(3);
  mixed.add(plain);
  EXPECT_FALSE(mixed.has_percentiles());
}

TEST(histogram_percentiles, clamped_to_the_rows_minimum_and_maximum) {
  // The middle of a bucket can lie beyond every latency of it: 8.9 ms in
  // [8.192, 9.216) has the middle 8.7 ms, above a maximum of 8 ms (the
  // records give whole ms); 45 ms in [40.96, 45.056) and the like.
  struct {
    std::vector<int64_t> us;
    int64_t min_ms, max_ms;
  } cases[] = {
      {{8900}, 8, 8},
      {{5000, 8900}, 5, 8},
      {{45000, 45001, 45002}, 45, 45},
      {{1000, 2000, 3000}, 1, 3},  // within the range already: unchanged
  };
  for (const auto &c : cases) {
    monitoring::MonitoringMessage m = record_of(c.us);
    m.set_latency_min(c.min_ms);
    m.set_latency_max(c.max_ms);
    reader::latency l;
    l.add(m);
    ASSERT_TRUE(l.has_percentiles());
    for (double q : QUANTILES) {
      double raw = histogram_quantile_ms(l.hist, q);
      double got = histogram_quantile_ms(l.hist, q, l.min, l.max);
      EXPECT_GE(got, static_cast<double>(c.min_ms)) << c.us[0] << " q " << q;
      EXPECT_LE(got, static_cast<double>(c.max_ms)) << c.us[0] << " q " << q;
      if (raw >= static_cast<double>(c.min_ms) && raw <= static_cast<double>(c.max_ms)) {
        EXPECT_EQ(got, raw);
      }
    }
  }
  std::map<uint32_t, uint64_t> hist;
  ASSERT_TRUE(record_histogram(record_of({8900}), &hist));
  EXPECT_GT(histogram_quantile_ms(hist, 0.999), 8.0) << "the fault the clamp mends";
}
