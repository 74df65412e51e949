// Time-window buckets: a table from message timestamp to the counts of its
// window, plus the partition's publishing state (the record sequence and
// the ring of recent window starts). The caller holds the table's lock; the
// table does no locking.
//
// A table keeps a few open windows in slots, found by a linear scan. A
// message of a window not open takes a free slot, or the slot of the
// earliest open window, which then goes on the table's log: windows in
// chunks, in the order they were put there, the same window possibly more
// than once. The pass takes the slots and the log, sorts each chunk by
// window adding up each window's parts, and reads them all merged, so its
// records come in window order, one per window. A chunk that fills folds
// itself in place first while it is small (windows that go back and forth
// among a few) or once the instance's room for logged windows is spent;
// the log grows by a chunk only when folding freed less than half. The
// instance counts the windows its logs hold, and sends them early once
// they are many.
#pragma once

#include "metrics/lathist.h"
#include "proto/pb_glue.h"

#include <cstddef>
#include <cstdint>

inline constexpr int32_t TIMEBUCKET_RING_SIZE = 10;
// Open windows of a table.
inline constexpr uint32_t TIMEBUCKET_OPEN = 4;
// Windows a log's chunk holds: at first, and at most (a log that goes on
// growing gets larger chunks). Chunks up to FOLD_UPTO fold when full.
inline constexpr uint32_t TIMEBUCKET_CHUNK_FIRST = 64;
inline constexpr uint32_t TIMEBUCKET_CHUNK_MOST = 4096;
inline constexpr uint32_t TIMEBUCKET_CHUNK_FOLD_UPTO = 512;
// A log of this many chunks or more becomes one sorted chunk when taken.
inline constexpr size_t TIMEBUCKET_MERGE_FROM = 4;

// What a window has counted: the figures its record carries. latency_min
// means nothing while count is 0.
struct window_counts {
  int64_t count;
  int64_t size;  // key + value bytes
  int64_t latency_sum, latency_min, latency_max;  // ms
};

// Adds src to dst (of the same window); the sum saturates.
inline void window_counts_add(window_counts *dst, const window_counts &src) {
  if (src.count == 0)
    return;
  if (dst->count == 0 || src.latency_min < dst->latency_min)
    dst->latency_min = src.latency_min;
  if (dst->count == 0 || src.latency_max > dst->latency_max)
    dst->latency_max = src.latency_max;
  dst->count += src.count;
  dst->size += src.size;
  if (__builtin_add_overflow(dst->latency_sum, src.latency_sum, &dst->latency_sum))
    dst->latency_sum = INT64_MAX;
}

// A window, open in a slot or on the log.
struct timebucket {
  int64_t window;  // window start, a whole multiple of window_ms
  window_counts counts;
  lathist hist;  // filled only when the instance keeps histograms
};

struct timebucket_chunk {
  timebucket_chunk *next;
  uint32_t n, cap;
  uint32_t at;  // the next window to read, once folded (tp_batch_next)
  timebucket w[1];  // cap of them
};

// What the logs of an instance's tables share. A log adds its windows to
// waiting by TIMEBUCKET_COUNT_BY at a time, and takes them off when it is
// released (a pass's, once the pass has sent them).
struct timebucket_logs {
  // Windows the logs may still take, drawn by the chunk, before every chunk
  // that fills folds first.
  int64_t room;
  // Windows on the logs, counted by the log.
  int64_t waiting;
  // From this many waiting windows on, every count calls pass_wanted(arg):
  // the instance sends them early rather than let them pile up. 0: never.
  // Set before any table records.
  int64_t pass_from;
  void (*pass_wanted)(void *arg);
  void *arg;
};
// Windows a log counts at a time.
inline constexpr uint32_t TIMEBUCKET_COUNT_BY = 64;

// Windows put aside. Their room is drawn from logs->room and given back when
// they are released, as their count in logs->waiting is.
struct timebucket_log {
  timebucket_chunk *first, *last;
  // Windows in all chunks (a table's memory ends well before 2^32), and of
  // them those in logs->waiting.
  uint32_t n, counted;
  timebucket_logs *logs;
};

// What a pass takes of a table: its open windows and its log. Folded, each
// chunk and the open ones are in window order, each window once in each.
struct timebucket_batch {
  timebucket open[TIMEBUCKET_OPEN];
  uint32_t open_n, open_at;
  timebucket_log log;
};

struct timebuckets {
  int64_t window_ms;
  uint32_t open;  // slots in use, from the first
  // The slots' windows, side by side, so that finding one reads one line.
  int64_t open_window[TIMEBUCKET_OPEN];
  timebucket slots[TIMEBUCKET_OPEN];
  timebucket_log log;
  // Publishing state, touched by the pass only.
  int64_t seq;  // next record sequence of the partition; survives takes
  int64_t window_ring[TIMEBUCKET_RING_SIZE];  // recent window starts, -1 empty
  int32_t ring_idx;
  int32_t ring_size;
};

void timebuckets_init(timebuckets *tbs, int64_t window_ms);
// The open window of ts, opened if need be (putting the earliest open one
// on the log); none when the log cannot have the memory it needs. Logged
// windows draw their room from, and are counted in, *logs.
timebucket *timebucket_get(timebuckets *tbs, int64_t ts, timebucket_logs *logs);
// Moves every window of the table into *out and leaves the table empty;
// the sequence and the ring stay. Constant time.
void timebuckets_take(timebuckets *tbs, timebucket_batch *out);
// Sorts what a take handed over, as tp_batch_next reads it; off the lock.
void timebucket_batch_fold(timebucket_batch *batch);
// The next window of n folded batches (taken at one point from the tables
// of one topic-partition), in window order, each window once (the parts of
// all batches added up into the one returned); none after the last. Valid
// until the batches are released.
timebucket *timebucket_batches_next(timebucket_batch *batches, int n);
// Releases what a take handed over, histograms included.
void timebucket_batch_release(timebucket_batch *batch);
// Empties the ring of recent window starts.
void timebuckets_reset_ring(timebuckets *tbs);
// Releases every window; the table is empty afterwards.
void timebuckets_destroy(timebuckets *tbs);
// Adds what src counted to dst (the same window): count, size, latencies
// and histogram.
void timebucket_merge(timebucket *dst, const timebucket *src);
// The window record of a bucket, as the pass sends it (its histogram aside).
void timebucket_record(const timebucket *tb, MonitoringMessage *out);
