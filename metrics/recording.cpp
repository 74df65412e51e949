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

}  // namespace

bool recording_init(recorder *r, int32_t client_type, int32_t publish_ms, int32_t histogram,
                    const diag *lines) {
  memset(r, 0, sizeof *r);
  r->client_type = client_type;
  r->publish_ms = publish_ms;
  r->histogram = histogram;
  r->lines = lines;
  r->logs.room = RECORDING_LOG_WINDOWS;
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
  // Set as the instance ends, after the client's last thread (see closed).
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

  // The histogram keeps librdkafka's microseconds; a consumer's
  // milliseconds go into the same buckets.
  const int64_t hist_us = !r->histogram        ? 0
                          : r->client_type != 0 ? m.latency_us
                          : latency < INT64_MAX / 1000 ? latency * 1000
                                                       : INT64_MAX;
  tp_record(entry, {m.timestamp, m.size, latency, hist_us},
            {r->publish_ms, r->histogram != 0, &r->logs});
}
