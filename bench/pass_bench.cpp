// One publishing pass against a real monitoring producer on the mock
// cluster, for N topic-partitions with one window each and for N idle ones
// (empty records), with records placed at random and keyed by their
// topic-partition; how long recording calls take while passes run; and the
// memory of the tables.
// usage: pass_bench [--smoke]
#include "bench_qvic.h"
#include "metrics/recording.h"
#include "proto/record_key.h"
#include "report.h"

#include "support/mock_host.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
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

// The bytes of the one window record a pass makes of these latencies (µs),
// histogram off or on, offsets off (first_offset -1) or on, the messages'
// offsets from first_offset up.
size_t captured_size;
int capture_size(publisher *, const uint8_t *, size_t len) {
  captured_size = len;
  return 0;
}
size_t window_record_size(bool histogram, const std::vector<int64_t> &latencies_us,
                          int64_t first_offset = -1) {
  bench_qvic b(1, 15000);
  b.qi->histogram = histogram;
  b.qi->offsets = first_offset >= 0;
  int64_t ts = ic_wallclock_ms(), offset = first_offset;
  for (int64_t us : latencies_us)
    qvic_record_facts(b.qi, {"orders", 3, 100, ts, RD_KAFKA_TIMESTAMP_CREATE_TIME, us,
                             first_offset >= 0 ? offset++ : 0},
                      0);
  publish_produce_observer = capture_size;
  mtx_lock(&b.qi->lock);
  qvic_send_metrics(b.qi);
  mtx_unlock(&b.qi->lock);
  publish_produce_observer = nullptr;
  return captured_size;
}

int discard(publisher *, const uint8_t *, size_t) {
  return 0;
}

// One thread records messages over n topic-partitions, timing every call,
// while another runs passes back to back (records discarded at the produce
// seam); the calls made while a pass ran, longest and 99.9th percentile.
void recording_during_passes(int n, int passes) {
  bench_qvic b(1, 15000);
  std::vector<message_facts> msgs;
  int64_t ts = ic_wallclock_ms();
  for (int p = 0; p < n; p++)
    msgs.push_back({"orders", p, 100, ts, RD_KAFKA_TIMESTAMP_CREATE_TIME, 1000, 0});
  for (const auto &m : msgs)
    qvic_record_facts(b.qi, m, 0);
  publish_produce_observer = discard;
  std::atomic<bool> in_pass{false}, done{false};
  std::vector<double> during;  // ns, calls made while a pass ran
  during.reserve(20000000);
  std::thread recorder([&] {
    size_t i = 0;
    while (!done.load(std::memory_order_relaxed) && during.size() < during.capacity()) {
      auto t0 = std::chrono::steady_clock::now();
      qvic_record_facts(b.qi, msgs[i], 0);
      auto t1 = std::chrono::steady_clock::now();
      if (in_pass.load(std::memory_order_relaxed))
        during.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
      if (++i == msgs.size())
        i = 0;
    }
  });
  std::vector<double> pass_ms;
  for (int k = 0; k < passes; k++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    mtx_lock(&b.qi->lock);
    in_pass = true;
    double t0 = now_ms();
    qvic_send_metrics(b.qi);
    pass_ms.push_back(now_ms() - t0);
    in_pass = false;
    mtx_unlock(&b.qi->lock);
  }
  done = true;
  recorder.join();
  publish_produce_observer = nullptr;
  std::sort(during.begin(), during.end());
  std::string what = std::to_string(n) + " topic-partitions";
  report("pass, whole: " + what + " (median of " + std::to_string(passes) + ")", median(pass_ms),
         "ms");
  if (during.empty())
    return;
  double longest = during.back() / 1e6;
  double p999 = during[during.size() * 999 / 1000] / 1000;
  report("recording call during passes, " + what + ", 99.9th percentile", p999, "us");
  report("recording call during passes, " + what + ", longest of " +
             std::to_string(during.size() / 1000) + "k",
         longest, "ms", n >= 10000 ? "<= 1 ms" : "", n >= 10000 ? longest <= 1 : -1, 3);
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
  // Each run makes the passes with records placed at random and with the
  // key of their topic-partition, one after the other (in turns which
  // first), so that both meet the same machine.
  for (int si = 0; si < nsizes; si++) {
    int n = sizes[si];
    std::vector<double> busy[2], idle[2];
    for (int run = 0; run < runs; run++) {
      for (int turn = 0; turn < 2; turn++) {
        const int keyed = (run + turn) % 2;
        bench_qvic b(1, 15000, rd_kafka_mock_cluster_bootstraps(mock));
        b.qi->record_key = keyed;
        int64_t ts = ic_wallclock_ms();
        for (int p = 0; p < n; p++)
          qvic_record_facts(b.qi, {"orders", p, 100, ts, RD_KAFKA_TIMESTAMP_CREATE_TIME, 1000, 0},
                            0);
        for (int pass = 0; pass < 2; pass++) {
          mtx_lock(&b.qi->lock);
          double t0 = now_ms();
          qvic_send_metrics(b.qi);
          double took = now_ms() - t0;
          mtx_unlock(&b.qi->lock);
          (pass == 0 ? busy : idle)[keyed].push_back(took);
          rd_kafka_flush(b.qi->mon_rk, 10000);
        }
      }
    }
    const std::string what = std::to_string(n) + " topic-partitions";
    report("pass: " + what + " x 1 window, records produced", median(busy[0]), "ms");
    report("pass: " + std::to_string(n) + " idle topic-partitions, empty records produced",
           median(idle[0]), "ms");
    for (int keyed = 0; keyed < 2; keyed++)
      report(std::string("pass per record, ") + what + " x 1 window, " +
                 (keyed ? "keyed by topic-partition" : "no key"),
             median(busy[keyed]) * 1000 / n, "us", "", -1, 3);
    report("keyed / no key, pass of " + what + " x 1 window, medians of " + std::to_string(runs),
           median(busy[1]) / median(busy[0]), "x", "", -1, 3);
    report("keyed / no key, pass of " + std::to_string(n) + " idle topic-partitions",
           median(idle[1]) / median(idle[0]), "x", "", -1, 3);
  }
  {
    char key[RECORD_KEY_MAX];
    report("record key: topic \"orders\", partition 3",
           static_cast<double>(record_key(key, sizeof key, "orders", 3)), "B");
    report("record key: a 40-byte topic name, partition 117",
           static_cast<double>(record_key(key, sizeof key, std::string(40, 't').c_str(), 117)),
           "B");
  }
  for (int n : {1000, 10000}) {
    if (smoke && n > 1000)
      continue;
    recording_during_passes(smoke ? 100 : n, smoke ? 3 : 40);
  }

  // Record size with the latency histogram, for typical windows.
  {
    struct {
      const char *what;
      std::vector<int64_t> us;
    } windows[] = {{"10 messages at 2 ms", std::vector<int64_t>(10, 2000)}, {"", {}}, {"", {}}};
    windows[1].what = "1,000 messages, 1.9 to 2.1 ms";
    windows[2].what = "1,000 messages, 1 to 50 ms";
    for (int i = 0; i < 1000; i++) {
      windows[1].us.push_back(1900 + i * 7 % 200);
      windows[2].us.push_back(1000 + i * 7919 % 49000);
    }
    for (const auto &w : windows) {
      double off = static_cast<double>(window_record_size(false, w.us));
      double on = static_cast<double>(window_record_size(true, w.us));
      report(std::string("record size, histogram off: ") + w.what, off, "B");
      report(std::string("record size, histogram on: ") + w.what, on, "B");
      report(std::string("record size growth with histogram: ") + w.what, on - off, "B");
    }
    // Offsets: two of them, as large as a partition's offsets get, and the
    // producer's flag.
    const double off = static_cast<double>(window_record_size(false, windows[0].us));
    for (int64_t first : {int64_t{0}, int64_t{1000000}, int64_t{10000000000}}) {
      const double on = static_cast<double>(window_record_size(false, windows[0].us, first));
      report("record size growth with offsets: 10 messages from offset " + std::to_string(first),
             on - off, "B");
    }
  }

  // Memory: what one entry and one window take, and what the heap and the
  // resident set grow by for 10,000 topic-partitions with a window each.
  int n = smoke ? 100 : 10000;
  report("memory: topic-partition entry (allocation)", static_cast<double>(sizeof(tp)), "B");
  report("memory: one open window (its slot, and its start beside it)",
         static_cast<double>(sizeof(timebucket_slot) + sizeof(int64_t)), "B");
  report("memory: one window on a log", static_cast<double>(sizeof(timebucket)), "B");
  report("memory: lookup index per topic-partition (at most)", 4.0 * sizeof(tpindex_slot), "B");
  {
    bench_qvic b(1, 15000);
    malloc_trim(0);
    size_t heap0 = mallinfo2().uordblks;
    long rss0 = rss_kib();
    int64_t ts = ic_wallclock_ms();
    for (int p = 0; p < n; p++)
      qvic_record_facts(b.qi, {"orders", p, 100, ts, RD_KAFKA_TIMESTAMP_CREATE_TIME, 1000, 0}, 0);
    double heap = static_cast<double>(mallinfo2().uordblks - heap0) / n;
    long rss = rss_kib() - rss0;
    report("memory: heap growth per topic-partition with one window", heap, "B", "<= 800 B",
           heap <= 800);
    report("memory: resident growth, " + std::to_string(n) + " topic-partitions",
           static_cast<double>(rss), "KiB");
  }
  return 0;
}
