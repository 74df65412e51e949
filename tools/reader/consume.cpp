#include "tools/reader/consume.h"

#include <chrono>
#include <random>

namespace reader {

namespace {
int64_t mono_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

int consume(const consume_options &opt, const std::function<void(const rd_kafka_message_t *)> &on_message,
            const std::function<void()> &on_tick, const std::atomic<bool> *stop, std::string *error) {
  char errstr[512];
  rd_kafka_conf_t *conf = rd_kafka_conf_new();
  std::string group = "telvane-reader-" + std::to_string(std::random_device{}());
  const std::pair<std::string, std::string> defaults[] = {
      {"bootstrap.servers", opt.bootstrap},
      {"group.id", group},
      {"enable.auto.commit", "false"},
      {"enable.partition.eof", "true"},
      {"log_level", "3"},
  };
  for (const auto &kv : defaults)
    rd_kafka_conf_set(conf, kv.first.c_str(), kv.second.c_str(), nullptr, 0);
  for (const auto &[k, v] : opt.props) {
    if (rd_kafka_conf_set(conf, k.c_str(), v.c_str(), errstr, sizeof errstr) != RD_KAFKA_CONF_OK) {
      *error = errstr;
      rd_kafka_conf_destroy(conf);
      return 1;
    }
  }
  rd_kafka_t *rk = rd_kafka_new(RD_KAFKA_CONSUMER, conf, errstr, sizeof errstr);
  if (!rk) {
    *error = errstr;
    rd_kafka_conf_destroy(conf);
    return 1;
  }

  int64_t start = mono_ms();
  int64_t deadline = opt.duration_s > 0 ? start + static_cast<int64_t>(opt.duration_s * 1000) : -1;
  auto over = [&] {
    return (stop && *stop) || (deadline >= 0 && mono_ms() >= deadline);
  };

  // Learn the partitions; the topic may still be on its way.
  int partitions = 0;
  rd_kafka_topic_t *rkt = rd_kafka_topic_new(rk, opt.topic.c_str(), nullptr);
  int64_t meta_deadline = mono_ms() + 15000;
  while (partitions == 0 && !over() && mono_ms() < meta_deadline) {
    const rd_kafka_metadata_t *md = nullptr;
    if (rd_kafka_metadata(rk, 0, rkt, &md, 2000) == RD_KAFKA_RESP_ERR_NO_ERROR) {
      if (md->topic_cnt == 1 && md->topics[0].err == RD_KAFKA_RESP_ERR_NO_ERROR)
        partitions = md->topics[0].partition_cnt;
      rd_kafka_metadata_destroy(md);
    }
    if (partitions == 0)
      rd_kafka_poll(rk, 200);
  }
  rd_kafka_topic_destroy(rkt);
  if (partitions == 0) {
    rd_kafka_destroy(rk);
    if (over())
      return 0;
    *error = "topic \"" + opt.topic + "\" not found at " + opt.bootstrap;
    return 1;
  }

  rd_kafka_topic_partition_list_t *parts = rd_kafka_topic_partition_list_new(partitions);
  for (int p = 0; p < partitions; p++)
    rd_kafka_topic_partition_list_add(parts, opt.topic.c_str(), p)->offset =
        opt.from_beginning ? RD_KAFKA_OFFSET_BEGINNING : RD_KAFKA_OFFSET_END;
  rd_kafka_assign(rk, parts);
  rd_kafka_topic_partition_list_destroy(parts);

  std::vector<bool> at_end(static_cast<size_t>(partitions), false);
  int ends = 0;
  int64_t next_tick = mono_ms() + 1000;
  int rc = 0;
  while (!over()) {
    rd_kafka_message_t *m = rd_kafka_consumer_poll(rk, 100);
    if (m) {
      if (m->err == RD_KAFKA_RESP_ERR__PARTITION_EOF) {
        size_t p = static_cast<size_t>(m->partition);
        if (p < at_end.size() && !at_end[p]) {
          at_end[p] = true;
          ends++;
        }
      } else if (m->err) {
        // Transport errors are retried by librdkafka; report and go on.
        fprintf(stderr, "telvane-reader: %s\n", rd_kafka_message_errstr(m));
      } else {
        size_t p = static_cast<size_t>(m->partition);
        if (p < at_end.size() && at_end[p]) {
          at_end[p] = false;
          ends--;
        }
        on_message(m);
      }
      rd_kafka_message_destroy(m);
    }
    if (mono_ms() >= next_tick) {
      next_tick += 1000;
      if (on_tick)
        on_tick();
    }
    if (opt.exit_at_end && ends == partitions)
      break;
  }
  rd_kafka_consumer_close(rk);
  rd_kafka_destroy(rk);
  return rc;
}

}  // namespace reader
