// End to end, A/B in one process: producers (then consumers) on one mock
// cluster take turns in bursts: plain, with a do-nothing interceptor (the
// floor), with the limit plug-in (reads the same message facts through the
// same librdkafka calls into a per-thread total: what no plug-in can avoid)
// and with telvane loaded through plugin.library.paths. Per message: the
// CPU of librdkafka's broker threads, the process CPU and the throughput,
// each against plain, as medians over the rounds; producers on clusters of
// 1, 3 and 6 brokers (a producer's delivery reports run on the thread of
// the broker that leads the partition). Then a consumer reading 600,000
// messages whose timestamps spread over ten years, plain and with telvane.
// Run it pinned to one CPU (scripts/bench does). telvane runs with its
// default publish interval (15 s), as users get it.
// usage: e2e_bench PLUGIN NOOP_PLUGIN LIMIT_PLUGIN [--smoke]
//                  [--only producer|consumer|history] [--messages M] [--rounds R]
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
#include <set>
#include <string>
#include <vector>

namespace {

double wall_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double this_thread_cpu_s() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double process_cpu_s() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The process's threads, by id.
std::set<std::string> thread_ids() {
  std::set<std::string> ids;
  DIR *d = opendir("/proc/self/task");
  if (!d)
    return ids;
  while (dirent *e = readdir(d))
    if (e->d_name[0] != '.')
      ids.insert(e->d_name);
  closedir(d);
  return ids;
}

// CPU time of the threads whose name begins with prefix, among ids (all of
// the process's when none are given), from schedstat (nanoseconds on the
// CPU).
double threads_cpu_s(const char *prefix, const std::set<std::string> &ids = {}) {
  double total = 0;
  for (const std::string &id : ids.empty() ? thread_ids() : ids) {
    std::string base = "/proc/self/task/" + id;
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
  return total;
}

struct sample {
  double wall, cpu, broker;
};

constexpr int NVARIANTS = 4;
// floor: a do-nothing interceptor; limit: the same facts into a
// thread-local (see limit_plugin.cpp).
const char *VARIANTS[NVARIANTS] = {"plain", "floor", "limit", "telvane"};
constexpr int LIMIT = 2, TELVANE = 3;

// The plug-ins of the variants, as given on the command line.
struct plugins {
  const char *telvane, *noop, *limit;
  const char *of(int v) const {
    return v == 1 ? noop : v == LIMIT ? limit : v == TELVANE ? telvane : nullptr;
  }
};

rd_kafka_conf_t *variant_conf(int v, const std::string &bootstrap, const plugins &pl) {
  rd_kafka_conf_t *conf = rd_kafka_conf_new();
  rd_kafka_conf_set(conf, "bootstrap.servers", bootstrap.c_str(), nullptr, 0);
  rd_kafka_conf_set(conf, "log_level", "0", nullptr, 0);
  char errstr[512];
  if (const char *path = pl.of(v);
      path && rd_kafka_conf_set(conf, "plugin.library.paths", path, errstr, sizeof errstr)) {
    fprintf(stderr, "%s\n", errstr);
    exit(1);
  }
  return conf;
}

void summarize(const std::string &side, long messages, std::map<int, std::vector<sample>> &runs,
               bool broker_side) {
  std::vector<double> plain_cpu, plain_rate;
  for (const sample &p : runs[0]) {
    plain_cpu.push_back(p.cpu * 1e9 / static_cast<double>(messages));
    plain_rate.push_back(static_cast<double>(messages) / p.wall / 1000);
  }
  report(side + ", plain: process CPU", median(plain_cpu), "ns/msg");
  report(side + ", plain: throughput", median(plain_rate), "k/s");
  auto per_msg = [&](double s) { return s * 1e9 / static_cast<double>(messages); };
  for (int v = 1; v < NVARIANTS; v++) {
    std::vector<double> extra, cpu_ratio, tput_ratio;
    for (size_t r = 0; r < runs[0].size(); r++) {
      const sample &plain = runs[0][r], &x = runs[v][r];
      extra.push_back(broker_side ? per_msg(x.broker - plain.broker) : per_msg(x.cpu - plain.cpu));
      cpu_ratio.push_back(x.cpu / plain.cpu);
      tput_ratio.push_back(plain.wall / x.wall);
    }
    std::string name = side + ", " + VARIANTS[v];
    report(name + (broker_side ? ": extra broker-thread CPU" : ": extra process CPU"), median(extra),
           "ns/msg");
    report(name + ": process CPU ratio", median(cpu_ratio), "x", "", -1, 3);
    report(name + ": throughput ratio", median(tput_ratio), "x", "", -1, 3);
  }
  if (!broker_side)
    return;
  // telvane against the limit, paired within each round.
  std::vector<double> over;
  for (size_t r = 0; r < runs[0].size(); r++)
    over.push_back(per_msg(runs[TELVANE][r].broker - runs[LIMIT][r].broker));
  double m = median(over);
  report(side + ", telvane - limit, broker CPU, " + std::to_string(over.size()) + " pairs",
         m, "ns/msg", "<= 20 ns", over.size() >= 5 ? m <= 20 : -1);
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

// Reads every partition of topic from its start until n messages came (at
// most 120 s): the seconds from the first to the last, and how many came.
std::pair<double, long> consume_from_start(rd_kafka_t *rk, const std::string &topic,
                                           int partitions, long n) {
  rd_kafka_topic_partition_list_t *parts = rd_kafka_topic_partition_list_new(partitions);
  for (int p = 0; p < partitions; p++)
    rd_kafka_topic_partition_list_add(parts, topic.c_str(), p)->offset = RD_KAFKA_OFFSET_BEGINNING;
  rd_kafka_assign(rk, parts);
  rd_kafka_topic_partition_list_destroy(parts);
  long got = 0;
  double first = 0, deadline = wall_s() + 120;
  while (got < n && wall_s() < deadline) {
    rd_kafka_message_t *m = rd_kafka_consumer_poll(rk, 100);
    if (m) {
      if (!m->err && got++ == 0)
        first = wall_s();
      rd_kafka_message_destroy(m);
    }
  }
  return {wall_s() - first, got};
}

void run_producers(int brokers, int partitions, long messages, int rounds, const plugins &pl) {
  mock_host h(brokers);
  rd_kafka_mock_topic_create(h.mock, "_tessarine-monitoring", 1, 1);
  std::string bootstrap = h.bootstrap();
  std::string topic = "bench-p" + std::to_string(partitions);
  rd_kafka_mock_topic_create(h.mock, topic.c_str(), partitions, 1);
  char errstr[512];
  rd_kafka_t *rks[NVARIANTS];
  auto burst = [&](rd_kafka_t *rk, long n) { produce_burst(rk, topic, partitions, n); };
  // Each client's own threads (the monitoring producer's with telvane's):
  // the broker threads of the client measured, not of the idle ones.
  std::set<std::string> own[NVARIANTS];
  for (int v = 0; v < NVARIANTS; v++) {
    std::set<std::string> before = thread_ids();
    rks[v] = rd_kafka_new(RD_KAFKA_PRODUCER, variant_conf(v, bootstrap, pl), errstr, sizeof errstr);
    if (!rks[v]) {
      fprintf(stderr, "%s\n", errstr);
      exit(1);
    }
    burst(rks[v], partitions);  // every topic-partition known before measuring
    for (const std::string &id : thread_ids())
      if (!before.count(id))
        own[v].insert(id);
  }
  std::map<int, std::vector<sample>> runs;
  for (int r = 0; r < rounds; r++) {
    for (int k = 0; k < NVARIANTS; k++) {
      int v = (r + k) % NVARIANTS;  // rotate who goes first
      double w0 = wall_s(), c0 = process_cpu_s(), b0 = threads_cpu_s("rdk:broker", own[v]);
      burst(rks[v], messages);
      runs[v].push_back(
          {wall_s() - w0, process_cpu_s() - c0, threads_cpu_s("rdk:broker", own[v]) - b0});
    }
  }
  summarize("producer " + std::to_string(partitions) + "p " + std::to_string(brokers) +
                " broker" + (brokers > 1 ? "s" : ""),
            messages, runs, true);
  for (int v = 0; v < NVARIANTS; v++)
    rd_kafka_destroy(rks[v]);
}

void run_consumers(int partitions, long messages, int rounds, const plugins &pl) {
  mock_host h(1);
  rd_kafka_mock_cluster_t *mock = h.mock;
  rd_kafka_mock_topic_create(mock, "_tessarine-monitoring", 1, 1);
  std::string bootstrap = h.bootstrap();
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
  rd_kafka_t *rks[NVARIANTS];
  for (int v = 0; v < NVARIANTS; v++) {
    rd_kafka_conf_t *conf = variant_conf(v, bootstrap, pl);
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
    double span = consume_from_start(rk, topic, partitions, messages).first;
    rd_kafka_assign(rk, nullptr);
    return span;
  };
  for (int v = 0; v < NVARIANTS; v++)
    consume_all(rks[v]);  // connections and metadata before measuring
  std::map<int, std::vector<sample>> runs;
  for (int r = 0; r < rounds; r++) {
    for (int k = 0; k < NVARIANTS; k++) {
      int v = (r + k) % NVARIANTS;
      double c0 = process_cpu_s(), b0 = threads_cpu_s("rdk:broker");
      double span = consume_all(rks[v]);
      runs[v].push_back({span, process_cpu_s() - c0, threads_cpu_s("rdk:broker") - b0});
    }
  }
  for (int v = 0; v < NVARIANTS; v++) {
    rd_kafka_consumer_close(rks[v]);
    rd_kafka_destroy(rks[v]);
  }
  summarize("consumer " + std::to_string(partitions) + "p", messages, runs, false);
}

// A consumer catching up on history: messages whose timestamps spread over
// ten years, so that one pass holds a window for nearly every message. A
// fresh consumer per round and variant reads them all. Its cost is the CPU
// of the consumer's own threads (the one that polls, the client's and, with
// telvane, the plug-in's) from its creation until the last message: the
// time from the first message to the last is reported too, but partitions
// start fetching up to a second or two apart (librdkafka's offset lookups
// and backoffs), which swamps any difference between the variants. So is
// the process's CPU from the consumer's creation until its destruction has
// returned: with telvane it includes the passes that send the records,
// whether they run while the consumer reads or at its destruction, and the
// mock cluster's work for the records it takes.
void run_history(long messages, int rounds, const plugins &pl) {
  mock_host h(1);
  rd_kafka_mock_topic_create(h.mock, "_tessarine-monitoring", 1, 1);
  std::string bootstrap = h.bootstrap();
  const char *topic = "bench-history";
  // The mock cluster keeps some 5 MB of each partition: enough of them that
  // nothing is dropped.
  const int partitions = 32;
  rd_kafka_mock_topic_create(h.mock, topic, partitions, 1);
  char errstr[512];
  {
    rd_kafka_conf_t *conf = rd_kafka_conf_new();
    rd_kafka_conf_set(conf, "bootstrap.servers", bootstrap.c_str(), nullptr, 0);
    rd_kafka_conf_set(conf, "linger.ms", "20", nullptr, 0);
    rd_kafka_t *p = rd_kafka_new(RD_KAFKA_PRODUCER, conf, errstr, sizeof errstr);
    static const char value[64] = "history payload";
    const int64_t now = static_cast<int64_t>(time(nullptr)) * 1000;
    const int64_t span = 10LL * 365 * 24 * 3600 * 1000;
    uint64_t x = 88172645463325252ULL;  // xorshift: the same timestamps every run
    for (long i = 0; i < messages; i++) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      int64_t ts = now - static_cast<int64_t>(x % static_cast<uint64_t>(span));
      while (rd_kafka_producev(p, RD_KAFKA_V_TOPIC(topic),
                               RD_KAFKA_V_PARTITION(static_cast<int32_t>(i % partitions)),
                               RD_KAFKA_V_VALUE(const_cast<char *>(value), 40),
                               RD_KAFKA_V_TIMESTAMP(ts), RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY),
                               RD_KAFKA_V_END) == RD_KAFKA_RESP_ERR__QUEUE_FULL)
        rd_kafka_poll(p, 1);
    }
    rd_kafka_flush(p, 120000);
    rd_kafka_destroy(p);
  }
  struct history_run {
    double cpu_s;  // of the consumer's threads, until the last message; -1: not all came
    double span_s;  // first to last message
    double whole_s;  // the process's CPU, creation to destruction
  };
  auto consume = [&](int v, int round) -> history_run {
    rd_kafka_conf_t *conf = variant_conf(v, bootstrap, pl);
    rd_kafka_conf_set(conf, "group.id", ("history-" + std::to_string(v) + "-" + std::to_string(round)).c_str(),
                      nullptr, 0);
    rd_kafka_conf_set(conf, "enable.auto.commit", "false", nullptr, 0);
    std::set<std::string> before = thread_ids(), own;
    const double poller0 = this_thread_cpu_s(), process0 = process_cpu_s();
    rd_kafka_t *rk = rd_kafka_new(RD_KAFKA_CONSUMER, conf, errstr, sizeof errstr);
    for (const std::string &id : thread_ids())
      if (!before.count(id))
        own.insert(id);
    auto [span_s, got] = consume_from_start(rk, topic, partitions, messages);
    const double cpu = this_thread_cpu_s() - poller0 + threads_cpu_s("", own);
    rd_kafka_consumer_close(rk);
    rd_kafka_destroy(rk);
    return {got == messages ? cpu : -1, span_s, process_cpu_s() - process0};
  };
  std::vector<double> cpu_ms[3], span_ms[3], whole_ms[3], ratio, whole_ratio;
  const int variants[3] = {0, LIMIT, TELVANE};
  for (int r = 0; r < rounds; r++) {
    // plain, limit and telvane, who goes first rotating.
    history_run got[3];
    for (int k = 0; k < 3; k++) {
      int i = (r + k) % 3;
      got[i] = consume(variants[i], r);
    }
    if (got[0].cpu_s <= 0 || got[1].cpu_s <= 0 || got[2].cpu_s <= 0) {
      fprintf(stderr, "history: not every message was consumed\n");
      return;
    }
    for (int i = 0; i < 3; i++) {
      cpu_ms[i].push_back(got[i].cpu_s * 1000);
      span_ms[i].push_back(got[i].span_s * 1000);
      whole_ms[i].push_back(got[i].whole_s * 1000);
    }
    ratio.push_back(got[2].cpu_s / got[0].cpu_s);
    whole_ratio.push_back(got[2].whole_s / got[0].whole_s);
  }
  std::string what = "history consumer, " + std::to_string(messages / 1000) + "k msgs over 10 years";
  const char *names[3] = {"plain", "limit", "telvane"};
  for (int i = 0; i < 3; i++)
    report(what + ", " + names[i] + ": CPU of its threads", median(cpu_ms[i]), "ms");
  for (int i = 0; i < 3; i++)
    report(what + ", " + names[i] + ": first to last message", median(span_ms[i]), "ms");
  for (int i = 0; i < 3; i++)
    report(what + ", " + names[i] + ": process CPU until destroyed", median(whole_ms[i]), "ms");
  report(what + ", telvane/plain process CPU until destroyed", median(whole_ratio), "x", "", -1,
         3);
  report(what + ", telvane/plain CPU, " + std::to_string(ratio.size()) + " pairs",
         median(ratio), "x", "<= 1.3", median(ratio) <= 1.3, 3);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: e2e_bench PLUGIN NOOP_PLUGIN LIMIT_PLUGIN [--smoke]\n");
    return 2;
  }
  plugins pl{argv[1], argv[2], argv[3]};
  bool smoke = false;
  std::string only;
  int rounds_arg = 0;
  long messages_arg = 0;
  for (int i = 4; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--smoke")
      smoke = true;
    else if (a == "--only" && i + 1 < argc)
      only = argv[++i];
    else if (a == "--messages" && i + 1 < argc)
      messages_arg = atol(argv[++i]);
    else if (a == "--rounds" && i + 1 < argc)
      rounds_arg = atoi(argv[++i]);
  }
  int rounds = rounds_arg ? rounds_arg : smoke ? 1 : 9;
  // Enough messages per burst that batching is alike between turns.
  auto count = [&](long full) { return messages_arg ? messages_arg : smoke ? 2000 : full; };
  if (only.empty() || only == "producer")
    for (int brokers : {1, 3, 6}) {
      if (smoke && brokers > 1)
        continue;
      run_producers(brokers, 48, count(1000000), rounds, pl);
    }
  // Consumers at 16 partitions only: at thousands the mock cluster's own
  // cost per message swings by microseconds between turns.
  if (only.empty() || only == "consumer")
    run_consumers(16, count(500000), rounds, pl);
  if (only.empty() || only == "history")
    run_history(smoke ? 2000 : 600000, rounds, pl);
  return 0;
}
