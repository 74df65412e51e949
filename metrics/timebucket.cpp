#include "metrics/timebucket.h"

#include "platform/platform.h"

#include <atomic>
#include <cstring>

namespace {

size_t lookup_slot(int64_t window, int64_t window_ms, size_t mask) {
  // Window starts are multiples of window_ms: hash their index.
  uint64_t h = static_cast<uint64_t>(window / window_ms) * 0x9e3779b97f4a7c15ULL;
  return static_cast<size_t>(h >> 32) & mask;
}

void lookup_place(timebucket **slots, size_t mask, int64_t window_ms, timebucket *tb) {
  size_t i = lookup_slot(tb->window, window_ms, mask);
  while (slots[i])
    i = (i + 1) & mask;
  slots[i] = tb;
}

// Doubles the lookup (or starts it with room for the table's buckets);
// false without memory, and then the chains go on serving.
bool lookup_grow(timebuckets *tbs) {
  timebucket_lookup &lk = tbs->lookup;
  size_t cap = lk.cap ? lk.cap * 2 : 32;
  while (cap < 2 * (tbs->count + 1))
    cap *= 2;
  auto *slots = static_cast<timebucket **>(ic_calloc(cap, sizeof(timebucket *)));
  if (!slots)
    return false;
  if (lk.slots) {
    for (size_t i = 0; i < lk.cap; i++)
      if (lk.slots[i])
        lookup_place(slots, cap - 1, tbs->window_ms, lk.slots[i]);
  } else {
    for (timebucket *tb = tbs->list.first; tb; tb = tb->list_link.next)
      lookup_place(slots, cap - 1, tbs->window_ms, tb);
  }
  ic_free(lk.slots);
  lk.slots = slots;
  lk.cap = cap;
  lk.used = tbs->count;
  return true;
}

timebucket *lookup_find(const timebuckets *tbs, int64_t window) {
  const timebucket_lookup &lk = tbs->lookup;
  size_t mask = lk.cap - 1;
  for (size_t i = lookup_slot(window, tbs->window_ms, mask); lk.slots[i]; i = (i + 1) & mask)
    if (lk.slots[i]->window == window)
      return lk.slots[i];
  return nullptr;
}

// A zeroed bucket whose accumulators start a cache line of their own, so
// that topic-partitions recorded on different threads write no common line.
timebucket *bucket_new(int64_t window) {
  auto *tb = static_cast<timebucket *>(ic_calloc_lines(sizeof(timebucket)));
  if (!tb)
    return nullptr;
  tb->window = window;
  monitoring_message_init(&tb->msg);
  tb->msg.record_kind = 0;
  tb->msg.window = window;
  return tb;
}

}  // namespace

void timebuckets_reset_ring(timebuckets *tbs) {
  tbs->ring_idx = 0;
  for (int32_t i = 0; i < tbs->ring_size; i++)
    tbs->window_ring[i] = -1;
}

void timebuckets_init(timebuckets *tbs, int32_t slot_cnt, int64_t window_ms,
                      tailq_head<timebucket> *storage) {
  memset(tbs, 0, sizeof *tbs);
  tbs->slot_cnt = slot_cnt;
  tbs->window_ms = window_ms;
  tbs->ring_size = TIMEBUCKET_RING_SIZE;
  timebuckets_reset_ring(tbs);
  if (storage) {
    tbs->slots = storage;
  } else if (slot_cnt > 0) {
    tbs->slots = static_cast<tailq_head<timebucket> *>(
        ic_malloc(sizeof(tailq_head<timebucket>) * static_cast<size_t>(slot_cnt)));
    tbs->own_slots = true;
  }
  if (tbs->slots)
    for (int32_t i = 0; i < slot_cnt; i++)
      tailq_init(&tbs->slots[i]);
  tailq_init(&tbs->list);
}

timebucket *timebucket_get(timebuckets *tbs, int64_t ts, uint64_t *stamps) {
  if (!tbs->slots || tbs->window_ms <= 0)
    return nullptr;
  int64_t window = ts - ts % tbs->window_ms;
  int64_t slot = (ts / tbs->window_ms) % tbs->slot_cnt;
  if (slot < 0)
    slot += tbs->slot_cnt;
  tailq_head<timebucket> *chain = &tbs->slots[slot];

  timebucket *at = nullptr;
  const bool looked_up = tbs->lookup.slots != nullptr;
  if (looked_up) {
    if (timebucket *tb = lookup_find(tbs, window))
      return tb;
  } else {
    for (at = chain->first; at; at = at->chain_link.next) {
      if (window == at->window)
        return at;
      if (window > at->window && !tbs->unsorted)
        break;
    }
  }

  timebucket *tb = bucket_new(window);
  if (!tb)
    return nullptr;
  if (stamps)
    tb->stamp = std::atomic_ref<uint64_t>(*stamps).fetch_add(1, std::memory_order_relaxed);
  if (at)
    tailq_insert_before<&timebucket::chain_link>(at, tb);
  else
    tailq_insert_tail<&timebucket::chain_link>(chain, tb);
  tailq_insert_tail<&timebucket::list_link>(&tbs->list, tb);
  tbs->count++;

  if (looked_up) {
    if ((tbs->lookup.used + 1) * 2 > tbs->lookup.cap && !lookup_grow(tbs)) {
      // No room to index the new window: the lookup no longer covers the
      // table, so the table goes without it (searching its chains whole)
      // until the next take.
      ic_free(tbs->lookup.slots);
      memset(&tbs->lookup, 0, sizeof tbs->lookup);
      return tb;
    }
    lookup_place(tbs->lookup.slots, tbs->lookup.cap - 1, tbs->window_ms, tb);
    tbs->lookup.used++;
  } else if (tbs->count == TIMEBUCKET_LOOKUP_FROM) {
    // From here on new windows go to the end of their chain.
    if (lookup_grow(tbs))
      tbs->unsorted = true;
  }
  return tb;
}

void timebuckets_take(timebuckets *tbs, timebucket_batch *out) {
  out->list = tbs->list;
  // The list's end points into the last bucket or at the head moved here.
  if (tailq_empty(&tbs->list))
    tailq_init(&out->list);
  else
    out->list.first->list_link.prev = &out->list.first;
  out->lookup = tbs->lookup;
  memset(&tbs->lookup, 0, sizeof tbs->lookup);
  if (tbs->slots)
    for (int32_t i = 0; i < tbs->slot_cnt; i++)
      tailq_init(&tbs->slots[i]);
  tailq_init(&tbs->list);
  tbs->count = 0;
  tbs->unsorted = false;
}

void timebucket_batch_release(timebucket_batch *batch, bool free_buckets) {
  if (free_buckets) {
    timebucket *next;
    for (timebucket *tb = batch->list.first; tb; tb = next) {
      next = tb->list_link.next;
      timebucket_destroy(tb);
    }
  }
  tailq_init(&batch->list);
  ic_free(batch->lookup.slots);
  memset(&batch->lookup, 0, sizeof batch->lookup);
}

void timebuckets_clear(timebuckets *tbs, bool free_buckets) {
  // Without free_buckets the buckets are gone already: nothing of them is
  // read.
  timebucket_batch all;
  all.list = tbs->list;
  all.lookup = tbs->lookup;
  if (!free_buckets)
    tailq_init(&all.list);
  memset(&tbs->lookup, 0, sizeof tbs->lookup);
  if (tbs->slots)
    for (int32_t i = 0; i < tbs->slot_cnt; i++)
      tailq_init(&tbs->slots[i]);
  tailq_init(&tbs->list);
  tbs->count = 0;
  tbs->unsorted = false;
  timebucket_batch_release(&all, free_buckets);
  timebuckets_reset_ring(tbs);
}

void timebuckets_destroy(timebuckets *tbs) {
  timebuckets_clear(tbs, true);
  if (tbs->own_slots)
    ic_free(tbs->slots);
  tbs->slots = nullptr;
}

void timebucket_destroy(timebucket *tb) {
  lathist_free(&tb->hist);
  ic_free_lines(tb);
}

void timebucket_merge(timebucket *dst, const timebucket *src) {
  MonitoringMessage &d = dst->msg;
  const MonitoringMessage &m = src->msg;
  if (m.count == 0)
    return;
  if (d.count == 0 || m.latency_min < d.latency_min)
    d.latency_min = m.latency_min;
  if (d.count == 0 || m.latency_max > d.latency_max)
    d.latency_max = m.latency_max;
  d.count += m.count;
  d.size += m.size;
  if (__builtin_add_overflow(d.latency_sum, m.latency_sum, &d.latency_sum))
    d.latency_sum = INT64_MAX;
  lathist_merge(&dst->hist, &src->hist);
}

void timebucket_batches_join(timebucket_batch *batches, int n) {
  // Each batch's list is in stamp order: merge them as sorted lists.
  tailq_head<timebucket> joined;
  tailq_init(&joined);
  timebucket *heads[TIMEBUCKET_JOIN_MAX];
  if (n > TIMEBUCKET_JOIN_MAX)
    ic_assert_fail("n <= TIMEBUCKET_JOIN_MAX", "timebucket", __LINE__);
  size_t total = 0;
  for (int i = 0; i < n; i++) {
    heads[i] = batches[i].list.first;
    for (timebucket *tb = heads[i]; tb; tb = tb->list_link.next)
      total++;
  }
  // Where each window went, when there are many of them; without memory
  // for it the joined list is searched instead.
  timebucket_lookup seen{};
  if (total > TIMEBUCKET_LOOKUP_FROM) {
    size_t cap = 32;
    while (cap < 2 * total)
      cap *= 2;
    seen.slots = static_cast<timebucket **>(ic_calloc(cap, sizeof(timebucket *)));
    seen.cap = seen.slots ? cap : 0;
  }
  for (;;) {
    int pick = -1;
    for (int i = 0; i < n; i++)
      if (heads[i] && (pick < 0 || heads[i]->stamp < heads[pick]->stamp))
        pick = i;
    if (pick < 0)
      break;
    timebucket *tb = heads[pick];
    heads[pick] = tb->list_link.next;
    timebucket *into = nullptr;
    size_t slot = 0;
    if (seen.cap) {
      uint64_t h = static_cast<uint64_t>(tb->window) * 0x9e3779b97f4a7c15ULL;
      for (slot = static_cast<size_t>(h >> 32) & (seen.cap - 1); seen.slots[slot];
           slot = (slot + 1) & (seen.cap - 1))
        if (seen.slots[slot]->window == tb->window) {
          into = seen.slots[slot];
          break;
        }
    } else {
      for (timebucket *at = joined.first; at && !into; at = at->list_link.next)
        if (at->window == tb->window)
          into = at;
    }
    if (into) {
      timebucket_merge(into, tb);
      timebucket_destroy(tb);
      continue;
    }
    if (seen.cap)
      seen.slots[slot] = tb;
    tailq_insert_tail<&timebucket::list_link>(&joined, tb);
  }
  ic_free(seen.slots);
  for (int i = 0; i < n; i++)
    timebucket_batch_release(&batches[i], false);
  batches[0].list = joined;
  if (!tailq_empty(&joined))
    joined.first->list_link.prev = &batches[0].list.first;
  else
    tailq_init(&batches[0].list);
}
