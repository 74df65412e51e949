// One publishing pass against a real monitoring producer on the mock
// cluster: time with the lock held, for N topic-partitions with one window
// each and for N idle ones (empty records); and the memory of the tables.
// usage: pass_bench [--smoke]
#include "bench_qvic.h"
#include "metrics/recording.h"
#include "report.h"

#include "support/mock_host.h"

#include <malloc.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <unistd.h>

namespace {

double now_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

long rss_kib() {
  std::ifstream f("/proc/self/statm");
  long pages = 0, resident = 0;
  f >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

}  // namespace

int main(int argc, char **argv) {
  bool smoke = argc > 1 && strcmp(argv[1], "--smoke") == 0;
  mock_host h(1);
  rd_kafka_mock_cluster_t *mock = h.mock;
  rd_kafka_mock_topic_create(mock, "_tessarine-monitoring", 3, 1);

  const int sizes_full[] = {100, 1000, 10000};
  const int sizes_smoke[] = {10};
  const int *sizes = smoke ? sizes_smoke : sizes_full;
  int nsizes = smoke ? 1 : 3;
  int runs = smoke ? 1 : 5;
  for (int si = 0; si < nsizes; si++) {
    int n = sizes[si];
    std::vector<double> busy, idle, busy_all, idle_all;
    for (int run = 0; run < runs; run++) {
      bench_qvic b(1, 15000, rd_kafka_mock_cluster_bootstraps(mock));
      std::vector<std::string> names;
      for (int i = 0; i < n; i++)
        names.push_back("orders");
      int64_t ts = ic_wallclock_ms();
      for (int p = 0; p < n; p++)
        qvic_record_facts(b.qi, {"orders", p, 100, ts, RD_KAFKA_TIMESTAMP_CREATE_TIME, 1000, 0}, 0);
      for (int pass = 0; pass < 2; pass++) {
        mtx_lock(&b.qi->lock);
        double t0 = now_ms();
        qvic_send_metrics(b.qi);
        double took = now_ms() - t0;
        mtx_unlock(&b.qi->lock);
        (pass == 0 ? busy : idle).push_back(static_cast<double>(b.qi->pass_lock_ns) / 1e6);
        (pass == 0 ? busy_all : idle_all).push_back(took);
        rd_kafka_flush(b.qi->mon_rk, 10000);
      }
    }
    int target = n == 1000 ? 2 : n == 10000 ? 20 : 0;
    std::string t = target ? "<= " + std::to_string(target) + " ms" : "";
    report("pass, lock held: " + std::to_string(n) + " topic-partitions x 1 window", median(busy),
           "ms", t, target ? median(busy) <= target : -1);
    report("pass, lock held: " + std::to_string(n) + " idle topic-partitions", median(idle), "ms", t,
           target ? median(idle) <= target : -1);
    report("pass, whole (records handed over): " + std::to_string(n) + " x 1 window",
           median(busy_all), "ms");
  }

  // Memory: what one entry and one window take, and what the heap and the
  // resident set grow by for 10,000 topic-partitions with a window each.
  int n = smoke ? 100 : 10000;
  size_t entry = sizeof(tp) + 31 * sizeof(tailq_head<timebucket>) + strlen("orders") + 1;
  report("memory: topic-partition entry with its window table", static_cast<double>(entry), "B",
         "<= 1024 B", entry <= 1024);
  report("memory: one window", static_cast<double>(sizeof(timebucket)), "B");
  report("memory: lookup index per topic-partition (at most)", 2.0 * sizeof(tpindex_slot) * 2, "B");
  {
    bench_qvic b(1, 15000);
    malloc_trim(0);
    size_t heap0 = mallinfo2().uordblks;
    long rss0 = rss_kib();
    int64_t ts = ic_wallclock_ms();
    for (int p = 0; p < n; p++)
      qvic_record_facts(b.qi, {"orders", p, 100, ts, RD_KAFKA_TIMESTAMP_CREATE_TIME, 1000, 0}, 0);
    double heap = static_cast<double>(mallinfo2().uordblks - heap0);
    long rss = rss_kib() - rss0;
    report("memory: heap growth per topic-partition with one window", heap / n, "B");
    report("memory: resident growth, " + std::to_string(n) + " topic-partitions",
           static_cast<double>(rss), "KiB");
  }
  return 0;
}
