// librdkafka's mock cluster needs a client to live in: a quiet producer
// that owns it, for tests, helpers and benchmarks.
#pragma once

#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>

struct mock_host {
  rd_kafka_t *host = nullptr;
  rd_kafka_mock_cluster_t *mock = nullptr;

  explicit mock_host(int brokers) {
    char errstr[512];
    rd_kafka_conf_t *conf = rd_kafka_conf_new();
    rd_kafka_conf_set(conf, "log_level", "0", nullptr, 0);
    host = rd_kafka_new(RD_KAFKA_PRODUCER, conf, errstr, sizeof errstr);
    if (host)
      mock = rd_kafka_mock_cluster_new(host, brokers);
  }
  ~mock_host() {
    if (mock)
      rd_kafka_mock_cluster_destroy(mock);
    if (host)
      rd_kafka_destroy(host);
  }
  mock_host(const mock_host &) = delete;
  mock_host &operator=(const mock_host &) = delete;
  const char *bootstrap() const { return rd_kafka_mock_cluster_bootstraps(mock); }
};
