// A lookup index in front of the topic-partition map. The map keeps its 31
// slots (the publishing pass walks its list, not the chains), so with
// thousands of topic-partitions its chains grow long; recording finds its
// entry here instead, by the address of librdkafka's topic name (stable for
// the topic handle's life) and the partition. Every hit is checked against
// the entry's own partition and topic, so a reused address, or a slot read
// while it changes, cannot return a wrong entry.
//
// Finding takes no lock and writes nothing, so recording threads share no
// written cache line here. Changes happen under the instance's map lock.
//
// Topic handles made anew leave addresses no message uses any more. Once
// the current table holds more than twice as many slots as the map has
// entries (plus 64), the index renews it: for each entry the slot of the
// address it was indexed by last goes into a table of the same size, which
// replaces it, and the replaced table is kept as the spare that the next
// renewal empties and fills. A topic in use at one address keeps its slots;
// an address dropped while still in use costs its next message one lookup
// through the map lock, which indexes it again: nothing falls back for
// good.
//
// No table is released before the index is destroyed, and none changes
// size, so a finder may go on reading a table that was replaced, even while
// it is emptied and filled anew: it then finds the entry, a free slot (a
// miss, which the map answers) or an entry the check turns away, and it
// looks at no more slots than the table has. Memory stays bounded: the
// current table and its spare, and the smaller tables outgrown, never
// written again, which together take no more than those two; all of them
// at most about 4 x 5.4 slots of 24 bytes per entry of the map.
#pragma once

#include "metrics/tp.h"

#include <cstddef>
#include <cstdint>

struct tpindex_slot {
  const char *topic;  // the caller's topic name address
  int32_t partition;
  uint32_t added;  // the index's count of additions when it was filled
                   // (the entry's indexed, while it is the entry's latest)
  tp *entry;       // published last; none: free slot
};

struct tpindex_table {
  tpindex_slot *slots;   // cap of them
  size_t cap;            // a power of two
  tpindex_table *older;  // of the tables outgrown, for release
};

struct tpindex {
  tpindex_table *table;    // published; none before the first entry
  tpindex_table *spare;    // the one the last renewal replaced, same size
  tpindex_table *outgrown; // smaller tables, never written again
  size_t used;       // occupied slots of the current table
  size_t entries;    // entries of the map seen created through the index
  uint32_t added;    // slots filled so far (wraps)
  size_t bytes;      // of all its tables
  uint64_t gets;     // lookups through tpindex_get: under the map lock
};

void tpindex_init(tpindex *idx);
void tpindex_destroy(tpindex *idx);
// The entry indexed for this address and partition, or none (not indexed,
// or the address now names another topic). Any thread, no lock.
tp *tpindex_find(const tpindex *idx, const char *topic, int32_t partition);
// tp_get with the index in front: the same entry, indexed for next time.
// None when memory for a new entry cannot be had. Under the map lock.
tp *tpindex_get(tpindex *idx, tpmap *map, const char *topic, int32_t partition, int32_t window_ms);
