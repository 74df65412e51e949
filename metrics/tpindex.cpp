#include "metrics/tpindex.h"

#include "platform/platform.h"

#include <atomic>
#include <cstring>

// Orderings. The table pointer is stored with release once the table's
// slots are filled, and loaded with acquire: a finder sees the table's
// size (never changed) and its slots as published. A slot's entry is
// stored with release after its key, and loaded with acquire before the
// key: the entry's own topic and partition, which the finder checks, were
// written before any slot held it. The key is stored and loaded relaxed:
// in a table filled anew under a finder, key and entry may come from two
// fillings, and the check on the entry's own fields turns that away.
// Emptying a slot is a relaxed store of none: a finder that sees it stops
// with a miss. Nothing else is shared with finders.

namespace {

size_t slot_of(const char *topic, int32_t partition, size_t mask) {
  uint64_t h = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(topic)) ^
               (static_cast<uint64_t>(static_cast<uint32_t>(partition)) << 32);
  h *= 0x9e3779b97f4a7c15ULL;
  return static_cast<size_t>(h >> 32) & mask;
}

size_t table_bytes(size_t cap) {
  return sizeof(tpindex_table) + cap * sizeof(tpindex_slot);
}

tpindex_table *new_table(tpindex *idx, size_t cap) {
  auto *t = static_cast<tpindex_table *>(ic_calloc(1, table_bytes(cap)));
  if (!t)
    return nullptr;
  t->slots = reinterpret_cast<tpindex_slot *>(t + 1);
  t->cap = cap;
  idx->bytes += table_bytes(cap);
  return t;
}

// Under the map lock, into a table that finders may be reading.
void fill(tpindex_slot &s, const char *topic, int32_t partition, uint32_t added, tp *entry) {
  std::atomic_ref<const char *>(s.topic).store(topic, std::memory_order_relaxed);
  std::atomic_ref<int32_t>(s.partition).store(partition, std::memory_order_relaxed);
  s.added = added;  // read under the map lock only
  std::atomic_ref<tp *>(s.entry).store(entry, std::memory_order_release);
}

// A new slot for the address: the entry's latest.
void add(tpindex *idx, tpindex_slot &s, const char *topic, int32_t partition, tp *entry) {
  entry->indexed = idx->added;
  fill(s, topic, partition, idx->added++, entry);
}

// Puts a slot where probing from its key finds it; t has room.
void place(tpindex_table *t, const tpindex_slot &s) {
  size_t mask = t->cap - 1;
  size_t j = slot_of(s.topic, s.partition, mask);
  while (t->slots[j].entry)
    j = (j + 1) & mask;
  fill(t->slots[j], s.topic, s.partition, s.added, s.entry);
}

void publish(tpindex *idx, tpindex_table *t) {
  std::atomic_ref<tpindex_table *>(idx->table).store(t, std::memory_order_release);
}

void push_outgrown(tpindex *idx, tpindex_table *t) {
  if (t) {
    t->older = idx->outgrown;
    idx->outgrown = t;
  }
}

// A table twice the size with every slot; false without memory. The
// tables of the old size are not written again.
bool grow(tpindex *idx) {
  tpindex_table *old = idx->table;
  tpindex_table *t = new_table(idx, old ? old->cap * 2 : 64);
  if (!t)
    return false;
  if (old)
    for (size_t i = 0; i < old->cap; i++)
      if (old->slots[i].entry)
        place(t, old->slots[i]);
  publish(idx, t);
  push_outgrown(idx, old);
  push_outgrown(idx, idx->spare);
  idx->spare = nullptr;
  return true;
}

// The current table's slots of the addresses each entry was indexed by
// last into the spare (made the first time), which replaces it; false
// without memory.
bool renew(tpindex *idx) {
  tpindex_table *old = idx->table;
  tpindex_table *t = idx->spare;
  if (!t) {
    t = new_table(idx, old->cap);
    if (!t)
      return false;
  } else {
    for (size_t i = 0; i < t->cap; i++)
      std::atomic_ref<tp *>(t->slots[i].entry).store(nullptr, std::memory_order_relaxed);
  }
  size_t used = 0;
  for (size_t i = 0; i < old->cap; i++) {
    const tpindex_slot &s = old->slots[i];
    if (s.entry && s.entry->indexed == s.added) {
      place(t, s);
      used++;
    }
  }
  publish(idx, t);
  idx->spare = old;
  idx->used = used;
  return true;
}

// Indexes entry for the address; gives up quietly without memory, the map
// still finding the entry (and the next first message trying again).
void index_entry(tpindex *idx, const char *topic, int32_t partition, tp *entry) {
  tpindex_table *t = idx->table;
  if (t) {
    size_t mask = t->cap - 1;
    for (size_t i = slot_of(topic, partition, mask); t->slots[i].entry; i = (i + 1) & mask) {
      tpindex_slot &s = t->slots[i];
      if (s.topic == topic && s.partition == partition) {
        // The address now names another topic: its entry takes the slot.
        add(idx, s, topic, partition, entry);
        return;
      }
    }
  }
  bool full = !t || (idx->used + 1) * 4 > t->cap * 3;
  if (t && idx->used > 2 * idx->entries + 64) {
    // Addresses that were given up (topic handles destroyed and made
    // again) would pile up.
    if (!renew(idx) && full)
      return;
  } else if (full && !grow(idx)) {
    return;
  }
  t = idx->table;
  size_t mask = t->cap - 1;
  size_t i = slot_of(topic, partition, mask);
  while (t->slots[i].entry)
    i = (i + 1) & mask;
  add(idx, t->slots[i], topic, partition, entry);
  idx->used++;
}

void release_chain(tpindex_table *t) {
  while (t) {
    tpindex_table *older = t->older;
    ic_free(t);
    t = older;
  }
}

}  // namespace

void tpindex_init(tpindex *idx) {
  memset(idx, 0, sizeof *idx);
}

void tpindex_destroy(tpindex *idx) {
  ic_free(idx->table);
  ic_free(idx->spare);
  release_chain(idx->outgrown);
  memset(idx, 0, sizeof *idx);
}

tp *tpindex_find(const tpindex *idx, const char *topic, int32_t partition) {
  const tpindex_table *t =
      std::atomic_ref<tpindex_table *const>(idx->table).load(std::memory_order_acquire);
  if (!t)
    return nullptr;
  size_t mask = t->cap - 1;
  size_t i = slot_of(topic, partition, mask);
  // A table filled anew while it is read may show no free slot on the way.
  for (size_t n = 0; n <= mask; n++, i = (i + 1) & mask) {
    const tpindex_slot &s = t->slots[i];
    tp *e = std::atomic_ref<tp *const>(s.entry).load(std::memory_order_acquire);
    if (!e)
      return nullptr;
    if (std::atomic_ref<const char *const>(s.topic).load(std::memory_order_relaxed) == topic &&
        std::atomic_ref<const int32_t>(s.partition).load(std::memory_order_relaxed) == partition)
      return e->partition == partition && strcmp(e->topic, topic) == 0 ? e : nullptr;
  }
  return nullptr;
}

tp *tpindex_get(tpindex *idx, tpmap *map, const char *topic, int32_t partition, int32_t window_ms) {
  idx->gets++;
  if (tp *e = tpindex_find(idx, topic, partition))
    return e;
  size_t before = map->count;
  tp *entry = tp_get(map, topic, partition, window_ms);
  if (!entry)
    return nullptr;
  if (map->count != before)
    idx->entries++;
  index_entry(idx, topic, partition, entry);
  return entry;
}
