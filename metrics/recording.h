// Message metric recording: every delivered (producer) or consumed
// (consumer) message without error is added to its topic-partition's window.
#pragma once

#include <librdkafka/rdkafka.h>
#include <cstdint>

struct qvic;

// What recording needs of one message, read from librdkafka before any
// lock is taken.
struct message_facts {
  const char *topic;
  int32_t partition;
  int64_t size;  // key + value bytes
  int64_t timestamp;
  rd_kafka_timestamp_type_t tstype;
  int64_t latency_us;  // producer: produce call to delivery report, -1 unknown
  int64_t offset;
};

// @locality librdkafka thread serving delivery reports
rd_kafka_resp_err_t on_acknowledgement(rd_kafka_t *rk, rd_kafka_message_t *rkmessage,
                                       void *ic_opaque);
// @locality application thread polling the consumer
rd_kafka_resp_err_t on_consume(rd_kafka_t *rk, rd_kafka_message_t *rkmessage, void *ic_opaque);

void qvic_record_message_metric(qvic *qi, const rd_kafka_message_t *rkmessage);
// The recording itself; now_ms is the wall clock, read by the caller when the
// message needs it (a consumer's latency, a message without timestamp).
void qvic_record_facts(qvic *qi, const message_facts &m, int64_t now_ms);
