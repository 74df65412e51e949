#include "metrics/tpindex.h"

#include "platform/platform.h"

#include <atomic>
#include <cstring>

namespace {

size_t slot_of(const char *topic, int32_t partition, size_t mask) {
  uint64_t h = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(topic)) ^
               (static_cast<uint64_t>(static_cast<uint32_t>(partition)) << 32);
  h *= 0x9e3779b97f4a7c15ULL;
  return static_cast<size_t>(h >> 32) & mask;
}

tp *entry_of(const tpindex_slot &s) {
  return std::atomic_ref<tp *const>(s.entry).load(std::memory_order_acquire);
}
void publish(tpindex_slot &s, tp *entry) {
  std::atomic_ref<tp *>(s.entry).store(entry, std::memory_order_release);
}

size_t table_bytes(size_t cap) {
  return sizeof(tpindex_table) + cap * sizeof(tpindex_slot);
}

// Publishes a new table of cap slots holding the current table's slots (or
// none of them, when starting afresh); false without memory.
bool replace_table(tpindex *idx, size_t cap, bool keep_slots) {
  auto *t = static_cast<tpindex_table *>(ic_calloc(1, table_bytes(cap)));
  if (!t)
    return false;
  t->slots = reinterpret_cast<tpindex_slot *>(t + 1);
  t->cap = cap;
  tpindex_table *old = idx->table;
  size_t used = 0;
  if (old && keep_slots) {
    for (size_t i = 0; i < old->cap; i++)
      if (old->slots[i].entry) {
        size_t j = slot_of(old->slots[i].topic, old->slots[i].partition, cap - 1);
        while (t->slots[j].entry)
          j = (j + 1) & (cap - 1);
        t->slots[j] = old->slots[i];
        used++;
      }
  }
  if (old)
    idx->kept_bytes += table_bytes(old->cap);
  t->older = old;
  idx->used = used;
  // Finders on the old table go on finding valid entries there: it stays.
  std::atomic_ref<tpindex_table *>(idx->table).store(t, std::memory_order_release);
  return true;
}

// Indexes entry for the address; gives up quietly without memory or once
// too much is kept, the map still finding the entry.
void index_entry(tpindex *idx, const char *topic, int32_t partition, tp *entry) {
  tpindex_table *t = idx->table;
  if (t) {
    size_t mask = t->cap - 1;
    for (size_t i = slot_of(topic, partition, mask); t->slots[i].entry; i = (i + 1) & mask) {
      tpindex_slot &s = t->slots[i];
      if (s.topic == topic && s.partition == partition) {
        // The address now names another topic: its entry takes the slot.
        publish(s, entry);
        return;
      }
    }
  }
  bool fresh = t && idx->used > 2 * idx->entries + 64;
  if (fresh || !t || (idx->used + 1) * 4 > t->cap * 3) {
    // Addresses that were given up (topic handles destroyed and made
    // again) would pile up: past twice the entries, start afresh.
    if (t && idx->kept_bytes + table_bytes(t->cap) > TPINDEX_KEPT_MAX)
      return;
    if (!replace_table(idx, !t ? 64 : fresh ? t->cap : t->cap * 2, !fresh))
      return;
    t = idx->table;
  }
  size_t mask = t->cap - 1;
  size_t i = slot_of(topic, partition, mask);
  while (t->slots[i].entry)
    i = (i + 1) & mask;
  t->slots[i].topic = topic;
  t->slots[i].partition = partition;
  publish(t->slots[i], entry);
  idx->used++;
}

}  // namespace

void tpindex_init(tpindex *idx) {
  memset(idx, 0, sizeof *idx);
}

void tpindex_destroy(tpindex *idx) {
  tpindex_table *t = idx->table;
  while (t) {
    tpindex_table *older = t->older;
    ic_free(t);
    t = older;
  }
  memset(idx, 0, sizeof *idx);
}

tp *tpindex_find(const tpindex *idx, const char *topic, int32_t partition) {
  const tpindex_table *t =
      std::atomic_ref<tpindex_table *const>(idx->table).load(std::memory_order_acquire);
  if (!t)
    return nullptr;
  size_t mask = t->cap - 1;
  for (size_t i = slot_of(topic, partition, mask);; i = (i + 1) & mask) {
    const tpindex_slot &s = t->slots[i];
    tp *e = entry_of(s);
    if (!e)
      return nullptr;
    if (s.topic == topic && s.partition == partition)
      return e->partition == partition && strcmp(e->topic, topic) == 0 ? e : nullptr;
  }
}

tp *tpindex_get(tpindex *idx, tpmap *map, const char *topic, int32_t partition, int32_t window_ms) {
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
