#include "metrics/lathist.h"

#include "platform/platform.h"

#include <cstring>

void lathist_grow_add(lathist *h, uint32_t i) {
  if (h->broken)
    return;
  // Room for a few buckets more above, where latencies of a window spread.
  uint32_t lo = h->n ? (i < h->first ? i : h->first) : i;
  uint32_t hi = h->n ? (i > h->first + h->n - 1 ? i : h->first + h->n - 1) : i;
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
  h->first = lo;
  h->n = n;
  h->counts[i - lo]++;
}

void lathist_free(lathist *h) {
  ic_free(h->counts);
  memset(h, 0, sizeof *h);
}
