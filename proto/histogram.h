// The latency histogram's bucket scheme, as the schema (monitoring.proto)
// states it for latency_hist_scheme 1: the plug-in counts into these
// buckets and every reader reads them back. Boundaries are fixed and the
// same for every client and window, so histograms merge by adding counts:
// bucket i holds latencies in microseconds from lathist_low(i) up to, not
// including, lathist_high(i). Below 8 µs each microsecond has a bucket;
// from there each power of two is split into 8 equal buckets, so a
// bucket's width is at most an eighth of its lower bound, and a percentile
// taken as the middle of its bucket is within 1/16 (6.25 %) of the true
// value.
#pragma once

#include <cstdint>

inline constexpr int LATHIST_SUB_BITS = 3;
inline constexpr uint32_t LATHIST_SUB = 1u << LATHIST_SUB_BITS;
// Buckets up to 2^63 µs: 8 exact ones, then 8 for each power of two from 2^3.
inline constexpr uint32_t LATHIST_BUCKETS = LATHIST_SUB + (63 - LATHIST_SUB_BITS) * LATHIST_SUB;
// The value of latency_hist_scheme in a record that carries this histogram.
inline constexpr uint32_t LATHIST_SCHEME = 1;

// The bucket of a latency in microseconds; negative ones count as 0.
inline uint32_t lathist_index(int64_t us) {
  if (us < static_cast<int64_t>(LATHIST_SUB))
    return us < 0 ? 0 : static_cast<uint32_t>(us);
  const auto v = static_cast<uint64_t>(us);
  const int e = 63 - __builtin_clzll(v);  // at least LATHIST_SUB_BITS
  return static_cast<uint32_t>(e - LATHIST_SUB_BITS + 1) * LATHIST_SUB +
         static_cast<uint32_t>(v >> (e - LATHIST_SUB_BITS)) - LATHIST_SUB;
}

inline uint64_t lathist_low(uint32_t i) {
  if (i < LATHIST_SUB)
    return i;
  const uint32_t k = i - LATHIST_SUB;
  return static_cast<uint64_t>(LATHIST_SUB + k % LATHIST_SUB) << (k / LATHIST_SUB);
}

// The bound above bucket i (2^63 for the last).
inline uint64_t lathist_high(uint32_t i) {
  if (i < LATHIST_SUB)
    return i + 1;
  const uint32_t k = i - LATHIST_SUB;
  return static_cast<uint64_t>(LATHIST_SUB + k % LATHIST_SUB + 1) << (k / LATHIST_SUB);
}

// A value that stands for bucket i: the middle of the whole microseconds it
// holds (its only value below 8 µs).
inline double lathist_value(uint32_t i) {
  return (static_cast<double>(lathist_low(i)) + static_cast<double>(lathist_high(i) - 1)) / 2;
}

// The counts of buckets first .. first + n - 1, as a record carries them.
struct histogram_counts {
  const uint64_t *counts;
  uint32_t first, n;
};
