// Time-window buckets: a topic-partition's table from message timestamp to
// the accumulator of its window, plus the partition's publishing state (the
// record sequence and the ring of recent window starts). The caller holds
// the instance's lock; the table does no locking.
#pragma once

#include "metrics/lathist.h"
#include "metrics/tailq.h"
#include "proto/pb_glue.h"

#include <cstdint>

inline constexpr int32_t TIMEBUCKET_RING_SIZE = 10;

struct timebucket {
  tailq_link<timebucket> chain_link;
  tailq_link<timebucket> list_link;
  int64_t window;  // window start, a whole multiple of window_ms
  MonitoringMessage msg;
  lathist hist;  // filled only when the instance keeps histograms
};

struct timebuckets {
  tailq_head<timebucket> *slots;  // slot_cnt chains, largest window first
  tailq_head<timebucket> list;    // every bucket in creation order
  int32_t slot_cnt;
  int64_t window_ms;
  int64_t seq;  // next record sequence of the partition; survives clears
  int64_t window_ring[TIMEBUCKET_RING_SIZE];  // recent window starts, -1 empty
  int32_t ring_idx;
  int32_t ring_size;
};

// On allocation failure the table is left without slots and every
// timebucket_get answers none.
void timebuckets_init(timebuckets *tbs, int32_t slot_cnt, int64_t window_ms);
// Finds or creates the bucket of the window holding ts; none when memory
// for a new bucket cannot be had.
timebucket *timebucket_get(timebuckets *tbs, int64_t ts);
// Empties every chain, the list and the ring; with free_buckets off the
// caller has already released every bucket.
void timebuckets_clear(timebuckets *tbs, bool free_buckets);
void timebuckets_destroy(timebuckets *tbs);
// Releases one bucket without unlinking it.
void timebucket_destroy(timebucket *tb);
