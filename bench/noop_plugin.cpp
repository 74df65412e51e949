// The floor for the end-to-end benchmark: a plug-in whose interceptors do
// nothing. Loaded through plugin.library.paths like telvane.
#include <librdkafka/rdkafka.h>

namespace {
rd_kafka_resp_err_t on_ack(rd_kafka_t *, rd_kafka_message_t *, void *) {
  return RD_KAFKA_RESP_ERR_NO_ERROR;
}
rd_kafka_resp_err_t on_new(rd_kafka_t *rk, const rd_kafka_conf_t *, void *, char *, size_t) {
  rd_kafka_interceptor_add_on_acknowledgement(rk, "noop", on_ack, nullptr);
  rd_kafka_interceptor_add_on_consume(rk, "noop", on_ack, nullptr);
  return RD_KAFKA_RESP_ERR_NO_ERROR;
}
}  // namespace

extern "C" __attribute__((visibility("default"))) rd_kafka_resp_err_t
conf_init(rd_kafka_conf_t *conf, void **, char *, size_t) {
  rd_kafka_conf_interceptor_add_on_new(conf, "noop", on_new, nullptr);
  return RD_KAFKA_RESP_ERR_NO_ERROR;
}
