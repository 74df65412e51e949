// Topic-partition map: from (topic, partition) to the entry holding the
// partition's window table. Entries are only removed by emptying the whole
// map. Whoever changes the map holds the instance's map lock; the map does
// no locking of its own.
//
// An entry's window table is guarded by the entry's own lock, so that
// topic-partitions recorded on different threads share no lock; the entry
// starts a pair of cache lines of its own (IC_CACHE_PAIR), the first
// holding all that a message writes of it while messages keep to one
// window (a histogram's counts aside), so they share no written line
// either. An entry recorded from several threads at once (seen as
// contention on its lock) gets further tables, one per thread as far as
// they go, each under its own lock; a pass takes every table of the entry
// at one point and reads their windows merged (tp_batch_next), so the
// records are those one table would have given.
#pragma once

#include "metrics/tailq.h"
#include "metrics/timebucket.h"
#include "platform/cacheline.h"
#include "platform/spinlock.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

// Tables of an entry recorded from several threads: its own and 63 more,
// so that a few threads seldom meet in one.
inline constexpr int TP_TABLES = 64;
// Contended acquisitions of an entry's lock after which it gets them; the
// benchmark sets it out of reach to measure one lock per entry.
inline uint32_t TP_CONTENDED_FROM = 64;

// What a table has counted of its current window and not yet added to the
// window's slot: the messages of one window in a row are added here, in
// the cache line that recording reads anyway, and go into the slot when a
// message of another window comes or a pass takes the table (tp_settle).
struct tp_accum {
  int64_t window;
  window_counts counts;  // count 0: nothing held
};

// A further table of an entry, in cache lines of its own.
struct alignas(IC_CACHE_LINE) tp_table {
  uint32_t lock;  // see platform/spinlock.h
  tp_accum acc;
  timebucket *last;  // the slot of acc's window; none after a take
  timebuckets buckets;
};

struct tp {
  // The first cache line: what a message of an entry with one table
  // writes while its window stays the one acc holds.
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
  // Under the map lock.
  tailq_link<tp> chain_link;
  tailq_link<tp> list_link;
  // The lookup index's count of additions when it last indexed the entry
  // (metrics/tpindex.h): the slot a renewal of the index keeps.
  uint32_t indexed;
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

// What recording adds of one message.
struct tp_message {
  int64_t ts;       // a valid timestamp
  int64_t size;     // key + value bytes
  int64_t latency;  // ms, not negative
  int64_t hist_us;  // what the histogram counts, when the instance keeps one
};
// What recording needs of the instance.
struct tp_recording {
  int64_t window_ms;
  bool histogram;
  timebucket_logs *logs;  // what the tables' logs share (timebucket.h)
};

// Adds what acc holds to its window's slot (last) and empties it. Under the
// table's lock.
inline void tp_settle(tp_accum *acc, timebucket *last) {
  if (acc->counts.count == 0)
    return;
  window_counts_add(&last->counts, acc->counts);
  acc->counts.count = 0;
}

// A message of a window other than acc's: its slot found or opened, and acc
// restarted there. Under the table's lock.
void tp_table_open(tp_accum *acc, timebucket **last, timebuckets *tbs, const tp_message &m,
                   const tp_recording &r);

// Adds the message to one table of its entry; the caller holds the table's
// lock.
inline void tp_table_add(tp_accum *acc, timebucket **last, timebuckets *tbs, const tp_message &m,
                         const tp_recording &r) {
  window_counts &c = acc->counts;
  if (c.count == 0 ||
      static_cast<uint64_t>(m.ts - acc->window) >= static_cast<uint64_t>(r.window_ms)) {
    tp_table_open(acc, last, tbs, m, r);
    return;
  }
  c.count++;
  c.size += m.size;
  if (m.latency < c.latency_min)
    c.latency_min = m.latency;
  if (m.latency > c.latency_max)
    c.latency_max = m.latency;
  // Old messages read again and again can carry the sum past 2^63 ms.
  if (__builtin_add_overflow(c.latency_sum, m.latency, &c.latency_sum))
    c.latency_sum = INT64_MAX;
  if (r.histogram)
    lathist_add(&(*last)->hist, m.hist_us);
}

// Makes the array of further tables, none of them yet; false without
// memory. Under the entry's lock.
bool tp_tables_start(tp *entry);
// The further table i of an entry whose array exists, made if need be;
// none without memory. Takes the entry's lock to make it.
tp_table *tp_table_get(tp *entry, int i);
// The table a thread records into, among an entry's further tables.
int tp_table_of_thread();

// Records one message into its entry: the entry's own table, or the further
// table of the thread once the entry has them.
inline void tp_record(tp *entry, const tp_message &m, const tp_recording &r) {
  tp_table **tables = std::atomic_ref<tp_table **>(entry->tables).load(std::memory_order_acquire);
  if (tables) {
    // Recorded from several threads: each thread keeps to one further
    // table, its own as far as they go; the entry's first cache line is
    // then only read.
    if (tp_table *t = tp_table_get(entry, tp_table_of_thread())) {
      ic_spin_lock(&t->lock);
      tp_table_add(&t->acc, &t->last, &t->buckets, m, r);
      ic_spin_unlock(&t->lock);
      return;
    }
    // Without memory for it the entry's own table serves.
  }
  if (!ic_spin_trylock(&entry->lock)) {
    ic_spin_lock(&entry->lock);
    // Other threads record this entry at the same time (a pass takes the
    // lock only once in a while, and clears the count).
    if (!tables && ++entry->contended >= TP_CONTENDED_FROM)
      tp_tables_start(entry);
  }
  tp_table_add(&entry->acc, &entry->last, &entry->buckets, m, r);
  ic_spin_unlock(&entry->lock);
}

// The windows a pass takes from an entry, per table (the entry's own
// first), each table's folded.
struct tp_batch {
  timebucket_batch tables[TP_TABLES];
  int n;
};
// The hand-over: every table's windows leave the entry at one point (every
// one of their locks held), and recording goes on into empty tables
// meanwhile; they are folded after the locks are let go.
void tp_take(tp *entry, tp_batch *out);
// The batch's next window, in window order, each window once (the parts of
// several tables added up); none after the last. Valid until the release.
timebucket *tp_batch_next(tp_batch *batch);
void tp_batch_release(tp_batch *batch);
