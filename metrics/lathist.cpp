#include "metrics/lathist.h"

#include "platform/platform.h"

#include <cstring>

void lathist_grow_add(lathist *h, uint32_t i) {
  if (h->broken)
    return;
  // Room for a few buckets more above, where latencies of a window spread.
  const uint32_t first = h->first, last = first + h->n - 1u;
  uint32_t lo = h->n ? (i < first ? i : first) : i;
  uint32_t hi = h->n ? (i > last ? i : last) : i;
  hi = hi + 3 < LATHIST_BUCKETS ? hi + 3 : LATHIST_BUCKETS - 1;
  const uint32_t n = hi - lo + 1;
  auto *counts = static_cast<uint64_t *>(ic_calloc(n, sizeof(uint64_t)));
  if (!counts) {
    h->broken = true;
    return;
  }
  if (h->n)
    memcpy(counts + (h->first - lo), h->counts, h->n * sizeof(uint64_t));
  ic_free(h->counts);
  h->counts = counts;
  h->first = static_cast<uint16_t>(lo);
  h->n = static_cast<uint16_t>(n);
  h->counts[i - lo]++;
}

void lathist_merge(lathist *dst, const lathist *src) {
  if (src->broken)
    dst->broken = true;
  if (dst->broken || src->n == 0)
    return;
  // Widening to both ends of src, once each, makes room for all of it.
  const uint32_t last = src->first + src->n - 1u;
  lathist_add(dst, static_cast<int64_t>(lathist_low(src->first)));
  if (dst->broken)
    return;
  lathist_add(dst, static_cast<int64_t>(lathist_low(last)));
  if (dst->broken) {
    dst->counts[src->first - dst->first]--;
    return;
  }
  dst->counts[src->first - dst->first]--;
  dst->counts[last - dst->first]--;
  for (uint32_t i = 0; i < src->n; i++)
    dst->counts[src->first + i - dst->first] += src->counts[i];
}

void lathist_free(lathist *h) {
  ic_free(h->counts);
  memset(h, 0, sizeof *h);
}
