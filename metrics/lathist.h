// Latency histograms of a window: the accumulator a window counts its
// latencies into, in the buckets of the scheme the records carry
// (proto/histogram.h).
#pragma once

#include "proto/histogram.h"

#include <cstddef>
#include <cstdint>

// The accumulator: counts of the buckets first .. first + n - 1 (of
// LATHIST_BUCKETS: 16 bits hold them, and keep a window's slot at 72 bytes).
static_assert(LATHIST_BUCKETS <= UINT16_MAX, "a histogram's range in 16 bits");
struct lathist {
  uint64_t *counts;
  uint16_t first, n;
  // A latency could not be counted (no memory): the window's histogram
  // would not add up to its count, so it is not sent.
  bool broken;
};

// Widens the range to bucket i and counts it there.
void lathist_grow_add(lathist *h, uint32_t i);

// @locality recording, with the topic-partition's lock held
inline void lathist_add(lathist *h, int64_t us) {
  const uint32_t i = lathist_index(us);
  if (i - h->first < h->n) {  // also false for i below first
    h->counts[i - h->first]++;
    return;
  }
  lathist_grow_add(h, i);
}

// Adds src's counts to dst; dst is broken when either is or memory for the
// wider range cannot be had.
void lathist_merge(lathist *dst, const lathist *src);

void lathist_free(lathist *h);

// What a record carries of h: none (n 0) when it is broken.
inline histogram_counts lathist_counts(const lathist *h) {
  if (h->broken)
    return {nullptr, 0, 0};
  return {h->counts, h->first, h->n};
}
