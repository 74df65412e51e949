#include "metrics/tp.h"

#include "platform/platform.h"

#include <cstring>

uint32_t tp_hash(const char *topic, int32_t partition) {
  uint32_t h = static_cast<uint32_t>(partition) + 177573u;
  for (const char *p = topic; *p; p++)
    h = h * 33u + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(*p)));
  return h;
}

namespace {
// Positive when the key (topic, partition) sorts after the entry.
int tp_cmp(const char *topic, int32_t partition, const tp *entry) {
  if (partition != entry->partition)
    return partition > entry->partition ? 1 : -1;
  return strcmp(topic, entry->topic);
}
}  // namespace

void tpmap_init(tpmap *map, int32_t slot_cnt) {
  memset(map, 0, sizeof *map);
  map->slot_cnt = slot_cnt;
  if (slot_cnt > 0)
    map->slots = static_cast<tailq_head<tp> *>(
        ic_malloc(sizeof(tailq_head<tp>) * static_cast<size_t>(slot_cnt)));
  if (map->slots)
    for (int32_t i = 0; i < slot_cnt; i++)
      tailq_init(&map->slots[i]);
  tailq_init(&map->list);
}

tp *tp_get(tpmap *map, const char *topic, int32_t partition, int32_t window_ms) {
  if (!map->slots)
    return nullptr;
  tailq_head<tp> *chain =
      &map->slots[tp_hash(topic, partition) % static_cast<uint32_t>(map->slot_cnt)];

  tp *at = chain->first;
  for (; at; at = at->chain_link.next) {
    int c = tp_cmp(topic, partition, at);
    if (c == 0)
      return at;
    if (c > 0)
      break;
  }

  auto *entry = static_cast<tp *>(ic_calloc(1, sizeof(tp)));
  if (!entry)
    return nullptr;
  entry->partition = partition;
  entry->topic = ic_strdup(topic);
  timebuckets_init(&entry->buckets, 31, static_cast<int64_t>(window_ms));
  if (!entry->topic || !entry->buckets.slots) {
    // A half-built entry is dropped; the next message of this
    // topic-partition tries again.
    tp_destroy(entry);
    return nullptr;
  }
  if (at)
    tailq_insert_before<&tp::chain_link>(at, entry);
  else
    tailq_insert_tail<&tp::chain_link>(chain, entry);
  tailq_insert_tail<&tp::list_link>(&map->list, entry);
  return entry;
}

void tpmap_clear(tpmap *map) {
  tailq_init(&map->list);
  if (map->slots) {
    for (int32_t i = 0; i < map->slot_cnt; i++) {
      tp *next;
      for (tp *entry = map->slots[i].first; entry; entry = next) {
        next = entry->chain_link.next;
        tp_destroy(entry);
      }
      tailq_init(&map->slots[i]);
    }
  }
  tailq_init(&map->list);
}

void tpmap_destroy(tpmap *map) {
  tpmap_clear(map);
  ic_free(map->slots);
  map->slots = nullptr;
}

void tp_destroy(tp *entry) {
  timebuckets_destroy(&entry->buckets);
  ic_free(entry->topic);
  ic_free(entry);
}
