// Topic-partition map: from (topic, partition) to the entry holding the
// partition's window table. Entries are only removed by emptying the whole
// map. Whoever changes the map holds the instance's map lock; the map does
// no locking of its own.
//
// An entry's window table is guarded by the entry's own lock, so that
// topic-partitions recorded on different threads share no lock; the entry
// starts with the two cache lines that a message reads of it, so they
// share no written line either. An entry recorded from several threads at
// once (seen as contention on its lock) gets further tables, one per
// thread as far as they go, each under its own lock: a pass takes every
// table of the entry at one point and joins them (timebucket_batches_join),
// so the records are those one table would have given.
#pragma once

#include "metrics/tailq.h"
#include "metrics/timebucket.h"
#include "platform/cacheline.h"

#include <cstddef>
#include <cstdint>

// Tables of an entry recorded from several threads: its own and 63 more,
// so that a few threads seldom meet in one.
inline constexpr int TP_TABLES = TIMEBUCKET_JOIN_MAX;
// Contended acquisitions of an entry's lock after which it gets them.
inline constexpr uint32_t TP_CONTENDED_FROM = 64;

// What a table has counted of its current window and not yet added to the
// window's bucket: the messages of one window in a row are added here, in
// the cache line that recording reads anyway, and go into the bucket when
// a message of another window comes or a pass takes the table (tp_settle).
struct tp_accum {
  int64_t window;
  window_counts counts;  // count 0: nothing held
};

// A further table of an entry, in cache lines of its own.
struct alignas(IC_CACHE_LINE) tp_table {
  uint32_t lock;        // see platform/spinlock.h
  tp_accum acc;
  // The bucket of acc's window; none after a take, or while acc's window is
  // the run the log ends with.
  timebucket *last;
  timebuckets buckets;  // its chains are made when first used
};

struct tp {
  // The first cache line: what a message of an entry with one table
  // writes.
  uint32_t lock;
  int32_t partition;
  // The further tables (TP_TABLES - 1 of them, each made when a thread
  // first needs it), none until contended. Both the array and its tables
  // are made under lock and read with acquire.
  tp_table **tables;
  tp_accum acc;  // under lock
  // The second: the key that a lookup checks, read by every message.
  timebucket *last;  // as in tp_table
  char *topic;       // owned copy: name when it fits, else the heap
  uint32_t contended;  // under lock
  char name[44];
  // The own table, under lock.
  timebuckets buckets;
  uint64_t stamps;  // buckets made in all of the entry's tables
  // Under the map lock.
  tailq_link<tp> chain_link;
  tailq_link<tp> list_link;
  // The lookup index's count of additions when it last indexed the entry
  // (metrics/tpindex.h): the slot a renewal of the index keeps.
  uint32_t indexed;
  // The own table's chains follow the entry in its allocation.
};

struct tpmap {
  tailq_head<tp> *slots;  // chains ordered by partition, then topic, larger first
  tailq_head<tp> list;    // every entry in creation order
  int32_t slot_cnt;
  // Entries on the list. A pass reads it (and the list's head) under the
  // map lock and then walks that many entries without it: their links no
  // longer change.
  size_t count;
};

// djb2 over the topic's bytes, read as signed, seeded with the partition.
uint32_t tp_hash(const char *topic, int32_t partition);
// On allocation failure the map is left without slots and tp_get answers none.
void tpmap_init(tpmap *map, int32_t slot_cnt);
// Finds or creates the entry; none when memory for a new one cannot be had.
tp *tp_get(tpmap *map, const char *topic, int32_t partition, int32_t window_ms);
void tpmap_clear(tpmap *map);
void tpmap_destroy(tpmap *map);
// Releases one entry with its window tables, without unlinking it.
void tp_destroy(tp *entry);

// Adds what acc holds to its window's bucket (last), or to the run that
// tbs's log ends with when its bucket is not known yet, and empties it.
// Under the table's lock.
void tp_settle(tp_accum *acc, timebucket *last, timebuckets *tbs);

// Makes the array of further tables, none of them yet; false without
// memory. Under the entry's lock.
bool tp_tables_start(tp *entry);
// The further table i of an entry whose array exists, made if need be (its
// chains come with its first message); none without memory. Takes the
// entry's lock to make it.
tp_table *tp_table_get(tp *entry, int i);
