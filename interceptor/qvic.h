// The interceptor instance: one per client created from a configuration that
// carries the plug-in. It is what its lines name (diag), what recording
// reads (recorder) and what publishes (publisher); here are its life, from
// on_new to the release of its remains, and the librdkafka callbacks that
// reach it.
#pragma once

#include "interceptor/publish.h"
#include "interceptor/rdkapi.h"
#include "metrics/recording.h"
#include "platform/diag.h"

#include <librdkafka/rdkafka.h>
#include <cstddef>
#include <cstdint>

// Every plug-in property begins with this prefix; so does the monitoring
// producer's client.id when it is derived from the client's.
inline constexpr char IC_PREFIX[] = "tessarine.telvane.";
// The name the plug-in's interceptors are registered under.
inline constexpr char IC_NAME[] = "qvmetrics";

struct qvic;

// What a client's instance is made from: what the record of its
// configuration (interceptor/ic_config.h) holds for it.
struct qvic_origin {
  // The librdkafka that loaded the plug-in for this configuration, handed
  // on to duplicates and instances.
  rdk_api api;
  // Configuration of the monitoring producer; taken over by the first
  // instance created from this configuration, empty afterwards.
  rd_kafka_conf_t *mon_conf;
  char *topic;
  int32_t publish_ms;
  int32_t session_duration_ms;
  int32_t debug;
  int32_t histogram;  // latency histograms in the records, 0 or 1
  // Monitoring producer's client.id; empty means derived per instance.
  char client_id[512];
  // Instances created from this configuration. An instance ends as soon
  // as its client has gone and the last of the client's threads has ended
  // (a client destroyed with RD_KAFKA_DESTROY_F_IMMEDIATE never has its
  // configuration destroyed), but its record stays: librdkafka keeps it as
  // the opaque of the client's interceptors until it destroys the client's
  // configuration, which releases it here.
  qvic *closed_instances;
};

struct qvic : diag, recorder, publisher {
  // The librdkafka of the intercepted client. The functions every message
  // calls come last in it.
  rdk_api api;
  int32_t client_threads;  // the client's librdkafka threads now running
  int32_t end_claimed;     // one caller of qvic_destroy ends the instance: 0, then 1
  int32_t ended;           // its end is complete: only the record is left
  qvic *next_closed;       // list of records, held by the ic_config
};

// Builds and starts the instance for a client; none when it could not,
// after a level-0 line. The client then runs unmonitored.
qvic *qvic_new(rd_kafka_t *rk, qvic_origin *ic);
// Ends the instance, once (a further call, also a concurrent one, returns
// at once): stops the thread after its final pass and flush, reports what
// the monitoring producer did not deliver, destroys it, closes the
// instance and releases all of it but its record and client id.
// @locality the client's last thread, or the thread in on_destroy when
// none runs; never the instance's own thread
void qvic_destroy(qvic *qi);
// Releases what is left of an ended instance.
void qvic_release_closed(qvic *qi);
// At the destruction of the configuration an instance was made from (for
// the client's own configuration, after every thread of the client has
// ended): ends the instance if its client has gone and nothing ended it
// yet, and releases what is left of it.
void qvic_configuration_destroyed(qvic *qi);

// Records one message (recording_add on the instance's recorder).
void qvic_record_facts(qvic *qi, const message_facts &m, int64_t now_ms);
// Reads what recording needs of a message from librdkafka and records it.
void qvic_record_message_metric(qvic *qi, const rd_kafka_message_t *rkmessage);
// One publishing pass (publish_pass on the instance's publisher); lock held.
void qvic_send_metrics(qvic *qi);

rd_kafka_resp_err_t on_destroy(rd_kafka_t *rk, void *ic_opaque);
rd_kafka_resp_err_t on_thread_start(rd_kafka_t *rk, rd_kafka_thread_type_t type,
                                    const char *name, void *ic_opaque);
rd_kafka_resp_err_t on_thread_exit(rd_kafka_t *rk, rd_kafka_thread_type_t type,
                                   const char *name, void *ic_opaque);
// @locality librdkafka thread serving delivery reports
rd_kafka_resp_err_t on_acknowledgement(rd_kafka_t *rk, rd_kafka_message_t *rkmessage,
                                       void *ic_opaque);
// @locality application thread polling the consumer
rd_kafka_resp_err_t on_consume(rd_kafka_t *rk, rd_kafka_message_t *rkmessage, void *ic_opaque);

// Test seam: when set, shown the monitoring configuration as the client
// left it, just before the plug-in adds its own delivery report callback
// and makes the monitoring producer from it.
extern void (*qvic_mon_conf_observer)(rd_kafka_conf_t *mon_conf);
