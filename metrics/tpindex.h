// A lookup index in front of the topic-partition map. The map keeps its 31
// slots (its chains and lists are what the publishing pass walks), so with
// thousands of topic-partitions its chains grow long; recording finds its
// entry here instead, by the address of librdkafka's topic name (stable for
// the topic handle's life) and the partition. Every hit is checked against
// the entry's own partition and topic, so a reused address cannot return a
// wrong entry.
//
// Finding takes no lock and writes nothing, so recording threads share no
// written cache line here. Adding happens under the instance's map lock: a
// slot's key is written before its entry is published, a key never changes
// once published (a reused address gets its new entry in the same slot),
// and a grown table is filled before it is published. Tables replaced are
// kept for finders still reading them until the index is destroyed, up to
// a bound; past it, addresses not yet indexed are found through the map.
#pragma once

#include "metrics/tp.h"

#include <cstddef>
#include <cstdint>

struct tpindex_slot {
  const char *topic;  // the caller's topic name address
  int32_t partition;
  tp *entry;  // published last; none: free slot
};

struct tpindex_table {
  tpindex_slot *slots;   // cap of them
  size_t cap;            // a power of two
  tpindex_table *older;  // tables this one replaced, for release
};

struct tpindex {
  tpindex_table *table;  // published; none before the first entry
  size_t used;        // occupied slots of the current table
  size_t entries;     // entries of the map seen created through the index
  size_t kept_bytes;  // of tables replaced
};

// What the index keeps at most of tables it replaced.
inline constexpr size_t TPINDEX_KEPT_MAX = size_t{4} << 20;

void tpindex_init(tpindex *idx);
void tpindex_destroy(tpindex *idx);
// The entry indexed for this address and partition, or none (not indexed,
// or the address now names another topic). Any thread, no lock.
tp *tpindex_find(const tpindex *idx, const char *topic, int32_t partition);
// tp_get with the index in front: the same entry, indexed for next time.
// None when memory for a new entry cannot be had. Under the map lock.
tp *tpindex_get(tpindex *idx, tpmap *map, const char *topic, int32_t partition, int32_t window_ms);
