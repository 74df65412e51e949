// Writes a fleet's monitoring stream to a topic, for the reader's scale
// rows: producers and consumers of one group, each with records for its
// topic-partitions over a number of passes ending now, as the plug-in
// publishes them (the last pass with the end marker). Prints the records
// written and the messages each side reported. A client's pass goes to one
// partition, as the plug-in's keyless records of a pass do (librdkafka's
// sticky partitioning), the passes going round the topic's PARTITIONS in
// turn: librdkafka's mock cluster keeps about 5 MB of each partition, and
// a partition given more would lose its start.
//   reader_stream BOOTSTRAP TOPIC PRODUCERS CONSUMERS TPS_EACH PASSES PARTITIONS
#include "cpp/monitoring.pb.h"

#include <librdkafka/rdkafka.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char **argv) {
  if (argc != 8 || atol(argv[7]) < 1) {
    fprintf(stderr,
            "usage: reader_stream BOOTSTRAP TOPIC PRODUCERS CONSUMERS TPS_EACH PASSES PARTITIONS\n");
    return 2;
  }
  const long partitions = atol(argv[7]);
  const std::string topic = argv[2];
  const long producers = atol(argv[3]), consumers = atol(argv[4]), tps = atol(argv[5]),
             passes = atol(argv[6]);
  char err[512];
  rd_kafka_conf_t *conf = rd_kafka_conf_new();
  const char *props[][2] = {{"bootstrap.servers", argv[1]}, {"linger.ms", "50"},
                            {"batch.num.messages", "10000"}, {"queue.buffering.max.messages", "1000000"},
                            {"queue.buffering.max.kbytes", "1048576"}, {"log_level", "3"}};
  for (auto &kv : props)
    if (rd_kafka_conf_set(conf, kv[0], kv[1], err, sizeof err) != RD_KAFKA_CONF_OK) {
      fprintf(stderr, "%s\n", err);
      return 1;
    }
  rd_kafka_t *rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err);
  if (!rk) {
    fprintf(stderr, "%s\n", err);
    return 1;
  }
  const int64_t interval = 15000;
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const int64_t first = (now / interval - passes) * interval;
  long records = 0;
  long long produced = 0, consumed = 0;
  std::string buf;
  monitoring::MonitoringMessage m;
  for (long pass = 0; pass < passes; pass++) {
    const int64_t window = first + pass * interval;
    for (long c = 0; c < producers + consumers; c++) {
      const bool producer = c < producers;
      m.Clear();
      m.set_client_type(producer ? 1 : 0);
      m.set_client_id((producer ? "app-producer-" : "app-consumer-") + std::to_string(c));
      if (!producer)
        m.set_group_id("fleet-group");
      m.set_session_id("session-" + std::to_string(c));
      m.set_window(window);
      m.set_timestamp(window + interval);
      m.set_publish_interval_ms(interval);
      m.set_sequence(pass);
      m.set_session_end(pass == passes - 1);
      m.set_window_min(window);
      m.set_window_max(window);
      for (long t = 0; t < tps; t++) {
        // Producer c and consumer c share their topic-partitions, so that
        // every message produced is consumed.
        const long k = producer ? c : c - producers;
        m.set_topic("orders-" + std::to_string(k % 20));
        m.set_partition(static_cast<int32_t>((k / 20 * tps + t) % 1000));
        const int64_t count = 1 + (k + t + pass) % 50;
        m.set_count(count);
        m.set_size(count * 100);
        m.set_latency_sum(count * 7);
        m.set_latency_min(1);
        m.set_latency_max(40);
        (producer ? produced : consumed) += count;
        buf.assign(1, '\x7f');
        m.AppendToString(&buf);
        while (rd_kafka_producev(rk, RD_KAFKA_V_TOPIC(topic.c_str()),
                                 RD_KAFKA_V_PARTITION(static_cast<int32_t>(
                                     (pass * (producers + consumers) + c) % partitions)),
                                 RD_KAFKA_V_VALUE(buf.data(), buf.size()),
                                 RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY), RD_KAFKA_V_END) ==
               RD_KAFKA_RESP_ERR__QUEUE_FULL)
          rd_kafka_poll(rk, 10);
        records++;
        rd_kafka_poll(rk, 0);
      }
    }
  }
  if (rd_kafka_flush(rk, 120000) != RD_KAFKA_RESP_ERR_NO_ERROR) {
    fprintf(stderr, "reader_stream: not every record was delivered\n");
    return 1;
  }
  rd_kafka_destroy(rk);
  printf("%ld %lld %lld\n", records, produced, consumed);
  return 0;
}
