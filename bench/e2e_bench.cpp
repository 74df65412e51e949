// End to end, A/B in one process: producers (then consumers) on one mock
// cluster take turns in bursts: plain, with a do-nothing interceptor (the
// floor), with telvane loaded through plugin.library.paths, and with
// librdkafka's statistics at 1 s. Per message: the CPU of librdkafka's
// broker threads, the process CPU and the throughput, each against plain,
// as medians over the rounds. Run it pinned to one CPU (scripts/bench does).
// telvane runs with its default publish interval (15 s), as users get it.
// usage: e2e_bench PLUGIN NOOP_PLUGIN [--smoke] [--only producer|consumer]
//                  [--partitions N] [--messages M] [--rounds R]
#include "report.h"

#include <dirent.h>
#include <librdkafka/rdkafka.h>
#include "support/mock_host.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

double wall_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double process_cpu_s() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// CPU time of every thread whose name begins with prefix, from schedstat
// (nanoseconds on the CPU).
double threads_cpu_s(const char *prefix) {
  double total = 0;
  DIR *d = opendir("/proc/self/task");
  if (!d)
    return 0;
  while (dirent *e = readdir(d)) {
    if (e->d_name[0] == '.')
      continue;
    std::string base = std::string("/proc/self/task/") + e->d_name;
    std::ifstream comm(base + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name.compare(0, strlen(prefix), prefix) != 0)
      continue;
    std::ifstream ss(base + "/schedstat");
    double ns = 0;
    ss >> ns;
    total += ns * 1e-9;
  }
  closedir(d);
  return total;
}

struct sample {
  double wall, cpu, broker;
};

const char *VARIANTS[] = {"plain", "floor (do-nothing interceptor)", "telvane",
                          "statistics.interval.ms=1000"};

int stats_cb(rd_kafka_t *, char *, size_t, void *) {
  return 0;
}

rd_kafka_conf_t *variant_conf(int v, const std::string &bootstrap, const char *plugin,
                              const char *noop) {
  rd_kafka_conf_t *conf = rd_kafka_conf_new();
  rd_kafka_conf_set(conf, "bootstrap.servers", bootstrap.c_str(), nullptr, 0);
  rd_kafka_conf_set(conf, "log_level", "0", nullptr, 0);
  char errstr[512];
  if (v == 1 && rd_kafka_conf_set(conf, "plugin.library.paths", noop, errstr, sizeof errstr)) {
    fprintf(stderr, "%s\n", errstr);
    exit(1);
  }
  if (v == 2) {
    if (rd_kafka_conf_set(conf, "plugin.library.paths", plugin, errstr, sizeof errstr)) {
      fprintf(stderr, "%s\n", errstr);
      exit(1);
    }
  }
  if (v == 3) {
    rd_kafka_conf_set(conf, "statistics.interval.ms", "1000", nullptr, 0);
    rd_kafka_conf_set_stats_cb(conf, stats_cb);
  }
  return conf;
}

void summarize(const char *side, int partitions, long messages,
               std::map<int, std::vector<sample>> &runs, bool broker_side) {
  std::vector<double> plain_cpu, plain_rate;
  for (const sample &p : runs[0]) {
    plain_cpu.push_back(p.cpu * 1e9 / static_cast<double>(messages));
    plain_rate.push_back(static_cast<double>(messages) / p.wall / 1000);
  }
  std::string base = std::string(side) + " " + std::to_string(partitions) + "p, plain";
  report(base + ": process CPU", median(plain_cpu), "ns/msg");
  report(base + ": throughput", median(plain_rate), "k/s");
  for (int v = 1; v < 4; v++) {
    std::vector<double> extra_broker, cpu_ratio, tput_ratio;
    for (size_t r = 0; r < runs[0].size(); r++) {
      const sample &plain = runs[0][r], &x = runs[v][r];
      extra_broker.push_back((x.broker - plain.broker) * 1e9 / static_cast<double>(messages));
      cpu_ratio.push_back(x.cpu / plain.cpu);
      tput_ratio.push_back(plain.wall / x.wall);
    }
    std::string name = std::string(side) + " " + std::to_string(partitions) + "p, " + VARIANTS[v];
    bool tv = v == 2;
    if (broker_side) {
      int target = partitions <= 16 ? 60 : 100;
      report(name + ": extra broker-thread CPU", median(extra_broker), "ns/msg",
             tv ? "<= " + std::to_string(target) + " ns" : "", tv ? median(extra_broker) <= target : -1);
    } else {
      std::vector<double> extra_cpu;
      for (size_t r = 0; r < runs[0].size(); r++)
        extra_cpu.push_back((runs[v][r].cpu - runs[0][r].cpu) * 1e9 / static_cast<double>(messages));
      report(name + ": extra process CPU", median(extra_cpu), "ns/msg");
    }
    report(name + ": process CPU ratio", median(cpu_ratio), "x", "", -1, 3);
    report(name + ": throughput ratio", median(tput_ratio), "x", tv ? ">= 0.97" : "",
           tv ? median(tput_ratio) >= 0.97 : -1, 3);
  }
}

// n messages of 40 bytes over the partitions in turn, then a flush.
void produce_burst(rd_kafka_t *rk, const std::string &topic, int partitions, long n) {
  static const char value[64] = "benchmark payload";
  for (long i = 0; i < n; i++)
    while (rd_kafka_producev(rk, RD_KAFKA_V_TOPIC(topic.c_str()),
                             RD_KAFKA_V_PARTITION(static_cast<int32_t>(i % partitions)),
                             RD_KAFKA_V_VALUE(const_cast<char *>(value), 40),
                             RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY),
                             RD_KAFKA_V_END) == RD_KAFKA_RESP_ERR__QUEUE_FULL)
      rd_kafka_poll(rk, 1);
  rd_kafka_flush(rk, 60000);
}

void run_producers(const std::string &bootstrap, rd_kafka_mock_cluster_t *mock, int partitions,
                   long messages, int rounds, const char *plugin, const char *noop) {
  std::string topic = "bench-p" + std::to_string(partitions);
  rd_kafka_mock_topic_create(mock, topic.c_str(), partitions, 1);
  char errstr[512];
  rd_kafka_t *rks[4];
  for (int v = 0; v < 4; v++) {
    rks[v] = rd_kafka_new(RD_KAFKA_PRODUCER, variant_conf(v, bootstrap, plugin, noop), errstr,
                          sizeof errstr);
    if (!rks[v]) {
      fprintf(stderr, "%s\n", errstr);
      exit(1);
    }
  }
  auto burst = [&](rd_kafka_t *rk, long n) { produce_burst(rk, topic, partitions, n); };
  for (int v = 0; v < 4; v++)
    burst(rks[v], partitions);  // every topic-partition known before measuring
  std::map<int, std::vector<sample>> runs;
  for (int r = 0; r < rounds; r++) {
    for (int k = 0; k < 4; k++) {
      int v = (r + k) % 4;  // rotate who goes first
      double w0 = wall_s(), c0 = process_cpu_s(), b0 = threads_cpu_s("rdk:broker");
      burst(rks[v], messages);
      runs[v].push_back({wall_s() - w0, process_cpu_s() - c0, threads_cpu_s("rdk:broker") - b0});
    }
  }
  summarize("producer", partitions, messages, runs, true);
  for (int v = 0; v < 4; v++)
    rd_kafka_destroy(rks[v]);
}

void run_consumers(const std::string &bootstrap, rd_kafka_mock_cluster_t *mock, int partitions,
                   long messages, int rounds, const char *plugin, const char *noop) {
  std::string topic = "bench-c" + std::to_string(partitions);
  rd_kafka_mock_topic_create(mock, topic.c_str(), partitions, 1);
  char errstr[512];
  {
    rd_kafka_conf_t *conf = rd_kafka_conf_new();
    rd_kafka_conf_set(conf, "bootstrap.servers", bootstrap.c_str(), nullptr, 0);
    rd_kafka_t *p = rd_kafka_new(RD_KAFKA_PRODUCER, conf, errstr, sizeof errstr);
    produce_burst(p, topic, partitions, messages);
    rd_kafka_destroy(p);
  }
  // One consumer per variant, made once, reads the topic from its start in
  // every round, so that client creation stays out of the figures.
  rd_kafka_t *rks[4];
  for (int v = 0; v < 4; v++) {
    rd_kafka_conf_t *conf = variant_conf(v, bootstrap, plugin, noop);
    rd_kafka_conf_set(conf, "group.id", ("bench-" + std::to_string(v)).c_str(), nullptr, 0);
    rd_kafka_conf_set(conf, "enable.auto.commit", "false", nullptr, 0);
    // A fetch parked at the end of a partition would delay the next round.
    rd_kafka_conf_set(conf, "fetch.wait.max.ms", "5", nullptr, 0);
    rks[v] = rd_kafka_new(RD_KAFKA_CONSUMER, conf, errstr, sizeof errstr);
  }
  // Gives back the time from the first message to the last: restarting a
  // fetch from the beginning waits for librdkafka's backoffs, the same for
  // every variant, which would only add noise.
  auto consume_all = [&](rd_kafka_t *rk) {
    double first = 0;
    rd_kafka_topic_partition_list_t *parts = rd_kafka_topic_partition_list_new(partitions);
    for (int p = 0; p < partitions; p++)
      rd_kafka_topic_partition_list_add(parts, topic.c_str(), p)->offset = RD_KAFKA_OFFSET_BEGINNING;
    rd_kafka_assign(rk, parts);
    rd_kafka_topic_partition_list_destroy(parts);
    long got = 0;
    double deadline = wall_s() + 120;
    while (got < messages && wall_s() < deadline) {
      rd_kafka_message_t *m = rd_kafka_consumer_poll(rk, 100);
      if (m) {
        if (!m->err && got++ == 0)
          first = wall_s();
        rd_kafka_message_destroy(m);
      }
    }
    double span = wall_s() - first;
    rd_kafka_assign(rk, nullptr);
    return span;
  };
  for (int v = 0; v < 4; v++)
    consume_all(rks[v]);  // connections and metadata before measuring
  std::map<int, std::vector<sample>> runs;
  for (int r = 0; r < rounds; r++) {
    for (int k = 0; k < 4; k++) {
      int v = (r + k) % 4;
      double c0 = process_cpu_s(), b0 = threads_cpu_s("rdk:broker");
      double span = consume_all(rks[v]);
      runs[v].push_back({span, process_cpu_s() - c0, threads_cpu_s("rdk:broker") - b0});
    }
  }
  for (int v = 0; v < 4; v++) {
    rd_kafka_consumer_close(rks[v]);
    rd_kafka_destroy(rks[v]);
  }
  summarize("consumer", partitions, messages, runs, false);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: e2e_bench PLUGIN NOOP_PLUGIN [--smoke]\n");
    return 2;
  }
  bool smoke = false;
  std::string only;
  int only_partitions = 0, rounds_arg = 0;
  long messages_arg = 0;
  for (int i = 3; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--smoke")
      smoke = true;
    else if (a == "--only" && i + 1 < argc)
      only = argv[++i];
    else if (a == "--partitions" && i + 1 < argc)
      only_partitions = atoi(argv[++i]);
    else if (a == "--messages" && i + 1 < argc)
      messages_arg = atol(argv[++i]);
    else if (a == "--rounds" && i + 1 < argc)
      rounds_arg = atoi(argv[++i]);
  }
  mock_host h(1);
  rd_kafka_mock_cluster_t *mock = h.mock;
  rd_kafka_mock_topic_create(mock, "_tessarine-monitoring", 1, 1);
  std::string bootstrap = h.bootstrap();
  int rounds = rounds_arg ? rounds_arg : smoke ? 1 : 9;
  for (int partitions : {16, 10000}) {
    if ((smoke && partitions > 16) || (only_partitions && partitions != only_partitions))
      continue;
    // Enough messages per partition that batching is alike between turns.
    long messages = messages_arg ? messages_arg : smoke ? 2000 : partitions > 16 ? 200000 : 500000;
    if (only.empty() || only == "producer")
      run_producers(bootstrap, mock, partitions, messages, rounds, argv[1], argv[2]);
    if (only.empty() || only == "consumer")
      run_consumers(bootstrap, mock, partitions, messages, rounds, argv[1], argv[2]);
  }
  return 0;
}
