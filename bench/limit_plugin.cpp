// The limit for the end-to-end benchmark: a plug-in that reads of every
// message what telvane reads (topic name, partition, sizes, timestamp and,
// for a producer, the latency), through the same librdkafka calls, and adds
// it to a per-thread total: no lock, no lookup, nothing shared. What it
// costs is what reading the facts costs where telvane reads them.
#include <librdkafka/rdkafka.h>

#include <cstdint>

namespace {

struct totals {
  int64_t messages, bytes, latency, timestamps;
  uintptr_t names;
  int64_t partitions;
};
thread_local totals seen;

rd_kafka_resp_err_t on_message(rd_kafka_t *, rd_kafka_message_t *m, void *producer) {
  if (m->err || !m->rkt)
    return RD_KAFKA_RESP_ERR_NO_ERROR;
  rd_kafka_timestamp_type_t type;
  seen.names += reinterpret_cast<uintptr_t>(rd_kafka_topic_name(m->rkt));
  seen.partitions += m->partition;
  seen.bytes += static_cast<int64_t>(m->len + m->key_len);
  seen.timestamps += rd_kafka_message_timestamp(m, &type);
  if (producer)
    seen.latency += rd_kafka_message_latency(m);
  seen.messages++;
  return RD_KAFKA_RESP_ERR_NO_ERROR;
}

rd_kafka_resp_err_t on_new(rd_kafka_t *rk, const rd_kafka_conf_t *, void *, char *, size_t) {
  static int producer_tag;
  rd_kafka_interceptor_add_on_acknowledgement(rk, "limit", on_message, &producer_tag);
  rd_kafka_interceptor_add_on_consume(rk, "limit", on_message, nullptr);
  return RD_KAFKA_RESP_ERR_NO_ERROR;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) rd_kafka_resp_err_t
conf_init(rd_kafka_conf_t *conf, void **, char *, size_t) {
  rd_kafka_conf_interceptor_add_on_new(conf, "limit", on_new, nullptr);
  return RD_KAFKA_RESP_ERR_NO_ERROR;
}
