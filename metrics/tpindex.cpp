#include "metrics/tpindex.h"

#include "platform/platform.h"

#include <cstring>

namespace {

size_t slot_of(const char *topic, int32_t partition, size_t mask) {
  uint64_t h = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(topic)) ^
               (static_cast<uint64_t>(static_cast<uint32_t>(partition)) << 32);
  h *= 0x9e3779b97f4a7c15ULL;
  return static_cast<size_t>(h >> 32) & mask;
}

void place(tpindex_slot *slots, size_t mask, const tpindex_slot &s) {
  size_t i = slot_of(s.topic, s.partition, mask);
  while (slots[i].entry)
    i = (i + 1) & mask;
  slots[i] = s;
}

// Doubles the table (or starts it); false when no memory, in which case the
// index simply stays as it is.
bool grow(tpindex *idx) {
  size_t cap = idx->cap ? idx->cap * 2 : 64;
  auto *slots = static_cast<tpindex_slot *>(ic_calloc(cap, sizeof(tpindex_slot)));
  if (!slots)
    return false;
  for (size_t i = 0; i < idx->cap; i++)
    if (idx->slots[i].entry)
      place(slots, cap - 1, idx->slots[i]);
  ic_free(idx->slots);
  idx->slots = slots;
  idx->cap = cap;
  return true;
}

}  // namespace

void tpindex_init(tpindex *idx) {
  memset(idx, 0, sizeof *idx);
}

void tpindex_destroy(tpindex *idx) {
  ic_free(idx->slots);
  memset(idx, 0, sizeof *idx);
}

tpindex_slot *tpindex_lookup(tpindex *idx, tpmap *map, const char *topic, int32_t partition,
                             int32_t window_ms, tp **entry_out) {
  if (idx->cap) {
    size_t mask = idx->cap - 1;
    for (size_t i = slot_of(topic, partition, mask); idx->slots[i].entry; i = (i + 1) & mask) {
      tpindex_slot &s = idx->slots[i];
      if (s.topic == topic && s.partition == partition) {
        if (s.entry->partition == partition && strcmp(s.entry->topic, topic) == 0) {
          *entry_out = s.entry;
          return &s;
        }
        // The address now names another topic: this slot is stale.
        tp *entry = tp_get(map, topic, partition, window_ms);
        *entry_out = entry;
        if (!entry)
          return nullptr;
        s = {topic, partition, entry, nullptr, 0, 0};
        return &s;
      }
    }
  }

  tp **last_before = map->list.last;
  tp *entry = tp_get(map, topic, partition, window_ms);
  *entry_out = entry;
  if (!entry)
    return nullptr;
  if (map->list.last != last_before)
    idx->entries++;
  // Addresses that were given up (topic handles destroyed and made again)
  // would pile up: past twice the entries, start the index afresh.
  if (idx->used > 2 * idx->entries + 64) {
    memset(idx->slots, 0, idx->cap * sizeof(tpindex_slot));
    idx->used = 0;
  }
  if ((idx->used + 1) * 2 > idx->cap && !grow(idx))
    return nullptr;
  size_t mask = idx->cap - 1;
  size_t i = slot_of(topic, partition, mask);
  while (idx->slots[i].entry)
    i = (i + 1) & mask;
  idx->slots[i] = {topic, partition, entry, nullptr, 0, 0};
  idx->used++;
  return &idx->slots[i];
}

tp *tpindex_get(tpindex *idx, tpmap *map, const char *topic, int32_t partition, int32_t window_ms) {
  tp *entry;
  tpindex_lookup(idx, map, topic, partition, window_ms, &entry);
  return entry;
}
