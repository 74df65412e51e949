// An interceptor instance built by hand, for unit tests and benchmarks:
// everything recording and a pass touch, and a real monitoring producer
// (unconnected, or on the given brokers).
#pragma once

#include "interceptor/qvic.h"
#include "platform/platform.h"
#include "support/linked_api.h"

#include <cstdlib>
#include <cstring>
#include <string>

inline qvic *hand_qvic_new(int client_type, int32_t publish_ms, const char *group = nullptr,
                           const std::string &bootstrap = "") {
  auto *qi = static_cast<qvic *>(calloc(1, sizeof(qvic)));
  qi->api = *linked_api();
  qi->client_id = ic_strdup("app");
  if (!recording_init(qi, client_type, publish_ms, 0, qi) ||
      !publish_init(qi, &qi->api, nullptr, qi, qi, 600000))
    abort();
  if (group)
    qi->group_id = ic_strdup(group);
  publish_start_session(qi, ic_wallclock_ms());
  rd_kafka_conf_t *conf = rd_kafka_conf_new();
  rd_kafka_conf_set(conf, "log_level", "0", nullptr, 0);
  rd_kafka_conf_set(conf, "queue.buffering.max.messages", "1000000", nullptr, 0);
  if (!bootstrap.empty())
    rd_kafka_conf_set(conf, "bootstrap.servers", bootstrap.c_str(), nullptr, 0);
  char errstr[512];
  qi->mon_rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, errstr, sizeof errstr);
  qi->mon_rkt = rd_kafka_topic_new(qi->mon_rk, "_tessarine-monitoring", nullptr);
  return qi;
}

inline void hand_qvic_free(qvic *qi) {
  recording_destroy(qi);
  free(qi->cluster_id);  // set with strdup by the tests
  ic_free(qi->client_id);
  publish_release_buffers(qi);
  rd_kafka_topic_destroy(qi->mon_rkt);
  rd_kafka_destroy(qi->mon_rk);
  publish_release(qi);
  free(qi);
}
