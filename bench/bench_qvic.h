// A hand-built instance for benchmarks: what recording and a pass touch,
// with a monitoring producer on the given brokers (or none).
#pragma once

#include "interceptor/publish.h"
#include "interceptor/qvic.h"
#include "platform/platform.h"

#include <cstdlib>
#include <cstring>
#include <string>

struct bench_qvic {
  qvic *qi;
  explicit bench_qvic(int client_type, int32_t publish_ms, const std::string &bootstrap = "",
                      const std::string &topic = "_tessarine-monitoring") {
    qi = static_cast<qvic *>(calloc(1, sizeof(qvic)));
    qi->client_type = client_type;
    qi->publish_ms = publish_ms;
    qi->session_duration_ms = 600000;
    qi->client_id = ic_strdup("bench");
    qi->cluster_id = strdup("bench-cluster");
    mtx_init(&qi->lock, mtx_plain);
    cnd_init(&qi->cond);
    tpmap_init(&qi->tpmap, 31);
    tpindex_init(&qi->tpidx);
    qvic_start_session(qi, ic_wallclock_ms());
    rd_kafka_conf_t *conf = rd_kafka_conf_new();
    rd_kafka_conf_set(conf, "log_level", "0", nullptr, 0);
    rd_kafka_conf_set(conf, "queue.buffering.max.messages", "1000000", nullptr, 0);
    if (!bootstrap.empty())
      rd_kafka_conf_set(conf, "bootstrap.servers", bootstrap.c_str(), nullptr, 0);
    char errstr[512];
    qi->mon_rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, errstr, sizeof errstr);
    qi->mon_rkt = rd_kafka_topic_new(qi->mon_rk, topic.c_str(), nullptr);
  }
  ~bench_qvic() {
    rd_kafka_flush(qi->mon_rk, 5000);
    tpmap_destroy(&qi->tpmap);
    tpindex_destroy(&qi->tpidx);
    free(qi->cluster_id);
    ic_free(qi->client_id);
    ic_free(qi->enc_buf);
    qvic_batch_release(qi);
    rd_kafka_topic_destroy(qi->mon_rkt);
    rd_kafka_destroy(qi->mon_rk);
    cnd_destroy(&qi->cond);
    mtx_destroy(&qi->lock);
    free(qi);
  }
};
