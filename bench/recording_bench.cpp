// ns per recorded message through the recording function, messages cycling
// over N topic-partitions: 1 topic x N partitions, or 100 topics x 100.
#include "bench_qvic.h"
#include "metrics/recording.h"

#include <benchmark/benchmark.h>

#include <memory>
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
  const auto &msgs = load->msgs;
  size_t n = msgs.size();
  size_t i = static_cast<size_t>(state.thread_index()) * 7919 % n;
  for (auto _ : state) {
    qvic_record_facts(shared->qi, msgs[i], 0);
    if (++i == n)
      i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

void args(benchmark::internal::Benchmark *b) {
  b->ArgNames({"topics", "partitions"});
  b->Args({1, 16})->Args({1, 1000})->Args({1, 10000})->Args({100, 100});
}

}  // namespace

BENCHMARK(BM_record)->Apply(args)->Setup(setup)->Teardown(teardown)->Threads(1);
BENCHMARK(BM_record)->Apply(args)->Setup(setup)->Teardown(teardown)->Threads(4);
BENCHMARK_MAIN();
