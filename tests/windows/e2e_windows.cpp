// End to end on Windows: a producer on a Windows build of librdkafka loads
// telvane.dll through plugin.library.paths and produces to librdkafka's
// in-process mock cluster; then the monitoring topic is read back and every
// record printed as hex, for scripts/test-windows to decode with the
// reference decoder.
//
// Then configurations librdkafka unloaded the plug-in from.
//
// usage: e2e_windows PLUGIN COUNT
// Prints "delivered N", one "record <hex>" line per monitoring record, and
// what the unloaded configurations answer.
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Written by on_delivery, which librdkafka runs inside rd_kafka_poll and rd_kafka_flush on the
// calling thread; main is the one thread that calls them, so a plain int needs no lock.
int delivered = 0;

void on_delivery(rd_kafka_t *, const rd_kafka_message_t *m, void *) {
  if (!m->err)
    delivered++;
}

// Ends the process with 2, the status of failed setup, so that it stays distinct from the 1 main
// returns for a wrong delivery count.
void set(rd_kafka_conf_t *conf, const char *k, const char *v) {
  char errstr[512];
  if (rd_kafka_conf_set(conf, k, v, errstr, sizeof errstr) != RD_KAFKA_CONF_OK) {
    fprintf(stderr, "e2e_windows: %s: %s\n", k, errstr);
    exit(2);
  }
}

// Whether conf answers as one without the plug-in: a publish interval of 0
// is unknown to librdkafka, and refused by the plug-in.
bool without_plugin(rd_kafka_conf_t *conf) {
  char errstr[512];
  return rd_kafka_conf_set(conf, "tessarine.telvane.publishms", "0", errstr, sizeof errstr) ==
         RD_KAFKA_CONF_UNKNOWN;
}

// librdkafka frees the DLL when plugin.library.paths is set again and when
// the configuration that loaded it goes, while the interceptors it
// registered stay on that configuration and on a duplicate whose filter
// leaves the property out. The DLL stays loaded (each property set below
// once jumped into freed code), and both answer without the plug-in.
bool unloaded_configurations(const char *plugin) {
  rd_kafka_conf_t *emptied = rd_kafka_conf_new();
  set(emptied, "plugin.library.paths", plugin);
  set(emptied, "plugin.library.paths", "");
  set(emptied, "linger.ms", "5");
  bool ok = without_plugin(emptied);
  rd_kafka_conf_destroy(emptied);

  rd_kafka_conf_t *conf = rd_kafka_conf_new();
  set(conf, "plugin.library.paths", plugin);
  const char *filter[] = {"plugin.library.paths"};
  rd_kafka_conf_t *dup = rd_kafka_conf_dup_filter(conf, 1, filter);
  rd_kafka_conf_destroy(conf);
  set(dup, "linger.ms", "5");
  ok = without_plugin(dup) && ok;
  rd_kafka_conf_destroy(dup);
  printf("unloaded configurations: %s\n", ok ? "answer without the plug-in" : "answer with it");
  return ok;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: e2e_windows PLUGIN COUNT\n");
    return 2;
  }
  const int count = atoi(argv[2]);
  char errstr[512];
  printf("librdkafka %s\n", rd_kafka_version_str());

  rd_kafka_conf_t *hconf = rd_kafka_conf_new();
  set(hconf, "log_level", "0");
  rd_kafka_t *host = rd_kafka_new(RD_KAFKA_PRODUCER, hconf, errstr, sizeof errstr);
  rd_kafka_mock_cluster_t *mock = host ? rd_kafka_mock_cluster_new(host, 1) : nullptr;
  if (!mock) {
    fprintf(stderr, "e2e_windows: no mock cluster: %s\n", errstr);
    return 2;
  }
  const std::string bootstrap = rd_kafka_mock_cluster_bootstraps(mock);
  rd_kafka_mock_topic_create(mock, "orders", 2, 1);
  rd_kafka_mock_topic_create(mock, "monitoring", 1, 1);

  rd_kafka_conf_t *conf = rd_kafka_conf_new();
  set(conf, "bootstrap.servers", bootstrap.c_str());
  set(conf, "client.id", "win-producer");
  set(conf, "plugin.library.paths", argv[1]);
  set(conf, "tessarine.telvane.topic", "monitoring");
  set(conf, "tessarine.telvane.publishms", "200");
  rd_kafka_conf_set_dr_msg_cb(conf, on_delivery);
  rd_kafka_t *rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, errstr, sizeof errstr);
  if (!rk) {
    fprintf(stderr, "e2e_windows: producer: %s\n", errstr);
    return 2;
  }
  for (int i = 0; i < count; i++) {
    std::string value(static_cast<size_t>(1 + i % 20), 'v');
    rd_kafka_producev(rk, RD_KAFKA_V_TOPIC("orders"), RD_KAFKA_V_PARTITION(i % 2),
                      RD_KAFKA_V_VALUE(value.data(), value.size()),
                      RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY), RD_KAFKA_V_END);
    rd_kafka_poll(rk, 0);
  }
  rd_kafka_flush(rk, 30000);
  for (int i = 0; i < 5; i++)
    rd_kafka_poll(rk, 100);
  rd_kafka_destroy(rk);  // the final pass publishes the last records
  printf("delivered %d\n", delivered);

  rd_kafka_conf_t *cconf = rd_kafka_conf_new();
  set(cconf, "bootstrap.servers", bootstrap.c_str());
  set(cconf, "group.id", "e2e-windows-reader");
  set(cconf, "enable.partition.eof", "true");
  rd_kafka_t *c = rd_kafka_new(RD_KAFKA_CONSUMER, cconf, errstr, sizeof errstr);
  rd_kafka_topic_partition_list_t *parts = rd_kafka_topic_partition_list_new(1);
  rd_kafka_topic_partition_list_add(parts, "monitoring", 0)->offset = RD_KAFKA_OFFSET_BEGINNING;
  rd_kafka_assign(c, parts);
  rd_kafka_topic_partition_list_destroy(parts);
  for (int polls = 0; polls < 300; polls++) {
    rd_kafka_message_t *m = rd_kafka_consumer_poll(c, 100);
    if (!m)
      continue;
    bool eof = m->err == RD_KAFKA_RESP_ERR__PARTITION_EOF;
    if (!m->err) {
      printf("record ");
      for (size_t i = 0; i < m->len; i++)
        printf("%02x", static_cast<const unsigned char *>(m->payload)[i]);
      printf("\n");
    }
    rd_kafka_message_destroy(m);
    if (eof)
      break;
  }
  rd_kafka_consumer_close(c);
  rd_kafka_destroy(c);
  bool unloaded_ok = unloaded_configurations(argv[1]);
  rd_kafka_mock_cluster_destroy(mock);
  rd_kafka_destroy(host);
  fflush(stdout);
  return delivered == count && unloaded_ok ? 0 : 1;
}
