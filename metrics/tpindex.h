// A lookup index in front of the topic-partition map. The map keeps its 31
// slots (its chains and lists are what the publishing pass walks), so with
// thousands of topic-partitions its chains grow long; recording finds its
// entry here instead, by the address of librdkafka's topic name (stable for
// the topic handle's life) and the partition. Every hit is checked against
// the entry's own partition and topic, so a reused address cannot return a
// wrong entry. The caller holds the instance's lock.
#pragma once

#include "metrics/tp.h"

#include <cstddef>
#include <cstdint>

struct tpindex_slot {
  const char *topic;  // the caller's topic name address
  int32_t partition;
  tp *entry;  // none: free slot
  // The window last recorded into, valid while gen is the caller's current
  // generation (the publishing pass releases buckets and moves it on).
  timebucket *bucket;
  int64_t window;
  uint64_t gen;
};

struct tpindex {
  tpindex_slot *slots;
  size_t cap;      // a power of two, or 0
  size_t used;     // occupied slots
  size_t entries;  // entries of the map seen created through the index
};

void tpindex_init(tpindex *idx);
void tpindex_destroy(tpindex *idx);
// tp_get with the index in front: the same entry, found without walking the
// map's chain once it is indexed. None when memory for a new entry cannot be
// had.
tp *tpindex_get(tpindex *idx, tpmap *map, const char *topic, int32_t partition, int32_t window_ms);
// The same, giving back the index slot that holds the entry; none when the
// entry could not be had, or could not be indexed (*entry is then set).
tpindex_slot *tpindex_lookup(tpindex *idx, tpmap *map, const char *topic, int32_t partition,
                             int32_t window_ms, tp **entry);
