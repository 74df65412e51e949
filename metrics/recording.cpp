#include "metrics/recording.h"

#include "interceptor/qvic.h"
#include "platform/platform.h"

namespace {
bool valid_timestamp(const message_facts &m) {
  return m.timestamp > 0 && m.tstype != RD_KAFKA_TIMESTAMP_NOT_AVAILABLE;
}
}  // namespace

void qvic_record_facts(qvic *qi, const message_facts &m, int64_t now_ms) {
  if (!valid_timestamp(m)) {
    mtx_lock(&qi->lock);
    if (!qi->closed) {
      qi->ignored_cnt++;
      if (qi->ignored_log_ts + 3600000 < now_ms) {
        qvic_log0(qi, 0,
                  "Ignoring message on topic \"%s\" [%d] at offset %lld without valid timestamp "
                  "(%lld messages ignored)",
                  m.topic, m.partition, static_cast<long long>(m.offset),
                  static_cast<long long>(qi->ignored_cnt));
        qi->ignored_log_ts = now_ms;
      }
    }
    mtx_unlock(&qi->lock);
    return;
  }

  int64_t latency = qi->client_type != 0 ? m.latency_us / 1000 : now_ms - m.timestamp;
  if (latency < 0)
    latency = 0;

  mtx_lock(&qi->lock);
  if (!qi->closed) {
    tp *entry;
    tpindex_slot *slot =
        tpindex_lookup(&qi->tpidx, &qi->tpmap, m.topic, m.partition, qi->publish_ms, &entry);
    timebucket *tb = nullptr;
    if (slot && slot->bucket && slot->gen == qi->pass_gen &&
        static_cast<uint64_t>(m.timestamp - slot->window) <
            static_cast<uint64_t>(entry->buckets.window_ms)) {
      // The window of the previous message of this topic-partition, still
      // unpublished: what timebucket_get would find, without its divisions.
      tb = slot->bucket;
    } else if (entry) {
      tb = timebucket_get(&entry->buckets, m.timestamp);
      if (slot && tb) {
        slot->bucket = tb;
        slot->window = tb->window;
        slot->gen = qi->pass_gen;
      }
    }
    // Without memory for a new entry or window the message goes uncounted.
    if (tb) {
      MonitoringMessage &acc = tb->msg;
      // The first message sets the minimum: the starting value is only what
      // a window without messages says, and latencies may exceed it.
      if (acc.count++ == 0 || latency < acc.latency_min)
        acc.latency_min = latency;
      acc.size += m.size;
      if (latency >= acc.latency_max)
        acc.latency_max = latency;
      // Old messages read again and again can carry the sum past 2^63 ms.
      if (__builtin_add_overflow(acc.latency_sum, latency, &acc.latency_sum))
        acc.latency_sum = INT64_MAX;
      // The histogram keeps librdkafka's microseconds; a consumer's
      // milliseconds go into the same buckets.
      if (qi->histogram)
        lathist_add(&tb->hist, qi->client_type != 0       ? m.latency_us
                               : latency < INT64_MAX / 1000 ? latency * 1000
                                                            : INT64_MAX);
    }
  }
  mtx_unlock(&qi->lock);
}

void qvic_record_message_metric(qvic *qi, const rd_kafka_message_t *rkmessage) {
  if (!rkmessage->rkt)
    return;
  message_facts m;
  m.topic = qi->api.rd_kafka_topic_name(rkmessage->rkt);
  m.partition = rkmessage->partition;
  m.size = static_cast<int64_t>(rkmessage->len) + static_cast<int64_t>(rkmessage->key_len);
  m.timestamp = qi->api.rd_kafka_message_timestamp(rkmessage, &m.tstype);
  m.offset = rkmessage->offset;
  bool producer = qi->client_type != 0;
  m.latency_us = producer ? qi->api.rd_kafka_message_latency(rkmessage) : -1;
  // The clock is read only where the recording needs it.
  int64_t now = (!producer || !valid_timestamp(m)) ? ic_wallclock_ms() : 0;
  qvic_record_facts(qi, m, now);
}

rd_kafka_resp_err_t on_acknowledgement(rd_kafka_t * /*rk*/, rd_kafka_message_t *rkmessage,
                                       void *ic_opaque) {
  if (rkmessage->err == RD_KAFKA_RESP_ERR_NO_ERROR)
    qvic_record_message_metric(static_cast<qvic *>(ic_opaque), rkmessage);
  return RD_KAFKA_RESP_ERR_NO_ERROR;
}

rd_kafka_resp_err_t on_consume(rd_kafka_t * /*rk*/, rd_kafka_message_t *rkmessage,
                               void *ic_opaque) {
  if (rkmessage->err == RD_KAFKA_RESP_ERR_NO_ERROR)
    qvic_record_message_metric(static_cast<qvic *>(ic_opaque), rkmessage);
  return RD_KAFKA_RESP_ERR_NO_ERROR;
}
