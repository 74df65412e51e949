// Time-window buckets: a topic-partition's table from message timestamp to
// the accumulator of its window, plus the partition's publishing state (the
// record sequence and the ring of recent window starts). The caller holds
// the topic-partition's lock; the table does no locking.
//
// The table keeps 31 chains and a list in creation order (the list is what
// the publishing pass walks). A topic-partition that collects many windows
// before a pass (a consumer reading years of history) gets a lookup in
// front of the chains, so that finding a window stays constant time; the
// chains then keep the first windows only, and later ones are on the list
// and in the lookup.
#pragma once

#include "metrics/lathist.h"
#include "metrics/tailq.h"
#include "proto/pb_glue.h"

#include <cstddef>
#include <cstdint>

inline constexpr int32_t TIMEBUCKET_RING_SIZE = 10;
// Windows in a table from which on the lookup serves.
inline constexpr size_t TIMEBUCKET_LOOKUP_FROM = 8;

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

struct timebucket {
  window_counts counts;
  lathist hist;  // filled only when the instance keeps histograms
  int64_t window;  // window start, a whole multiple of window_ms
  // When the bucket was made, among all buckets of its topic-partition's
  // tables (see tp.h); orders windows recorded into several tables.
  uint64_t stamp;
  tailq_link<timebucket> chain_link;
  tailq_link<timebucket> list_link;
};

// Open addressing from window start to bucket; the key beside the bucket,
// so that probing reads no bucket.
struct timebucket_lookup {
  struct slot {
    int64_t window;
    timebucket *tb;  // none: free
  };
  slot *slots;
  size_t cap;  // a power of two
  size_t used;
  int32_t bits;  // log2(cap)
};

// A run: messages of one window in a row, counted before their window's
// bucket is looked for. A table with many windows (a consumer reading
// history) logs its runs instead of finding a bucket for each, and the pass
// adds them to their windows, off the recording thread. stamp is what the
// window's bucket takes if the run is its first.
struct timebucket_run {
  int64_t window;
  uint64_t stamp;
  window_counts counts;
};

struct timebucket_run_chunk {
  timebucket_run_chunk *next;
  uint32_t n, cap;
  timebucket_run runs[1];  // cap of them
};

// Runs in the order they began. Their room is drawn from *room (runs, shared
// by the instance's tables) and given back when they are folded.
struct timebucket_log {
  timebucket_run_chunk *first, *last;
  size_t runs;
  int64_t *room;
};

// Runs a chunk holds, at first and at most: a table that logs gets more
// room as it goes on logging.
inline constexpr uint32_t TIMEBUCKET_RUNS_FIRST = 64;
inline constexpr uint32_t TIMEBUCKET_RUNS_MOST = 4096;
// Runs after which a table folds its log once to see what it logs: mostly
// new windows (history), and it goes on logging; mostly windows it already
// has (timestamps that go back and forth among a few), and it finds their
// buckets as it records until the next take.
inline constexpr size_t TIMEBUCKET_LOG_PROBE = 512;

// The windows a pass takes over from a table, in creation order, and the
// runs logged after them.
struct timebucket_batch {
  tailq_head<timebucket> list;
  timebucket_lookup lookup;
  timebucket_log log;
};

struct timebuckets {
  tailq_head<timebucket> *slots;  // slot_cnt chains, largest window first
  tailq_head<timebucket> list;    // every bucket in creation order
  int64_t window_ms;
  size_t count;                   // buckets in the table
  timebucket_lookup lookup;       // none (no slots) below TIMEBUCKET_LOOKUP_FROM
  // Publishing state, touched by the pass only.
  int64_t seq;  // next record sequence of the partition; survives clears
  int64_t window_ring[TIMEBUCKET_RING_SIZE];  // recent window starts, -1 empty
  int32_t ring_idx;
  int32_t ring_size;
  int32_t slot_cnt;
  bool own_slots;  // slots were allocated by timebuckets_init
  // The lookup served and gave up (no memory) since the last take: windows
  // made meanwhile are on no chain, and the list is searched instead.
  bool unlinked;
  // Runs not yet in buckets, all later than the buckets' own messages.
  timebucket_log log;
  // Since the last take: the log was folded to see what it holds
  // (TIMEBUCKET_LOG_PROBE), and showed mostly windows the table had.
  bool probed, direct;
};

// On allocation failure the table is left without slots and every
// timebucket_get answers none. With storage (room for slot_cnt chain
// heads, owned by the caller) nothing is allocated.
void timebuckets_init(timebuckets *tbs, int32_t slot_cnt, int64_t window_ms,
                      tailq_head<timebucket> *storage = nullptr);
// Finds or creates the bucket of the window holding ts; none when memory
// for a new bucket cannot be had. A new bucket takes its stamp from
// *stamps (shared by tables whose buckets are joined), when given.
timebucket *timebucket_get(timebuckets *tbs, int64_t ts, uint64_t *stamps = nullptr);
// Moves every bucket of the table (its lookup and its log too) into *out
// and leaves the table empty; the sequence and the ring stay. Constant time
// but for the chains' heads.
void timebuckets_take(timebuckets *tbs, timebucket_batch *out);
// Begins a run of the window at the end of the log, with no counts yet;
// none when *room has no runs left for a new chunk or memory cannot be had.
timebucket_run *timebuckets_log_run(timebuckets *tbs, int64_t window, uint64_t stamp,
                                    int64_t *room);
// The run that the log ends with; none when it is empty.
timebucket_run *timebuckets_last_run(const timebuckets *tbs);
// Whether the table logs its next run: from TIMEBUCKET_LOOKUP_FROM
// windows on, unless the log, folded once at TIMEBUCKET_LOG_PROBE runs
// (here, with the run it ends with complete), held mostly windows the
// table had.
bool timebuckets_logs(timebuckets *tbs);
// Adds the logged runs to the buckets of their windows, in order, and
// empties the log (a run whose window needs a bucket that memory cannot be
// had for is lost, as a message would be).
void timebuckets_fold(timebuckets *tbs);
// The same for what a take handed over: afterwards the batch's list holds
// every window, in the order of its first message.
void timebucket_batch_fold(timebucket_batch *batch);
// Releases what a take handed over: the lookup, the log, and the buckets
// unless the caller has already released each of them.
void timebucket_batch_release(timebucket_batch *batch, bool free_buckets);
// Empties the ring of recent window starts.
void timebuckets_reset_ring(timebuckets *tbs);
// Empties every chain, the list and the ring; with free_buckets off the
// caller has already released every bucket.
void timebuckets_clear(timebuckets *tbs, bool free_buckets);
void timebuckets_destroy(timebuckets *tbs);
// Releases one bucket without unlinking it.
void timebucket_destroy(timebucket *tb);
// Adds what src counted to dst (the same window): count, size, latencies
// and histogram.
void timebucket_merge(timebucket *dst, const timebucket *src);
// The window record of a bucket, as the pass sends it (its histogram aside).
void timebucket_record(const timebucket *tb, MonitoringMessage *out);
// Tables a join takes at most.
inline constexpr int TIMEBUCKET_JOIN_MAX = 64;
// Joins batches taken at one point from several tables of a topic-partition
// into batches[0]: windows in the order their first bucket was made (by
// stamp), each once, the others' buckets merged into it and released.
void timebucket_batches_join(timebucket_batch *batches, int n);
