#include "metrics/recording.h"

#include "platform/os.h"
#include "platform/platform.h"
#include "platform/spinlock.h"

#include <atomic>
#include <cstring>

namespace {
bool valid_timestamp(const message_facts &m) {
  return m.timestamp > 0 && m.tstype != RD_KAFKA_TIMESTAMP_NOT_AVAILABLE;
}

// Adds the message to its window in one table; the caller holds the
// table's lock.
void add_to_window(recorder *r, tp *entry, tp_accum *acc, timebucket **last,
                   timebuckets *tbs, const message_facts &m, int64_t latency) {
  // Messages of the window held in acc, still unpublished, stay there:
  // what timebucket_get would find, without its divisions.
  window_counts &c = acc->counts;
  if (c.count == 0 || static_cast<uint64_t>(m.timestamp - acc->window) >=
                          static_cast<uint64_t>(r->publish_ms)) {
    // A table with many windows logs runs: finding the bucket of each (far
    // away in memory when there are many) is left to the pass. Histograms
    // need the bucket at every message, so they go without.
    if (!r->histogram && (tbs->log.first || tbs->count >= TIMEBUCKET_LOOKUP_FROM)) {
      // The run that ends is complete before the log may be folded.
      tp_settle(acc, *last, tbs);
      *last = nullptr;
      if (timebuckets_logs(tbs)) {
        const int64_t window = m.timestamp - m.timestamp % tbs->window_ms;
        const uint64_t stamp =
            std::atomic_ref<uint64_t>(entry->stamps).fetch_add(1, std::memory_order_relaxed);
        if (timebuckets_log_run(tbs, window, stamp, &r->log_room)) {
          acc->window = window;
          c.count = 1;
          c.size = m.size;
          c.latency_sum = c.latency_min = c.latency_max = latency;
          return;
        }
        // No room for more runs: those logged go into their buckets now,
        // and this message finds its own.
        timebuckets_fold(tbs);
      }
    }
    timebucket *tb = timebucket_get(tbs, m.timestamp, &entry->stamps);
    // Without memory for a new window the message goes uncounted.
    if (!tb)
      return;
    tp_settle(acc, *last, tbs);
    *last = tb;
    acc->window = tb->window;
    c.count = 1;
    c.size = m.size;
    c.latency_sum = c.latency_min = c.latency_max = latency;
  } else {
    c.count++;
    c.size += m.size;
    if (latency < c.latency_min)
      c.latency_min = latency;
    if (latency > c.latency_max)
      c.latency_max = latency;
    // Old messages read again and again can carry the sum past 2^63 ms.
    if (__builtin_add_overflow(c.latency_sum, latency, &c.latency_sum))
      c.latency_sum = INT64_MAX;
  }
  // The histogram keeps librdkafka's microseconds; a consumer's
  // milliseconds go into the same buckets.
  if (r->histogram)
    lathist_add(&(*last)->hist, r->client_type != 0       ? m.latency_us
                                : latency < INT64_MAX / 1000 ? latency * 1000
                                                             : INT64_MAX);
}
}  // namespace

bool recording_init(recorder *r, int32_t client_type, int32_t publish_ms, int32_t histogram,
                    const diag *lines) {
  memset(r, 0, sizeof *r);
  r->client_type = client_type;
  r->publish_ms = publish_ms;
  r->histogram = histogram;
  r->lines = lines;
  r->log_room = RECORDING_LOG_RUNS;
  if (mtx_init(&r->map_lock, mtx_plain) != thrd_success)
    return false;
  tpmap_init(&r->tpmap, 31);
  // A map without slots could record nothing.
  if (!r->tpmap.slots) {
    mtx_destroy(&r->map_lock);
    return false;
  }
  tpindex_init(&r->tpidx);
  return true;
}

void recording_destroy(recorder *r) {
  tpmap_destroy(&r->tpmap);
  tpindex_destroy(&r->tpidx);
  mtx_destroy(&r->map_lock);
}

bool recording_needs_clock(const recorder *r, const message_facts &m) {
  return r->client_type == 0 || !valid_timestamp(m);
}

void recording_add(recorder *r, const message_facts &m, int64_t now_ms) {
  // A closed instance keeps its tables until its remains are released, so a
  // message that passed this check before it closed still finds them.
  if (std::atomic_ref<int32_t>(r->closed).load(std::memory_order_acquire))
    return;
  if (!valid_timestamp(m)) {
    mtx_lock(&r->map_lock);
    r->ignored_cnt++;
    if (diag_take(&r->ignored_log, now_ms, DIAG_HOUR_MS))
      diag_log(r->lines, 0,
               "Ignoring message on topic \"%s\" [%d] at offset %lld without valid timestamp "
               "(%lld messages ignored)",
               m.topic, m.partition, static_cast<long long>(m.offset),
               static_cast<long long>(r->ignored_cnt));
    mtx_unlock(&r->map_lock);
    return;
  }

  int64_t latency = r->client_type != 0 ? m.latency_us / 1000 : now_ms - m.timestamp;
  if (latency < 0)
    latency = 0;

  tp *entry = tpindex_find(&r->tpidx, m.topic, m.partition);
  if (!entry) {
    // First message of the topic-partition (or of its topic handle): the
    // map lock, which only other first messages take.
    mtx_lock(&r->map_lock);
    entry = tpindex_get(&r->tpidx, &r->tpmap, m.topic, m.partition, r->publish_ms);
    mtx_unlock(&r->map_lock);
    // Without memory for a new entry the message goes uncounted.
    if (!entry)
      return;
  }

  tp_table **tables = std::atomic_ref<tp_table **>(entry->tables).load(std::memory_order_acquire);
  if (tables) {
    // Recorded from several threads: each thread keeps to one further
    // table, its own as far as they go; the entry's first cache line is
    // then only read.
    uint64_t h = ic_os_thread_tag() * 0x9e3779b97f4a7c15ULL;
    if (tp_table *t = tp_table_get(entry, static_cast<int>((h >> 32) % (TP_TABLES - 1)))) {
      ic_spin_lock(&t->lock);
      add_to_window(r, entry, &t->acc, &t->last, &t->buckets, m, latency);
      ic_spin_unlock(&t->lock);
      return;
    }
    // Without memory for it the entry's own table serves.
  }

  if (!ic_spin_trylock(&entry->lock)) {
    ic_spin_lock(&entry->lock);
    // Other threads record this entry at the same time (a pass takes the
    // lock only once in a while, and clears the count).
    if (!tables && ++entry->contended >= TP_CONTENDED_FROM)
      tp_tables_start(entry);
  }
  add_to_window(r, entry, &entry->acc, &entry->last, &entry->buckets, m, latency);
  ic_spin_unlock(&entry->lock);
}
