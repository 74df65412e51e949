#include "metrics/tp.h"

#include "platform/os.h"
#include "platform/platform.h"
#include "platform/spinlock.h"

#include <atomic>
#include <cstddef>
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

  // Keys run from larger to smaller, so the walk stops at the first entry the key sorts after,
  // which is also the insertion point. With partitions 9, 5 and 2 chained, 4 stops at 2 and goes
  // before it; 1 runs off the end and is appended.
  tp *at = chain->first;
  for (; at; at = at->chain_link.next) {
    int c = tp_cmp(topic, partition, at);
    if (c == 0)
      return at;
    if (c > 0)
      break;
  }

  auto *entry = static_cast<tp *>(ic_calloc_lines(sizeof(tp), true));
  if (!entry)
    return nullptr;
  entry->partition = partition;
  size_t len = strlen(topic);
  // The 44 bytes of name hold 43 characters and the terminator; a topic of 44 characters goes to
  // the heap.
  if (len < sizeof entry->name) {
    memcpy(entry->name, topic, len + 1);
    entry->topic = entry->name;
  } else {
    entry->topic = ic_strdup(topic);
  }
  // Initialised before the topic check because tp_destroy, on the failure path, destroys the
  // buckets too.
  timebuckets_init(&entry->buckets, static_cast<int64_t>(window_ms));
  if (!entry->topic) {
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
  map->count++;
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
  map->count = 0;
}

void tpmap_destroy(tpmap *map) {
  tpmap_clear(map);
  ic_free(map->slots);
  map->slots = nullptr;
}

void tp_destroy(tp *entry) {
  timebuckets_destroy(&entry->buckets);
  if (tp_table **tables = entry->tables) {
    for (int i = 0; i < TP_TABLES - 1; i++)
      if (tables[i]) {
        timebuckets_destroy(&tables[i]->buckets);
        ic_free_lines(tables[i]);
      }
    ic_free(tables);
  }
  if (entry->topic != entry->name)
    ic_free(entry->topic);
  ic_free_lines(entry);
}

void tp_table_open(tp_accum *acc, timebucket **last, timebuckets *tbs, const tp_message &m,
                   const tp_recording &r) {
  // The window that ends is complete in its slot before the slot may go
  // on the log.
  if (acc->counts.count)
    tp_settle(acc, *last);
  timebucket *tb = timebucket_get(tbs, m.ts, r.logs);
  // Without memory for the log the message goes uncounted.
  if (!tb)
    return;
  *last = tb;
  acc->window = tb->window;
  window_counts &c = acc->counts;
  c.count = 1;
  c.size = m.size;
  c.latency_sum = c.latency_min = c.latency_max = m.latency;
  if (r.histogram)
    lathist_add(&tb->hist, m.hist_us);
}

bool tp_tables_start(tp *entry) {
  // Recorders read the pointer without the lock, so this read too goes
  // through atomic_ref (relaxed: the lock orders it).
  if (std::atomic_ref<tp_table **>(entry->tables).load(std::memory_order_relaxed))
    return true;
  auto *tables = static_cast<tp_table **>(ic_calloc(TP_TABLES - 1, sizeof(tp_table *)));
  if (!tables)
    return false;
  std::atomic_ref<tp_table **>(entry->tables).store(tables, std::memory_order_release);
  return true;
}

tp_table *tp_table_get(tp *entry, int i) {
  tp_table *&slot = entry->tables[i];
  if (tp_table *t = std::atomic_ref<tp_table *>(slot).load(std::memory_order_acquire))
    return t;
  // Made under the entry's lock, so that a pass, which holds it while it
  // takes the tables over, sees every table there is.
  ic_spin_lock(&entry->lock);
  // Another thread may have made the table between the unlocked look and the lock; without this
  // second look its table and counts would be lost.
  tp_table *t = std::atomic_ref<tp_table *>(slot).load(std::memory_order_relaxed);
  if (!t) {
    t = static_cast<tp_table *>(ic_calloc_lines(sizeof(tp_table)));
    if (t) {
      timebuckets_init(&t->buckets, entry->buckets.window_ms);
      std::atomic_ref<tp_table *>(slot).store(t, std::memory_order_release);
    }
  }
  ic_spin_unlock(&entry->lock);
  return t;
}

int tp_table_of_thread() {
  uint64_t h = ic_os_thread_tag() * 0x9e3779b97f4a7c15ULL;
  // The remainder is 0 to 62, matching the array of further tables. Threads may share an index,
  // hence the lock in each table.
  return static_cast<int>((h >> 32) % (TP_TABLES - 1));
}

void tp_take(tp *entry, tp_batch *out) {
  tp_table *held[TP_TABLES - 1];
  int nheld = 0;
  // The order is entry first, then tables. A recorder never holds both: tp_table_get lets the
  // entry's lock go before the table's is taken.
  ic_spin_lock(&entry->lock);
  // Further tables are made under the entry's lock: these are all.
  if (tp_table **tables = entry->tables)
    for (int i = 0; i < TP_TABLES - 1; i++)
      if (tables[i]) {
        held[nheld++] = tables[i];
        ic_spin_lock(&tables[i]->lock);
      }
  // Held counts must reach their slot before it leaves with the batch. Settling also leaves count
  // at 0, so the next message opens a window before last, now null, is used.
  tp_settle(&entry->acc, entry->last);
  timebuckets_take(&entry->buckets, &out->tables[0]);
  entry->last = nullptr;
  entry->contended = 0;
  for (int i = 0; i < nheld; i++) {
    tp_settle(&held[i]->acc, held[i]->last);
    // Held tables are packed: if only further tables 3 and 10 exist, they land in out->tables[1]
    // and [2], and n is 3.
    timebuckets_take(&held[i]->buckets, &out->tables[i + 1]);
    held[i]->last = nullptr;
  }
  for (int i = nheld - 1; i >= 0; i--)
    ic_spin_unlock(&held[i]->lock);
  ic_spin_unlock(&entry->lock);
  out->n = nheld + 1;
  for (int i = 0; i < out->n; i++)
    timebucket_batch_fold(&out->tables[i]);
}

timebucket *tp_batch_next(tp_batch *batch) {
  return timebucket_batches_next(batch->tables, batch->n);
}

void tp_batch_release(tp_batch *batch) {
  for (int i = 0; i < batch->n; i++)
    timebucket_batch_release(&batch->tables[i]);
  batch->n = 0;
}
