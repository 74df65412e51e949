// ns per recorded message through the recording function, messages cycling
// over N topic-partitions: 1 topic x N partitions, or 100 topics x 100.
// Then from 1, 4 and 8 threads: each thread on 16 topic-partitions of its
// own (as a producer's broker threads are), or every thread on the same 16
// (the worst case); CPU per message per thread.
// Then 1 and 8 threads on the same 1,024 topic-partitions, their topic
// handles made anew (names at new addresses) 200 times before and all
// along, beside the same run with one address per topic.
// Then the whole per-message path on a real librdkafka message, with
// librdkafka called through the table the plug-in resolves from the
// librdkafka that loaded it, beside the same path calling librdkafka
// directly (through the PLT, as a plug-in linked to librdkafka does).
#include "bench_qvic.h"
#include "interceptor/rdkapi.h"
#include "metrics/recording.h"
#include "metrics/tp.h"
#include "support/mock_host.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

struct workload {
  std::vector<std::string> names;
  std::vector<message_facts> msgs;
  workload(int topics, int partitions) {
    names.reserve(static_cast<size_t>(topics));
    for (int t = 0; t < topics; t++)
      names.push_back("bench-topic-" + std::to_string(t));
    const int64_t ts = ic_wallclock_ms();
    for (int p = 0; p < partitions; p++)
      for (int t = 0; t < topics; t++)
        msgs.push_back({names[static_cast<size_t>(t)].c_str(), p, 100, ts,
                        RD_KAFKA_TIMESTAMP_CREATE_TIME, 1500, 0});
  }
};

std::unique_ptr<bench_qvic> shared;
std::unique_ptr<workload> load;

// Records msgs in turn for as long as the benchmark runs.
void record_cycling(benchmark::State &state, qvic *qi, const std::vector<message_facts> &msgs) {
  size_t n = msgs.size(), i = 0;
  for (auto _ : state) {
    qvic_record_facts(qi, msgs[i], 0);
    if (++i == n)
      i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

void setup(const benchmark::State &state) {
  shared = std::make_unique<bench_qvic>(1, 15000);
  load = std::make_unique<workload>(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  // First messages of each topic-partition and window allocate; measure the
  // steady state after them.
  for (const auto &m : load->msgs)
    qvic_record_facts(shared->qi, m, 0);
}
void teardown(const benchmark::State &) {
  shared.reset();
  load.reset();
}

void BM_record(benchmark::State &state) {
  record_cycling(state, shared->qi, load->msgs);
}

void args(benchmark::internal::Benchmark *b) {
  b->ArgNames({"topics", "partitions"});
  b->Args({1, 16})->Args({1, 1000})->Args({1, 10000})->Args({100, 100});
}

// Messages of each thread: 16 topic-partitions of its own, or the same 16
// for all, begun at different points.
struct threaded_load {
  std::vector<std::string> names;
  std::vector<std::vector<message_facts>> per_thread;
  threaded_load(int threads, bool shared) {
    for (int t = 0; t < threads; t++)
      names.push_back("bench-thread-" + std::to_string(t));
    const int64_t ts = ic_wallclock_ms();
    for (int t = 0; t < threads; t++) {
      std::vector<message_facts> msgs;
      for (int k = 0; k < 16; k++) {
        int p = shared ? (k + t * 5) % 16 : k;
        const char *topic = names[shared ? 0 : static_cast<size_t>(t)].c_str();
        msgs.push_back({topic, p, 100, ts, RD_KAFKA_TIMESTAMP_CREATE_TIME, 1500, 0});
      }
      per_thread.push_back(msgs);
    }
  }
};
std::unique_ptr<threaded_load> tload;

// tables:0, every entry keeps one table under its one lock however
// contended, against tables:1, further tables per thread once contended.
void setup_threads(const benchmark::State &state) {
  TP_CONTENDED_FROM = state.range(1) == 1 ? 64 : UINT32_MAX;
  shared = std::make_unique<bench_qvic>(1, 15000);
  tload = std::make_unique<threaded_load>(state.threads(), state.range(0) == 1);
  for (const auto &msgs : tload->per_thread)
    for (const auto &m : msgs)
      qvic_record_facts(shared->qi, m, 0);
}
void teardown_threads(const benchmark::State &) {
  TP_CONTENDED_FROM = 64;
  shared.reset();
  tload.reset();
}

// The same per-thread work with nothing shared at all: each thread its own
// instance. What the machine itself gives when threads are added.
std::vector<std::unique_ptr<bench_qvic>> apart;
void setup_apart(const benchmark::State &state) {
  tload = std::make_unique<threaded_load>(state.threads(), false);
  apart.clear();
  for (const auto &msgs : tload->per_thread) {
    apart.push_back(std::make_unique<bench_qvic>(1, 15000));
    for (const auto &m : msgs)
      qvic_record_facts(apart.back()->qi, m, 0);
  }
}
void teardown_apart(const benchmark::State &) {
  apart.clear();
  tload.reset();
}

void BM_record_apart(benchmark::State &state) {
  const auto t = static_cast<size_t>(state.thread_index());
  record_cycling(state, apart[t]->qi, tload->per_thread[t]);
}

void BM_record_threads(benchmark::State &state) {
  record_cycling(state, shared->qi, tload->per_thread[static_cast<size_t>(state.thread_index())]);
}

// 64 topics x 16 partitions recorded from every thread (each begun at
// another point), under names whose addresses change with each generation
// of topic handles, as when an application makes its handles anew or a
// librdkafka keeps no one name per topic. Re-created: 200 generations
// before the run, then a new one every 64 rounds of thread 0 over the
// 1,024 (from the 201st on, the first generations' addresses again, long
// given up by the index). Otherwise one generation throughout.
struct generations_load {
  static constexpr int TOPICS = 64, PARTITIONS = 16, COUNT = 200, ROUNDS = 64;
  // names[g][t]: each its own allocation, so each generation its own
  // addresses.
  std::vector<std::vector<std::unique_ptr<std::string>>> names;
  std::atomic<int> generation{0};
  explicit generations_load(int count) : names(static_cast<size_t>(count)) {
    for (auto &gen : names)
      for (int t = 0; t < TOPICS; t++)
        gen.push_back(std::make_unique<std::string>("bench-gen-topic-" + std::to_string(t)));
  }
  message_facts message(int g, int k, int64_t ts) const {
    const auto &gen = names[static_cast<size_t>(g) % names.size()];
    return {gen[static_cast<size_t>(k % TOPICS)]->c_str(), k / TOPICS, 100, ts,
            RD_KAFKA_TIMESTAMP_CREATE_TIME, 1500, 0};
  }
};
std::unique_ptr<generations_load> gload;

void setup_generations(const benchmark::State &state) {
  shared = std::make_unique<bench_qvic>(1, 15000);
  const bool recreated = state.range(0) == 1;
  gload = std::make_unique<generations_load>(recreated ? generations_load::COUNT : 1);
  const int64_t ts = ic_wallclock_ms();
  for (int g = 0; g < static_cast<int>(gload->names.size()); g++)
    for (int k = 0; k < generations_load::TOPICS * generations_load::PARTITIONS; k++)
      qvic_record_facts(shared->qi, gload->message(g, k, ts), 0);
  gload->generation = recreated ? generations_load::COUNT : 0;
}
void teardown_generations(const benchmark::State &) {
  shared.reset();
  gload.reset();
}

void BM_record_generations(benchmark::State &state) {
  constexpr int N = generations_load::TOPICS * generations_load::PARTITIONS;
  const bool recreated = state.range(0) == 1;
  const int64_t ts = ic_wallclock_ms();
  qvic *qi = shared->qi;
  int k = state.thread_index() * N / state.threads(), rounds = 0;
  int g = gload->generation.load(std::memory_order_relaxed);
  std::vector<message_facts> msgs;
  for (int i = 0; i < N; i++)
    msgs.push_back(gload->message(g, i, ts));
  for (auto _ : state) {
    qvic_record_facts(qi, msgs[static_cast<size_t>(k)], 0);
    if (++k < N)
      continue;
    // A round over the 1,024 done: thread 0 makes the next generation now
    // and then, and every thread takes up the current one.
    k = 0;
    if (recreated && state.thread_index() == 0 && ++rounds % generations_load::ROUNDS == 0)
      gload->generation.fetch_add(1, std::memory_order_relaxed);
    if (int now = gload->generation.load(std::memory_order_relaxed); now != g) {
      g = now;
      for (int i = 0; i < N; i++)
        msgs[static_cast<size_t>(i)] = gload->message(g, i, ts);
    }
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    // What the index holds by now: the same in every repetition.
    mtx_lock(&qi->map_lock);
    const size_t bytes = qi->tpidx.bytes;
    mtx_unlock(&qi->map_lock);
    char label[32];
    snprintf(label, sizeof label, "index %zu KiB", bytes / 1024);
    state.SetLabel(label);
  }
}

// A consumer catching up on history: 600,000 messages over 32
// topic-partitions with timestamps spread over ten years, nearly one
// window each, recorded into a fresh instance; ns per message.
void BM_record_history(benchmark::State &state) {
  std::vector<message_facts> msgs;
  const int64_t now = ic_wallclock_ms(), span = 10LL * 365 * 24 * 3600 * 1000;
  uint64_t x = 88172645463325252ULL;
  static const char *topic = "bench-history";
  for (int i = 0; i < 600000; i++) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    msgs.push_back({topic, i % 32, 40, now - static_cast<int64_t>(x % static_cast<uint64_t>(span)),
                    RD_KAFKA_TIMESTAMP_CREATE_TIME, -1, i});
  }
  for (auto _ : state) {
    state.PauseTiming();
    auto b = std::make_unique<bench_qvic>(0, 15000);
    state.ResumeTiming();
    for (const auto &m : msgs)
      qvic_record_facts(b->qi, m, now);
    state.PauseTiming();
    b.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(msgs.size()));
}

// One message consumed from a mock cluster: a real rd_kafka_message_t for
// librdkafka's accessors to read.
struct real_message {
  mock_host cluster{1};
  rd_kafka_t *consumer = nullptr;
  rd_kafka_message_t *msg = nullptr;

  real_message() {
    const char *topic = "bench-binding";
    rd_kafka_mock_topic_create(cluster.mock, topic, 1, 1);
    char errstr[512];
    rd_kafka_conf_t *conf = rd_kafka_conf_new();
    rd_kafka_conf_set(conf, "bootstrap.servers", cluster.bootstrap(), nullptr, 0);
    rd_kafka_t *p = rd_kafka_new(RD_KAFKA_PRODUCER, conf, errstr, sizeof errstr);
    rd_kafka_producev(p, RD_KAFKA_V_TOPIC(topic), RD_KAFKA_V_PARTITION(0),
                      RD_KAFKA_V_VALUE(const_cast<char *>("value"), 5),
                      RD_KAFKA_V_KEY(const_cast<char *>("key"), 3), RD_KAFKA_V_END);
    rd_kafka_flush(p, 10000);
    rd_kafka_destroy(p);

    conf = rd_kafka_conf_new();
    rd_kafka_conf_set(conf, "bootstrap.servers", cluster.bootstrap(), nullptr, 0);
    rd_kafka_conf_set(conf, "group.id", "bench-binding", nullptr, 0);
    consumer = rd_kafka_new(RD_KAFKA_CONSUMER, conf, errstr, sizeof errstr);
    rd_kafka_topic_partition_list_t *parts = rd_kafka_topic_partition_list_new(1);
    rd_kafka_topic_partition_list_add(parts, topic, 0)->offset = RD_KAFKA_OFFSET_BEGINNING;
    rd_kafka_assign(consumer, parts);
    rd_kafka_topic_partition_list_destroy(parts);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!msg && std::chrono::steady_clock::now() < deadline) {
      rd_kafka_message_t *m = rd_kafka_consumer_poll(consumer, 100);
      if (m && !m->err)
        msg = m;
      else if (m)
        rd_kafka_message_destroy(m);
    }
  }
  ~real_message() {
    if (msg)
      rd_kafka_message_destroy(msg);
    rd_kafka_consumer_close(consumer);
    rd_kafka_destroy(consumer);
  }
};

std::unique_ptr<real_message> real;

// The per-message path with librdkafka's accessors called directly.
void record_direct(qvic *qi, const rd_kafka_message_t *rkmessage) {
  if (!rkmessage->rkt)
    return;
  message_facts m;
  m.topic = rd_kafka_topic_name(rkmessage->rkt);
  m.partition = rkmessage->partition;
  m.size = static_cast<int64_t>(rkmessage->len) + static_cast<int64_t>(rkmessage->key_len);
  m.timestamp = rd_kafka_message_timestamp(rkmessage, &m.tstype);
  m.offset = rkmessage->offset;
  m.latency_us = rd_kafka_message_latency(rkmessage);
  qvic_record_facts(qi, m, 0);
}

void setup_binding(const benchmark::State &) {
  real = std::make_unique<real_message>();
  shared = std::make_unique<bench_qvic>(1, 15000);
  // The table as the plug-in fills it: from the loaded librdkafka object.
  char errstr[512];
  if (!rdk_api_resolve(&shared->qi->api, reinterpret_cast<const void *>(&rd_kafka_version), errstr,
                       sizeof errstr))
    fprintf(stderr, "%s\n", errstr);
}
void teardown_binding(const benchmark::State &) {
  shared.reset();
  real.reset();
}

void BM_message_path(benchmark::State &state) {
  if (!real->msg) {
    state.SkipWithError("no message consumed");
    return;
  }
  const bool table = state.range(0) == 1;
  qvic *qi = shared->qi;
  const rd_kafka_message_t *msg = real->msg;
  for (auto _ : state) {
    if (table)
      qvic_record_message_metric(qi, msg);
    else
      record_direct(qi, msg);
  }
  state.SetItemsProcessed(state.iterations());
}

// Latency histograms off and on: 16 topic-partitions, produce latencies
// spread over 1 to 5 ms (some 20 buckets), as a busy producer sees them.
void setup_hist(const benchmark::State &state) {
  shared = std::make_unique<bench_qvic>(1, 15000);
  shared->qi->histogram = static_cast<int32_t>(state.range(0));
  load = std::make_unique<workload>(1, 16);
  for (size_t i = 0; i < load->msgs.size(); i++)
    load->msgs[i].latency_us = 1000 + static_cast<int64_t>(i * 257 % 4000);
  // A wider set of messages than partitions: cycle latencies per partition.
  std::vector<message_facts> more;
  for (int k = 0; k < 64; k++)
    for (auto m : load->msgs) {
      m.latency_us = 1000 + (k * 613 + m.partition * 97) % 4000;
      more.push_back(m);
    }
  load->msgs = more;
  for (const auto &m : load->msgs)
    qvic_record_facts(shared->qi, m, 0);
}

void BM_record_hist(benchmark::State &state) {
  record_cycling(state, shared->qi, load->msgs);
}

// The offsets of each window's messages off and on: 16 topic-partitions,
// offsets rising message by message as a producer's do, so that every
// message moves its window's greatest offset (the copy and the count are
// paid either way).
void setup_offsets(const benchmark::State &state) {
  shared = std::make_unique<bench_qvic>(1, 15000);
  shared->qi->offsets = static_cast<int32_t>(state.range(0));
  load = std::make_unique<workload>(1, 16);
  for (const auto &m : load->msgs)
    qvic_record_facts(shared->qi, m, 0);
}

void BM_record_offsets(benchmark::State &state) {
  qvic *qi = shared->qi;
  const std::vector<message_facts> &msgs = load->msgs;
  size_t n = msgs.size(), i = 0;
  int64_t offset = 1;
  for (auto _ : state) {
    message_facts m = msgs[i];
    m.offset = offset++;
    qvic_record_facts(qi, m, 0);
    if (++i == n)
      i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

// Runs 0 and 1 alternately, pairs times, so that both see the same machine.
template <int pairs>
void alternating(benchmark::internal::Benchmark *b) {
  for (int i = 0; i < pairs; i++)
    b->Arg(0)->Arg(1);
}

}  // namespace

BENCHMARK(BM_record_hist)
    ->ArgName("histogram")
    ->Apply(alternating<3>)
    ->Setup(setup_hist)
    ->Teardown(teardown);
BENCHMARK(BM_record_offsets)
    ->ArgName("offsets")
    ->Apply(alternating<3>)
    ->Setup(setup_offsets)
    ->Teardown(teardown);

BENCHMARK(BM_message_path)
    ->ArgName("table")
    ->Apply(alternating<5>)
    ->Setup(setup_binding)
    ->Teardown(teardown_binding);
BENCHMARK(BM_record)
    ->Apply(args)
    ->Setup(setup)
    ->Teardown(teardown)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_record_history)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_record_apart)
    ->Setup(setup_apart)
    ->Teardown(teardown_apart)
    ->Threads(1)
    ->Threads(4)
    ->Threads(8)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_record_threads)
    ->ArgNames({"shared", "tables"})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({1, 0})
    ->Setup(setup_threads)
    ->Teardown(teardown_threads)
    ->Threads(1)
    ->Threads(4)
    ->Threads(8)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_record_generations)
    ->ArgName("recreated")
    ->Arg(0)
    ->Arg(1)
    ->Setup(setup_generations)
    ->Teardown(teardown_generations)
    ->Threads(1)
    ->Threads(8)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);
BENCHMARK_MAIN();
