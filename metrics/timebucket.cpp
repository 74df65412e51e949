#include "metrics/timebucket.h"

#include "platform/platform.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>

namespace {

size_t lookup_slot(int64_t window, int32_t bits) {
  // Fibonacci hashing: the top bits of the product.
  return static_cast<size_t>((static_cast<uint64_t>(window) * 0x9e3779b97f4a7c15ULL) >> (64 - bits));
}

void lookup_place(timebucket_lookup &lk, timebucket *tb) {
  size_t mask = lk.cap - 1;
  size_t i = lookup_slot(tb->window, lk.bits);
  while (lk.slots[i].tb)
    i = (i + 1) & mask;
  lk.slots[i] = {tb->window, tb};
  lk.used++;
}

// A lookup with room for n buckets at half load (it grows past three
// quarters); false without memory.
bool lookup_start(timebucket_lookup &lk, size_t n) {
  size_t cap = 32;
  int32_t bits = 5;
  while (cap < 2 * n) {
    cap *= 2;
    bits++;
  }
  auto *slots = static_cast<timebucket_lookup::slot *>(
      ic_calloc(cap, sizeof(timebucket_lookup::slot)));
  if (!slots)
    return false;
  lk.slots = slots;
  lk.cap = cap;
  lk.used = 0;
  lk.bits = bits;
  return true;
}

// Doubles the lookup (or starts it with room for the table's buckets);
// false without memory, and then the lookup is as it was.
bool lookup_grow(timebuckets *tbs) {
  timebucket_lookup old = tbs->lookup;
  if (!lookup_start(tbs->lookup, old.slots ? old.cap : tbs->count + 1)) {
    tbs->lookup = old;
    return false;
  }
  if (old.slots) {
    for (size_t i = 0; i < old.cap; i++)
      if (old.slots[i].tb)
        lookup_place(tbs->lookup, old.slots[i].tb);
  } else {
    for (timebucket *tb = tbs->list.first; tb; tb = tb->list_link.next)
      lookup_place(tbs->lookup, tb);
  }
  ic_free(old.slots);
  return true;
}

timebucket *lookup_find(const timebucket_lookup &lk, int64_t window) {
  size_t mask = lk.cap - 1;
  for (size_t i = lookup_slot(window, lk.bits); lk.slots[i].tb; i = (i + 1) & mask)
    if (lk.slots[i].window == window)
      return lk.slots[i].tb;
  return nullptr;
}

// A zeroed bucket. Recording writes it only when its window gives way to
// another (the counts of a window in a row are kept in the entry), so it
// needs no cache line of its own.
timebucket *bucket_new(int64_t window) {
  auto *tb = static_cast<timebucket *>(ic_calloc(1, sizeof(timebucket)));
  if (!tb)
    return nullptr;
  tb->window = window;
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

namespace {

// Finds or makes the bucket of a window (a whole multiple of window_ms). A
// new bucket takes the next of *stamps when given, else stamp.
timebucket *window_get(timebuckets *tbs, int64_t window, uint64_t *stamps, uint64_t stamp) {
  const bool looked_up = tbs->lookup.slots != nullptr;
  tailq_head<timebucket> *chain = nullptr;
  timebucket *at = nullptr;
  if (looked_up) {
    if (timebucket *tb = lookup_find(tbs->lookup, window))
      return tb;
  } else if (tbs->unlinked) {
    // The lookup gave up: the list holds every window.
    for (timebucket *tb = tbs->list.first; tb; tb = tb->list_link.next)
      if (tb->window == window)
        return tb;
  } else {
    int64_t slot = (window / tbs->window_ms) % tbs->slot_cnt;
    if (slot < 0)
      slot += tbs->slot_cnt;
    chain = &tbs->slots[slot];
    for (at = chain->first; at; at = at->chain_link.next) {
      if (window == at->window)
        return at;
      if (window > at->window)
        break;
    }
  }

  timebucket *tb = bucket_new(window);
  if (!tb)
    return nullptr;
  tb->stamp =
      stamps ? std::atomic_ref<uint64_t>(*stamps).fetch_add(1, std::memory_order_relaxed) : stamp;
  // Windows found through the lookup are not put on a chain: linking them
  // would write a bucket far away in memory for every new window.
  if (chain) {
    if (at)
      tailq_insert_before<&timebucket::chain_link>(at, tb);
    else
      tailq_insert_tail<&timebucket::chain_link>(chain, tb);
  }
  tailq_insert_tail<&timebucket::list_link>(&tbs->list, tb);
  tbs->count++;

  if (looked_up) {
    if ((tbs->lookup.used + 1) * 4 > tbs->lookup.cap * 3 && !lookup_grow(tbs)) {
      // No room to index the new window: the lookup no longer covers the
      // table, so the table goes without it (searching its list) until the
      // next take.
      ic_free(tbs->lookup.slots);
      memset(&tbs->lookup, 0, sizeof tbs->lookup);
      tbs->unlinked = true;
      return tb;
    }
    lookup_place(tbs->lookup, tb);
  } else if (tbs->count == TIMEBUCKET_LOOKUP_FROM && !tbs->unlinked) {
    lookup_grow(tbs);
  }
  return tb;
}

template <typename T>
void list_move(tailq_head<T> *dst, tailq_head<T> *src) {
  *dst = *src;
  if (tailq_empty(src))
    tailq_init(dst);
  else
    dst->first->list_link.prev = &dst->first;
  tailq_init(src);
}

void log_release(timebucket_log *log) {
  int64_t freed = 0;
  timebucket_run_chunk *next;
  for (timebucket_run_chunk *c = log->first; c; c = next) {
    next = c->next;
    freed += c->cap;
    ic_free(c);
  }
  if (freed)
    std::atomic_ref<int64_t>(*log->room).fetch_add(freed, std::memory_order_relaxed);
  log->first = log->last = nullptr;
  log->runs = 0;
}

// Adds the log's runs to tbs's buckets, in order, and releases the log.
void log_fold(timebuckets *tbs, timebucket_log *log) {
  for (timebucket_run_chunk *c = log->first; c; c = c->next)
    for (uint32_t i = 0; i < c->n; i++) {
      const timebucket_run &r = c->runs[i];
      if (r.counts.count == 0)
        continue;
      if (timebucket *tb = window_get(tbs, r.window, nullptr, r.stamp))
        window_counts_add(&tb->counts, r.counts);
    }
  log_release(log);
}

}  // namespace

timebucket *timebucket_get(timebuckets *tbs, int64_t ts, uint64_t *stamps) {
  if (!tbs->slots || tbs->window_ms <= 0)
    return nullptr;
  return window_get(tbs, ts - ts % tbs->window_ms, stamps, 0);
}

timebucket_run *timebuckets_log_run(timebuckets *tbs, int64_t window, uint64_t stamp,
                                    int64_t *room) {
  timebucket_log &log = tbs->log;
  timebucket_run_chunk *c = log.last;
  if (!c || c->n == c->cap) {
    uint32_t cap = c ? std::min(2 * c->cap, TIMEBUCKET_RUNS_MOST) : TIMEBUCKET_RUNS_FIRST;
    std::atomic_ref<int64_t> left(*room);
    if (left.fetch_sub(cap, std::memory_order_relaxed) < cap) {
      left.fetch_add(cap, std::memory_order_relaxed);
      return nullptr;
    }
    auto *fresh = static_cast<timebucket_run_chunk *>(
        ic_malloc(offsetof(timebucket_run_chunk, runs) + cap * sizeof(timebucket_run)));
    if (!fresh) {
      left.fetch_add(cap, std::memory_order_relaxed);
      return nullptr;
    }
    fresh->next = nullptr;
    fresh->n = 0;
    fresh->cap = cap;
    if (c)
      c->next = fresh;
    else
      log.first = fresh;
    log.last = c = fresh;
    log.room = room;
  }
  log.runs++;
  timebucket_run *r = &c->runs[c->n++];
  r->window = window;
  r->stamp = stamp;
  r->counts = {};
  return r;
}

timebucket_run *timebuckets_last_run(const timebuckets *tbs) {
  const timebucket_run_chunk *c = tbs->log.last;
  return c && c->n ? const_cast<timebucket_run *>(&c->runs[c->n - 1]) : nullptr;
}

void timebuckets_fold(timebuckets *tbs) {
  timebucket_log log = tbs->log;
  tbs->log.first = tbs->log.last = nullptr;
  tbs->log.runs = 0;
  log_fold(tbs, &log);
}

bool timebuckets_logs(timebuckets *tbs) {
  if (tbs->direct || (!tbs->log.first && tbs->count < TIMEBUCKET_LOOKUP_FROM))
    return false;
  if (tbs->log.runs >= TIMEBUCKET_LOG_PROBE && !tbs->probed) {
    tbs->probed = true;
    const size_t runs = tbs->log.runs, before = tbs->count;
    timebuckets_fold(tbs);
    tbs->direct = (tbs->count - before) * 2 < runs;
    return !tbs->direct;
  }
  return true;
}

void timebucket_batch_fold(timebucket_batch *batch) {
  if (!batch->log.first)
    return;
  // The batch as a table without chains: its lookup serves, or else its
  // list is searched.
  timebuckets t;
  memset(&t, 0, sizeof t);
  list_move(&t.list, &batch->list);
  t.lookup = batch->lookup;
  for (timebucket *tb = t.list.first; tb; tb = tb->list_link.next)
    t.count++;
  if (!t.lookup.slots && !lookup_grow(&t))
    t.unlinked = true;
  log_fold(&t, &batch->log);
  list_move(&batch->list, &t.list);
  batch->lookup = t.lookup;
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
  out->log = tbs->log;
  tbs->log.first = tbs->log.last = nullptr;
  tbs->log.runs = 0;
  tbs->probed = tbs->direct = false;
  if (tbs->slots)
    for (int32_t i = 0; i < tbs->slot_cnt; i++)
      tailq_init(&tbs->slots[i]);
  tailq_init(&tbs->list);
  tbs->count = 0;
  tbs->unlinked = false;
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
  log_release(&batch->log);
}

void timebuckets_clear(timebuckets *tbs, bool free_buckets) {
  // Without free_buckets the buckets are gone already: nothing of them is
  // read.
  timebucket_batch all;
  all.list = tbs->list;
  all.lookup = tbs->lookup;
  all.log = tbs->log;
  tbs->log.first = tbs->log.last = nullptr;
  tbs->log.runs = 0;
  tbs->probed = tbs->direct = false;
  if (!free_buckets)
    tailq_init(&all.list);
  memset(&tbs->lookup, 0, sizeof tbs->lookup);
  if (tbs->slots)
    for (int32_t i = 0; i < tbs->slot_cnt; i++)
      tailq_init(&tbs->slots[i]);
  tailq_init(&tbs->list);
  tbs->count = 0;
  tbs->unlinked = false;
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
  ic_free(tb);
}

void timebucket_merge(timebucket *dst, const timebucket *src) {
  if (src->counts.count == 0)
    return;
  window_counts_add(&dst->counts, src->counts);
  lathist_merge(&dst->hist, &src->hist);
}

void timebucket_record(const timebucket *tb, MonitoringMessage *out) {
  monitoring_message_init(out);
  out->record_kind = 0;
  out->window = tb->window;
  const window_counts &c = tb->counts;
  out->count = c.count;
  out->size = c.size;
  out->latency_sum = c.latency_sum;
  out->latency_max = c.latency_max;
  // A window without messages keeps the fresh accumulator's minimum.
  if (c.count > 0)
    out->latency_min = c.latency_min;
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
  const bool looked_up = total > TIMEBUCKET_LOOKUP_FROM && lookup_start(seen, total);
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
    if (looked_up) {
      into = lookup_find(seen, tb->window);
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
    if (looked_up)
      lookup_place(seen, tb);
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
