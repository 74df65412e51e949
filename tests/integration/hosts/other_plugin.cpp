// A librdkafka plug-in of another kind, for loading beside telvane: it
// counts the clients and messages librdkafka hands it and, when told, moves
// every produced message to another partition in on_send (librdkafka calls
// the message immutable there, yet its partitioner reads it afterwards, and
// some plug-ins rely on that). Like real plug-ins it registers itself again
// on every duplicated configuration.
#include "other_plugin.h"

#include <librdkafka/rdkafka.h>

#define OTHER_EXPORT extern "C" __attribute__((visibility("default")))

OTHER_EXPORT other_plugin_state other_plugin_shared;
other_plugin_state other_plugin_shared;

namespace {

constexpr char NAME[] = "other-plugin";
other_plugin_state &shared = other_plugin_shared;

rd_kafka_resp_err_t on_send(rd_kafka_t *, rd_kafka_message_t *m, void *) {
  shared.sends++;
  if (int p = shared.move_to; p >= 0)
    m->partition = p;
  return RD_KAFKA_RESP_ERR_NO_ERROR;
}

rd_kafka_resp_err_t on_acknowledgement(rd_kafka_t *, rd_kafka_message_t *m, void *) {
  (m->err ? shared.acks_failed : shared.acks_ok)++;
  return RD_KAFKA_RESP_ERR_NO_ERROR;
}

rd_kafka_resp_err_t on_consume(rd_kafka_t *, rd_kafka_message_t *m, void *) {
  if (!m->err)
    shared.consumed++;
  return RD_KAFKA_RESP_ERR_NO_ERROR;
}

rd_kafka_resp_err_t on_destroy(rd_kafka_t *, void *) {
  shared.destroys++;
  return RD_KAFKA_RESP_ERR_NO_ERROR;
}

rd_kafka_resp_err_t on_new(rd_kafka_t *rk, const rd_kafka_conf_t *, void *, char *, size_t) {
  (rd_kafka_type(rk) == RD_KAFKA_PRODUCER ? shared.producers : shared.consumers)++;
  rd_kafka_interceptor_add_on_send(rk, NAME, on_send, nullptr);
  rd_kafka_interceptor_add_on_acknowledgement(rk, NAME, on_acknowledgement, nullptr);
  rd_kafka_interceptor_add_on_consume(rk, NAME, on_consume, nullptr);
  rd_kafka_interceptor_add_on_destroy(rk, NAME, on_destroy, nullptr);
  return RD_KAFKA_RESP_ERR_NO_ERROR;
}

rd_kafka_resp_err_t on_conf_dup(rd_kafka_conf_t *new_conf, const rd_kafka_conf_t *, size_t,
                                const char **, void *);

// Registers the configuration interceptors; librdkafka refuses them as a
// conflict when it loads the plug-in again onto a duplicate that on_conf_dup
// already set up.
void attach(rd_kafka_conf_t *conf) {
  rd_kafka_conf_interceptor_add_on_conf_dup(conf, NAME, on_conf_dup, nullptr);
  rd_kafka_conf_interceptor_add_on_new(conf, NAME, on_new, nullptr);
}

rd_kafka_resp_err_t on_conf_dup(rd_kafka_conf_t *new_conf, const rd_kafka_conf_t *, size_t,
                                const char **, void *) {
  attach(new_conf);
  return RD_KAFKA_RESP_ERR_NO_ERROR;
}

}  // namespace

OTHER_EXPORT rd_kafka_resp_err_t conf_init(rd_kafka_conf_t *conf, void **, char *, size_t) {
  attach(conf);
  return RD_KAFKA_RESP_ERR_NO_ERROR;
}
