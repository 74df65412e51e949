// A hand-built instance for benchmarks, on the given brokers (or none),
// that flushes its monitoring producer before it goes.
#pragma once

#include "support/hand_qvic.h"

struct bench_qvic {
  qvic *qi;
  explicit bench_qvic(int client_type, int32_t publish_ms, const std::string &bootstrap = "")
      : qi(hand_qvic_new(client_type, publish_ms, nullptr, bootstrap)) {
    qi->cluster_id = strdup("bench-cluster");
  }
  ~bench_qvic() {
    rd_kafka_flush(qi->mon_rk, 5000);
    hand_qvic_free(qi);
  }
};
