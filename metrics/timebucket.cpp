#include "metrics/timebucket.h"

#include "platform/platform.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

// Sorts w[0, n) by window and adds each window's parts into one; returns
// the windows left. Every part counts the same whatever the order they are
// added in (the latency sum only saturates).
size_t fold(timebucket *w, size_t n) {
  if (n < 2)
    return n;
  std::sort(w, w + n, [](const timebucket &a, const timebucket &b) { return a.window < b.window; });
  size_t k = 1;
  for (size_t i = 1; i < n; i++) {
    if (w[i].window == w[k - 1].window) {
      timebucket_merge(&w[k - 1], &w[i]);
      lathist_free(&w[i].hist);
    } else {
      w[k++] = w[i];
    }
  }
  return k;
}

// Adds the log's windows not yet counted to the instance's count, and asks
// for a pass when they are many. Under the table's lock, once every
// TIMEBUCKET_COUNT_BY windows: the instance's count is shared.
void log_count(timebucket_log *log) {
  timebucket_logs *logs = log->logs;
  const auto add = static_cast<int64_t>(log->n - log->counted);
  log->counted = log->n;
  const int64_t waiting =
      std::atomic_ref<int64_t>(logs->waiting).fetch_add(add, std::memory_order_relaxed) + add;
  // Every count past the bound asks again, so a pass asked for while the
  // background thread was not waiting is asked for again soon.
  if (logs->pass_from > 0 && waiting >= logs->pass_from)
    logs->pass_wanted(logs->arg);
}

// Takes windows that folding merged off the instance's count.
void log_uncount(timebucket_log *log) {
  if (log->counted <= log->n)
    return;
  std::atomic_ref<int64_t>(log->logs->waiting)
      .fetch_sub(static_cast<int64_t>(log->counted - log->n), std::memory_order_relaxed);
  log->counted = log->n;
}

// Room on the log for one more window; false without memory.
bool log_make_room(timebucket_log *log, timebucket_logs *logs) {
  timebucket_chunk *last = log->last;
  if (last && last->n < last->cap)
    return true;
  if (last) {
    // Full. A small chunk, or any past the instance's room, folds first: it
    // may hold the same few windows many times.
    if (last->cap <= TIMEBUCKET_CHUNK_FOLD_UPTO ||
        std::atomic_ref<int64_t>(log->logs->room).load(std::memory_order_relaxed) <= 0) {
      const uint32_t n = last->n;
      last->n = static_cast<uint32_t>(fold(last->w, n));
      log->n -= n - last->n;
      log_uncount(log);
      if (2 * last->n <= last->cap)
        return true;
    }
  }
  const uint32_t cap =
      last ? std::min(2 * last->cap, TIMEBUCKET_CHUNK_MOST) : TIMEBUCKET_CHUNK_FIRST;
  auto *c = static_cast<timebucket_chunk *>(
      ic_malloc(offsetof(timebucket_chunk, w) + cap * sizeof(timebucket)));
  if (!c)
    return false;
  c->next = nullptr;
  c->n = c->at = 0;
  c->cap = cap;
  // Windows of a table past the room still go on the log: they are its
  // windows. The room only makes chunks fold sooner.
  std::atomic_ref<int64_t>(logs->room).fetch_sub(cap, std::memory_order_relaxed);
  if (last)
    last->next = c;
  else
    log->first = c;
  log->last = c;
  log->logs = logs;
  return true;
}

void log_release(timebucket_log *log) {
  int64_t freed = 0;
  timebucket_chunk *next;
  for (timebucket_chunk *c = log->first; c; c = next) {
    next = c->next;
    for (uint32_t i = 0; i < c->n; i++)
      lathist_free(&c->w[i].hist);
    freed += c->cap;
    ic_free(c);
  }
  if (freed)
    std::atomic_ref<int64_t>(log->logs->room).fetch_add(freed, std::memory_order_relaxed);
  if (log->counted)
    std::atomic_ref<int64_t>(log->logs->waiting)
        .fetch_sub(static_cast<int64_t>(log->counted), std::memory_order_relaxed);
  memset(log, 0, sizeof *log);
}

}  // namespace

void timebuckets_reset_ring(timebuckets *tbs) {
  tbs->ring_idx = 0;
  for (int32_t i = 0; i < tbs->ring_size; i++)
    tbs->window_ring[i] = -1;
}

void timebuckets_init(timebuckets *tbs, int64_t window_ms) {
  memset(tbs, 0, sizeof *tbs);
  tbs->window_ms = window_ms;
  tbs->ring_size = TIMEBUCKET_RING_SIZE;
  timebuckets_reset_ring(tbs);
}

timebucket *timebucket_get(timebuckets *tbs, int64_t ts, timebucket_logs *logs) {
  if (tbs->window_ms <= 0)
    return nullptr;
  const int64_t window = ts - ts % tbs->window_ms;
  // The window's slot, or else the earliest open one.
  const int64_t *windows = tbs->open_window;
  uint32_t at = 0;
  for (uint32_t i = 0; i < tbs->open; i++) {
    if (windows[i] == window)
      return &tbs->slots[i];
    if (windows[i] < windows[at])
      at = i;
  }
  if (tbs->open < TIMEBUCKET_OPEN) {
    at = tbs->open++;
  } else {
    if (!log_make_room(&tbs->log, logs))
      return nullptr;
    timebucket_chunk *c = tbs->log.last;
    c->w[c->n++] = tbs->slots[at];
    if (++tbs->log.n - tbs->log.counted >= TIMEBUCKET_COUNT_BY)
      log_count(&tbs->log);
  }
  timebucket *tb = &tbs->slots[at];
  memset(tb, 0, sizeof *tb);
  tb->window = tbs->open_window[at] = window;
  return tb;
}

void timebuckets_take(timebuckets *tbs, timebucket_batch *out) {
  memcpy(out->open, tbs->slots, tbs->open * sizeof(timebucket));
  out->open_n = tbs->open;
  out->open_at = 0;
  out->log = tbs->log;
  tbs->open = 0;
  memset(&tbs->log, 0, sizeof tbs->log);
}

void timebucket_batch_fold(timebucket_batch *batch) {
  batch->open_n = static_cast<uint32_t>(fold(batch->open, batch->open_n));
  timebucket_log &log = batch->log;
  size_t chunks = 0, total = 0;
  for (timebucket_chunk *c = log.first; c; c = c->next) {
    c->n = static_cast<uint32_t>(fold(c->w, c->n));
    chunks++;
    total += c->n;
  }
  // Reading the windows in order looks at every part for every window: a
  // log of many chunks (a history of millions of windows) would make the
  // pass quadratic. Its chunks become one, sorted; without memory for it
  // they stay as they are, slower to read but whole.
  if (chunks < TIMEBUCKET_MERGE_FROM || total == 0 || total > UINT32_MAX)
    return;
  auto *m = static_cast<timebucket_chunk *>(
      ic_malloc(offsetof(timebucket_chunk, w) + total * sizeof(timebucket)));
  if (!m)
    return;
  m->next = nullptr;
  m->n = m->at = 0;
  m->cap = static_cast<uint32_t>(total);
  int64_t caps = 0;
  timebucket_chunk *next;
  for (timebucket_chunk *c = log.first; c; c = next) {
    next = c->next;
    // The windows move, histograms and all.
    memcpy(m->w + m->n, c->w, c->n * sizeof(timebucket));
    m->n += c->n;
    caps += c->cap;
    ic_free(c);
  }
  m->n = static_cast<uint32_t>(fold(m->w, m->n));
  log.first = log.last = m;
  log.n = m->n;
  // The room drawn for the chunks, now drawn for the one.
  std::atomic_ref<int64_t>(log.logs->room).fetch_add(caps - static_cast<int64_t>(m->cap),
                                                std::memory_order_relaxed);
}

void timebucket_batch_release(timebucket_batch *batch) {
  for (uint32_t i = 0; i < batch->open_n; i++)
    lathist_free(&batch->open[i].hist);
  batch->open_n = batch->open_at = 0;
  log_release(&batch->log);
}

namespace {
// Calls f(w, n, at) for every part of the batches: each one's open windows
// and each chunk of its log, each part in window order once folded.
template <typename F>
void for_each_part(timebucket_batch *batches, int nbatches, F f) {
  for (int i = 0; i < nbatches; i++) {
    timebucket_batch &b = batches[i];
    f(b.open, b.open_n, &b.open_at);
    for (timebucket_chunk *c = b.log.first; c; c = c->next)
      f(c->w, c->n, &c->at);
  }
}
}  // namespace

timebucket *timebucket_batches_next(timebucket_batch *batches, int n) {
  // The least of the parts' next windows, with the same window of the
  // other parts added to it.
  timebucket *tb = nullptr;
  uint32_t *tb_at = nullptr;
  for_each_part(batches, n, [&](timebucket *w, uint32_t wn, uint32_t *at) {
    if (*at < wn && (!tb || w[*at].window < tb->window)) {
      tb = &w[*at];
      tb_at = at;
    }
  });
  if (!tb)
    return nullptr;
  ++*tb_at;
  for_each_part(batches, n, [&](timebucket *w, uint32_t wn, uint32_t *at) {
    if (*at < wn && w[*at].window == tb->window)
      timebucket_merge(tb, &w[(*at)++]);
  });
  return tb;
}

void timebuckets_destroy(timebuckets *tbs) {
  for (uint32_t i = 0; i < tbs->open; i++)
    lathist_free(&tbs->slots[i].hist);
  tbs->open = 0;
  log_release(&tbs->log);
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
