// Writes a fleet's monitoring stream to a topic, for the reader's scale
// rows: producers and consumers of one group, each with records for its
// topic-partitions over a number of passes, as the plug-in publishes them
// (the last pass with the end marker). Records go out as the plug-in's do:
// without a key, to RD_KAFKA_PARTITION_UA, placed by librdkafka's default
// partitioner, with the plug-in's 100 ms linger. That partitioner is
// sticky: a keyless record goes where the last went until twice the linger
// has passed, so each client of a fleet puts a pass on one partition. Here
// one producer writes the whole fleet's passes: they stick 1 ms at a time,
// and the writing is paced at RATE records a second, so that a stick holds
// a few passes, not thousands (librdkafka's mock cluster keeps about 5 MB
// of each partition and silently drops the start of one given more; the
// caller checks what each partition kept against the counts printed here).
//
// Without live the passes end now, 15 s apart, the last with the end
// marker; with live each pass is stamped with the time it is written (the
// reader reads it as it comes), no session ends, and every record counts
// one message, so that the messages a reader has counted are the records it
// has read. A further live writer numbers its passes from FIRST_PASS on,
// after those of the one before.
//
// Prints the records written and the messages each side reported, then
// "PARTITION:RECORDS" for each partition delivery reports named.
//   reader_stream BOOTSTRAP TOPIC PRODUCERS CONSUMERS TPS_EACH PASSES RATE [live [FIRST_PASS]]
#include "cpp/monitoring.pb.h"

#include <librdkafka/rdkafka.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>

namespace {

struct delivered {
  std::map<int32_t, long> per_partition;
  long failed = 0;
};

void on_delivery(rd_kafka_t *, const rd_kafka_message_t *m, void *opaque) {
  auto *d = static_cast<delivered *>(opaque);
  if (m->err)
    d->failed++;
  else
    d->per_partition[m->partition]++;
}

int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

int main(int argc, char **argv) {
  const bool live = argc >= 9 && argc <= 10 && strcmp(argv[8], "live") == 0;
  if ((argc != 8 && !live) || atol(argv[7]) < 1) {
    fprintf(stderr, "usage: reader_stream BOOTSTRAP TOPIC PRODUCERS CONSUMERS TPS_EACH PASSES "
                    "RATE [live [FIRST_PASS]]\n");
    return 2;
  }
  const long first_pass = argc == 10 ? atol(argv[9]) : 0;
  const std::string topic = argv[2];
  const long producers = atol(argv[3]), consumers = atol(argv[4]), tps = atol(argv[5]),
             passes = atol(argv[6]);
  const double rate = atof(argv[7]);
  char err[512];
  rd_kafka_conf_t *conf = rd_kafka_conf_new();
  // The plug-in's linger; the queue large enough that pacing, not room,
  // sets the pace.
  const char *props[][2] = {{"bootstrap.servers", argv[1]}, {"queue.buffering.max.ms", "100"},
                            {"sticky.partitioning.linger.ms", "1"},
                            {"queue.buffering.max.messages", "1000000"},
                            {"queue.buffering.max.kbytes", "1048576"}, {"log_level", "3"}};
  for (auto &kv : props)
    if (rd_kafka_conf_set(conf, kv[0], kv[1], err, sizeof err) != RD_KAFKA_CONF_OK) {
      fprintf(stderr, "%s\n", err);
      return 1;
    }
  delivered d;
  rd_kafka_conf_set_dr_msg_cb(conf, on_delivery);
  rd_kafka_conf_set_opaque(conf, &d);
  rd_kafka_t *rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err);
  if (!rk) {
    fprintf(stderr, "%s\n", err);
    return 1;
  }
  const int64_t interval = 15000;
  const int64_t first = (wall_ms() / interval - passes) * interval;
  const auto start = std::chrono::steady_clock::now();
  long records = 0;
  long long produced = 0, consumed = 0;
  std::string buf;
  monitoring::MonitoringMessage m;
  for (long pass = 0; pass < passes; pass++) {
    const int64_t now = wall_ms();
    const int64_t window = live ? now / 1000 * 1000 : first + pass * interval;
    for (long c = 0; c < producers + consumers; c++) {
      const bool producer = c < producers;
      m.Clear();
      m.set_client_type(producer ? 1 : 0);
      m.set_client_id((producer ? "app-producer-" : "app-consumer-") + std::to_string(c));
      if (!producer)
        m.set_group_id("fleet-group");
      m.set_session_id("session-" + std::to_string(c));
      m.set_window(window);
      m.set_timestamp(live ? now : window + interval);
      m.set_publish_interval_ms(interval);
      m.set_sequence(first_pass + pass);
      m.set_session_end(!live && pass == passes - 1);
      m.set_window_min(window);
      m.set_window_max(window);
      for (long t = 0; t < tps; t++) {
        // Producer c and consumer c share their topic-partitions, so that
        // every message produced is consumed.
        const long k = producer ? c : c - producers;
        m.set_topic("orders-" + std::to_string(k % 20));
        m.set_partition(static_cast<int32_t>((k / 20 * tps + t) % 1000));
        const int64_t count = live ? 1 : 1 + (k + t + pass) % 50;
        m.set_count(count);
        m.set_size(count * 100);
        m.set_latency_sum(count * 7);
        m.set_latency_min(1);
        m.set_latency_max(40);
        (producer ? produced : consumed) += count;
        buf.assign(1, '\x7f');
        m.AppendToString(&buf);
        while (rd_kafka_producev(rk, RD_KAFKA_V_TOPIC(topic.c_str()),
                                 RD_KAFKA_V_PARTITION(RD_KAFKA_PARTITION_UA),
                                 RD_KAFKA_V_VALUE(buf.data(), buf.size()),
                                 RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY), RD_KAFKA_V_END) ==
               RD_KAFKA_RESP_ERR__QUEUE_FULL)
          rd_kafka_poll(rk, 10);
        records++;
        // Paced every 100 records: ahead of the rate, wait for it.
        if (records % 100 == 0) {
          rd_kafka_poll(rk, 0);
          const auto due = start + std::chrono::duration<double>(records / rate);
          if (std::chrono::steady_clock::now() < due)
            std::this_thread::sleep_until(due);
        }
      }
    }
  }
  if (rd_kafka_flush(rk, 120000) != RD_KAFKA_RESP_ERR_NO_ERROR || d.failed) {
    fprintf(stderr, "reader_stream: %ld record(s) not delivered\n",
            d.failed + rd_kafka_outq_len(rk));
    return 1;
  }
  rd_kafka_destroy(rk);
  printf("%ld %lld %lld\n", records, produced, consumed);
  for (const auto &[partition, n] : d.per_partition)
    printf("%d:%ld ", partition, n);
  printf("\n");
  return 0;
}
