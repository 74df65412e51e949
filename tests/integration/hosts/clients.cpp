/*
 * Runs a full round trip as a producer and then as a consumer, one after the other on the calling
 * thread, and tallies messages and bytes on both sides. The producer is flushed and destroyed
 * before the consumer starts, so the consumer finds the messages already in the topic. The exit
 * code is 0 when both tallies reach the count, 1 when either differs, and 2 when a client can't be
 * created or the arguments are wrong.
 */
#include "clients.h"

#include <librdkafka/rdkafka.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

struct tally {
  long long n = 0, bytes = 0;
};

long long now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Runs inside rd_kafka_poll and rd_kafka_flush on the calling thread, so the tally needs no lock.
// Failed deliveries are left out and make the final comparison fail.
void on_delivery(rd_kafka_t *, const rd_kafka_message_t *m, void *opaque) {
  auto *t = static_cast<tally *>(opaque);
  if (m->err == RD_KAFKA_RESP_ERR_NO_ERROR) {
    t->n++;
    t->bytes += static_cast<long long>(m->len + m->key_len);
  }
}

rd_kafka_conf_t *client_conf(const char *bootstrap, const char *plugin, const char *mon,
                             const std::string &client_id, const char *prefix, bool *refused) {
  rd_kafka_conf_t *conf = rd_kafka_conf_new();
  char errstr[512];
  rd_kafka_conf_set(conf, "bootstrap.servers", bootstrap, nullptr, 0);
  rd_kafka_conf_set(conf, "client.id", client_id.c_str(), nullptr, 0);
  if (rd_kafka_conf_set(conf, "plugin.library.paths", plugin, errstr, sizeof errstr) !=
      RD_KAFKA_CONF_OK) {
    // The flag is shared by both clients of a run, so the refusal is printed once.
    if (!*refused)
      printf("refused %s %s\n", prefix, errstr);
    *refused = true;
    return conf;
  }
  // Setting plugin.library.paths loads the library at once, so these properties must come after it
  // to reach the plug-in.
  rd_kafka_conf_set(conf, "tessarine.telvane.topic", mon, nullptr, 0);
  rd_kafka_conf_set(conf, "tessarine.telvane.publishms", "200", nullptr, 0);
  return conf;
}

}  // namespace

int host_run(const char *bootstrap, const char *plugin, const char *data, const char *mon,
             const char *prefix, int count) {
  bool refused = false;
  char errstr[512];
  tally produced, consumed;

  rd_kafka_conf_t *conf =
      client_conf(bootstrap, plugin, mon, std::string(prefix) + "-producer", prefix, &refused);
  rd_kafka_conf_set_dr_msg_cb(conf, on_delivery);
  rd_kafka_conf_set_opaque(conf, &produced);
  rd_kafka_t *rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, errstr, sizeof errstr);
  if (!rk) {
    fprintf(stderr, "producer: %s\n", errstr);
    return 2;
  }
  rd_kafka_topic_t *rkt = rd_kafka_topic_new(rk, data, nullptr);
  for (int i = 0; i < count; i++) {
    // Sizes follow from i: for a count of 3 the keys take 2 bytes each and the values 0, 1 and 2,
    // so 9 bytes in all. Partitions alternate between 0 and 1, so the topic needs both.
    std::string key = "k" + std::to_string(i), value(static_cast<size_t>(i % 50), 'v');
    // A full queue makes the call return -1; polling serves delivery reports, which frees room for
    // the next try.
    while (rd_kafka_produce(rkt, i % 2, RD_KAFKA_MSG_F_COPY, value.data(), value.size(),
                            key.data(), key.size(), nullptr) == -1)
      rd_kafka_poll(rk, 10);
    rd_kafka_poll(rk, 0);
  }
  rd_kafka_flush(rk, 30000);
  rd_kafka_topic_destroy(rkt);
  rd_kafka_destroy(rk);

  conf = client_conf(bootstrap, plugin, mon, std::string(prefix) + "-consumer", prefix, &refused);
  rd_kafka_conf_set(conf, "group.id", (std::string(prefix) + "-group").c_str(), nullptr, 0);
  // The messages were written before this group existed, and without a committed offset the
  // default would start at the end and miss them.
  rd_kafka_conf_set(conf, "auto.offset.reset", "earliest", nullptr, 0);
  rk = rd_kafka_new(RD_KAFKA_CONSUMER, conf, errstr, sizeof errstr);
  if (!rk) {
    fprintf(stderr, "consumer: %s\n", errstr);
    return 2;
  }
  rd_kafka_poll_set_consumer(rk);
  rd_kafka_topic_partition_list_t *topics = rd_kafka_topic_partition_list_new(1);
  rd_kafka_topic_partition_list_add(topics, data, RD_KAFKA_PARTITION_UA);
  rd_kafka_subscribe(rk, topics);
  rd_kafka_topic_partition_list_destroy(topics);
  for (long long deadline = now_ms() + 30000; consumed.n < count && now_ms() < deadline;) {
    rd_kafka_message_t *m = rd_kafka_consumer_poll(rk, 200);
    if (!m)
      continue;
    if (!m->err) {
      consumed.n++;
      consumed.bytes += static_cast<long long>(m->len + m->key_len);
    }
    rd_kafka_message_destroy(m);
  }
  rd_kafka_consumer_close(rk);
  rd_kafka_destroy(rk);

  printf("result %s %s %lld %lld %lld %lld\n", prefix, rd_kafka_version_str(), produced.n,
         produced.bytes, consumed.n, consumed.bytes);
  fflush(stdout);
  return produced.n == count && consumed.n == count ? 0 : 1;
}

int host_main(int argc, char **argv) {
  if (argc != 7) {
    fprintf(stderr, "usage: %s BOOTSTRAP PLUGIN DATA_TOPIC MON_TOPIC PREFIX COUNT\n", argv[0]);
    return 2;
  }
  return host_run(argv[1], argv[2], argv[3], argv[4], argv[5], atoi(argv[6]));
}
