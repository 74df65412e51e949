// Topic-partition map: from (topic, partition) to the entry holding the
// partition's window table. Entries are only removed by emptying the whole
// map. The caller holds the instance's lock; the map does no locking.
#pragma once

#include "metrics/tailq.h"
#include "metrics/timebucket.h"

#include <cstdint>

struct tp {
  tailq_link<tp> chain_link;
  tailq_link<tp> list_link;
  int32_t partition;
  char *topic;  // owned copy
  timebuckets buckets;
};

struct tpmap {
  tailq_head<tp> *slots;  // chains ordered by partition, then topic, larger first
  tailq_head<tp> list;    // every entry in creation order
  int32_t slot_cnt;
};

// djb2 over the topic's bytes, read as signed, seeded with the partition.
uint32_t tp_hash(const char *topic, int32_t partition);
// On allocation failure the map is left without slots and tp_get answers none.
void tpmap_init(tpmap *map, int32_t slot_cnt);
// Finds or creates the entry; none when memory for a new one cannot be had.
tp *tp_get(tpmap *map, const char *topic, int32_t partition, int32_t window_ms);
void tpmap_clear(tpmap *map);
void tpmap_destroy(tpmap *map);
// Releases one entry with its window table, without unlinking it.
void tp_destroy(tp *entry);
