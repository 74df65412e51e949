// Messages recorded from many threads while passes run at random points,
// every record checked against a model of one table fed the same messages.
// Each message of a topic-partition's window has its own latency bit (2^j
// ms), so a record's latency sum names exactly the messages in it; the
// model then gives what the record must say of them, and the records of a
// topic-partition must together hold every message once, in an order each
// thread's own order allows.
#include "metrics/recording.h"
#include "metrics/tpindex.h"
#include "platform/spinlock.h"
#include "support/test_qvic.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <deque>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int PUBLISH_MS = 15000;
constexpr int TOPICS = 2, PARTITIONS = 4, TPS = TOPICS * PARTITIONS;
constexpr int WINDOWS = 40;      // many more than a table keeps open
constexpr int PER_WINDOW = 40;   // latency bits 0..39
constexpr int THREADS = 8;
const char *const TOPIC_NAMES[TOPICS] = {"model-a", "model-b-with-a-name-too-long-for-the-entry"};

// Windows spread over years, in the order of their index, so that a table
// holds more of them than it has open and logs the others.
int64_t window_start(int w) {
  return (1500000000000LL / PUBLISH_MS + static_cast<int64_t>(w) * 7919 * 311) * PUBLISH_MS;
}

struct message {
  int tp, window, bit;
  int64_t size() const { return 1 + bit * 3 + tp * 1000; }
  int64_t latency_ms() const { return int64_t{1} << bit; }
};

// shared_in_phases: every thread records its messages of window 0, all
// wait for each other, then window 1, and so on, so that every window's
// first message comes after all of the one before.
enum class shape { disjoint, shared, shared_split_from_start, shared_in_phases };

struct scenario {
  shape how;
  bool histogram;
  // Passes come up to this far apart: far enough, and a table holds many
  // windows when one comes (most of them on its log; see timebucket.h).
  int pass_pause_max_us = 200;
};

// Which thread records a message: one per topic-partition, or all of them;
// in phases, each window by half of them, a different half for the next,
// so that the tables hold different windows in different orders.
int thread_of(const message &m, shape how) {
  if (how == shape::disjoint)
    return m.tp % THREADS;
  if (how == shape::shared_in_phases)
    return (m.bit % (THREADS / 2) + m.window * 3) % THREADS;
  return (m.bit + m.window) % THREADS;
}

struct run_result {
  std::vector<captured_record> records;
  std::vector<size_t> pass_ends;  // records.size() after each pass
  std::vector<std::vector<message>> orders;  // per thread, as recorded
};

run_result run(const scenario &sc, uint32_t seed) {
  test_qvic t(1, PUBLISH_MS);
  t.know_cluster("model-cluster");
  t.qi->histogram = sc.histogram;

  run_result out;
  out.orders.resize(THREADS);
  for (int tp = 0; tp < TPS; tp++)
    for (int w = 0; w < WINDOWS; w++)
      for (int b = 0; b < PER_WINDOW; b++) {
        message m{tp, w, b};
        out.orders[static_cast<size_t>(thread_of(m, sc.how))].push_back(m);
      }
  std::mt19937 rng(seed);
  for (auto &o : out.orders) {
    std::shuffle(o.begin(), o.end(), rng);
    if (sc.how == shape::shared_in_phases)
      std::stable_sort(o.begin(), o.end(),
                       [](const message &a, const message &b) { return a.window < b.window; });
  }

  if (sc.how == shape::shared_split_from_start || sc.how == shape::shared_in_phases) {
    // Every entry with its further tables before the first message.
    for (int k = 0; k < TPS; k++) {
      mtx_lock(&t.qi->map_lock);
      tp *e = tpindex_get(&t.qi->tpidx, &t.qi->tpmap, TOPIC_NAMES[k % TOPICS], k / TOPICS,
                          PUBLISH_MS);
      mtx_unlock(&t.qi->map_lock);
      if (!e) {
        ADD_FAILURE() << "no entry";
        return out;
      }
      ic_spin_lock(&e->lock);
      EXPECT_TRUE(tp_tables_start(e));
      ic_spin_unlock(&e->lock);
    }
  }

  std::atomic<int> running{THREADS};
  std::barrier phase(THREADS);
  std::vector<std::thread> threads;
  for (int i = 0; i < THREADS; i++)
    threads.emplace_back([&, i] {
      size_t n = 0;
      int window = 0;
      for (const message &m : out.orders[static_cast<size_t>(i)]) {
        for (; sc.how == shape::shared_in_phases && window < m.window; window++)
          phase.arrive_and_wait();
        // Now and then a pause, so that passes fall between messages.
        if (++n % 16 == 0)
          std::this_thread::sleep_for(std::chrono::microseconds(50));
        message_facts f{TOPIC_NAMES[m.tp % TOPICS], m.tp / TOPICS, m.size(),
                        window_start(m.window) + m.bit, RD_KAFKA_TIMESTAMP_CREATE_TIME,
                        m.latency_ms() * 1000, 0};
        qvic_record_facts(t.qi, f, 0);
      }
      for (; sc.how == shape::shared_in_phases && window < WINDOWS - 1; window++)
        phase.arrive_and_wait();
      running--;
    });
  // Passes at random points while the threads record, then a last one that
  // ends the session.
  std::uniform_int_distribution<int> pause_us(0, sc.pass_pause_max_us);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (running > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::microseconds(pause_us(rng)));
    t.pass();
    out.pass_ends.push_back(captured.size());
  }
  for (auto &th : threads)
    th.join();
  publish_request_stop(t.qi);
  t.pass();
  out.pass_ends.push_back(captured.size());
  out.records = captured;
  return out;
}

int64_t model_histogram_bucket_count(uint64_t mask, uint32_t bucket) {
  int64_t n = 0;
  for (int b = 0; b < PER_WINDOW; b++)
    if ((mask >> b & 1) && lathist_index((int64_t{1} << b) * 1000) == bucket)
      n++;
  return n;
}

void check(const scenario &sc, const run_result &r) {
  ASSERT_GE(r.pass_ends.size(), 2u);
  // Per topic-partition: what was seen of each window, in which pass each
  // message went out, the ring of recent windows, the next sequence.
  std::map<std::pair<int, int>, uint64_t> seen;           // (tp, window) -> bits
  std::map<std::tuple<int, int, int>, size_t> pass_of;    // (tp, window, bit) -> pass
  std::vector<int64_t> next_seq(TPS, 0);
  std::vector<std::deque<int64_t>> ring(TPS);
  std::vector<int> last_record(TPS, -1), ends(TPS, 0);
  std::map<int64_t, int> window_index;
  for (int w = 0; w < WINDOWS; w++)
    window_index[window_start(w)] = w;

  size_t begin = 0;
  for (size_t pass = 0; pass < r.pass_ends.size(); pass++) {
    std::vector<bool> had_windows(TPS, false);
    std::vector<std::vector<int64_t>> windows_in_pass(TPS);
    for (size_t i = begin; i < r.pass_ends[pass]; i++) {
      const monitoring::MonitoringMessage &rec = r.records[i].msg;
      int tp = -1;
      for (int k = 0; k < TPS; k++)
        if (rec.topic() == TOPIC_NAMES[k % TOPICS] && rec.partition() == k / TOPICS)
          tp = k;
      ASSERT_GE(tp, 0) << rec.topic();
      auto u = static_cast<size_t>(tp);
      EXPECT_EQ(rec.sequence(), next_seq[u]++) << "tp " << tp;
      // Least and greatest of the last ten windows before this record.
      int64_t lo = -1, hi = -1;
      for (int64_t v : ring[u]) {
        lo = lo == -1 || v < lo ? v : lo;
        hi = hi == -1 || v > hi ? v : hi;
      }
      EXPECT_EQ(rec.window_min(), lo) << "tp " << tp << " record " << i;
      EXPECT_EQ(rec.window_max(), hi) << "tp " << tp << " record " << i;
      ring[u].push_back(rec.window());
      if (ring[u].size() > 10)
        ring[u].pop_front();
      last_record[u] = static_cast<int>(i);
      ends[u] += rec.session_end();

      if (rec.record_kind() == 2) {
        EXPECT_EQ(rec.count(), 0);
        continue;
      }
      had_windows[u] = true;
      ASSERT_TRUE(window_index.count(rec.window())) << rec.window();
      int w = window_index[rec.window()];
      EXPECT_EQ(std::count(windows_in_pass[u].begin(), windows_in_pass[u].end(), rec.window()), 0)
          << "a window twice in one pass";
      windows_in_pass[u].push_back(rec.window());

      auto mask = static_cast<uint64_t>(rec.latency_sum());
      ASSERT_NE(mask, 0u);
      ASSERT_EQ(mask >> PER_WINDOW, 0u) << "bits of no message";
      uint64_t &had = seen[{tp, w}];
      EXPECT_EQ(had & mask, 0u) << "a message counted twice";
      had |= mask;
      int64_t size = 0;
      for (int b = 0; b < PER_WINDOW; b++)
        if (mask >> b & 1) {
          size += message{tp, w, b}.size();
          pass_of[{tp, w, b}] = pass;
        }
      EXPECT_EQ(rec.count(), __builtin_popcountll(mask));
      EXPECT_EQ(rec.size(), size);
      EXPECT_EQ(rec.latency_min(), int64_t{1} << __builtin_ctzll(mask));
      EXPECT_EQ(rec.latency_max(), int64_t{1} << (63 - __builtin_clzll(mask)));
      if (sc.histogram) {
        ASSERT_EQ(rec.latency_hist_scheme(), LATHIST_SCHEME);
        int64_t total = 0;
        for (int k = 0; k < rec.latency_hist_counts_size(); k++) {
          auto bucket = rec.latency_hist_first() + static_cast<uint32_t>(k);
          EXPECT_EQ(static_cast<int64_t>(rec.latency_hist_counts(k)),
                    model_histogram_bucket_count(mask, bucket));
          total += static_cast<int64_t>(rec.latency_hist_counts(k));
        }
        EXPECT_EQ(total, rec.count());
      }
    }
    // The ring spans one pass of windows.
    for (int tp = 0; tp < TPS; tp++)
      if (had_windows[static_cast<size_t>(tp)])
        ring[static_cast<size_t>(tp)].clear();
    begin = r.pass_ends[pass];
  }
  EXPECT_EQ(begin, r.records.size());

  for (int tp = 0; tp < TPS; tp++) {
    auto u = static_cast<size_t>(tp);
    EXPECT_EQ(ends[u], 1) << "tp " << tp;
    ASSERT_GE(last_record[u], 0);
    EXPECT_TRUE(r.records[static_cast<size_t>(last_record[u])].msg.session_end());
    for (int w = 0; w < WINDOWS; w++)
      EXPECT_EQ(seen[std::make_pair(tp, w)], (uint64_t{1} << PER_WINDOW) - 1)
          << "tp " << tp << " window " << w << ": messages missing";
  }

  // Each thread's messages of a topic-partition leave in passes that never
  // go back.
  for (const auto &order : r.orders) {
    std::vector<size_t> last_pass(TPS, 0);
    for (const message &m : order) {
      size_t p = pass_of[{m.tp, m.window, m.bit}];
      EXPECT_GE(p, last_pass[static_cast<size_t>(m.tp)]) << "tp " << m.tp;
      last_pass[static_cast<size_t>(m.tp)] = p;
    }
  }
  // The windows of a topic-partition in a pass come in window order.
  size_t from = 0;
  for (size_t end : r.pass_ends) {
    std::map<std::string, int64_t> last;  // topic and partition -> window
    for (size_t i = from; i < end; i++) {
      const auto &rec = r.records[i].msg;
      if (rec.record_kind() != 0)
        continue;
      std::string key = rec.topic() + "/" + std::to_string(rec.partition());
      if (last.count(key)) {
        EXPECT_GT(rec.window(), last[key]) << key;
      }
      last[key] = rec.window();
    }
    from = end;
  }
  if (sc.how == shape::shared_in_phases) {
    // Every message of a phase came before every message of the next, so
    // none leaves in a later pass than one of the next phase.
    for (int tp = 0; tp < TPS; tp++)
      for (int w = 0; w + 1 < WINDOWS; w++) {
        size_t latest = 0, earliest_next = SIZE_MAX;
        for (int b = 0; b < PER_WINDOW; b++) {
          latest = std::max(latest, pass_of[{tp, w, b}]);
          earliest_next = std::min(earliest_next, pass_of[{tp, w + 1, b}]);
        }
        EXPECT_LE(latest, earliest_next) << "tp " << tp << " window " << w;
      }
  }
}

}  // namespace

TEST(recording_model, many_threads_give_the_records_of_one_table) {
  const scenario scenarios[] = {
      {shape::disjoint, false},
      {shape::shared, true},
      {shape::shared_split_from_start, true},
      {shape::shared_split_from_start, false},
      {shape::shared_in_phases, false},
      {shape::shared_in_phases, false, 20000},
  };
  uint32_t seed = 20261222;
  for (const scenario &sc : scenarios)
    for (int round = 0; round < 3; round++) {
      SCOPED_TRACE("shape " + std::to_string(static_cast<int>(sc.how)) + " histogram " +
                   std::to_string(sc.histogram) + " round " + std::to_string(round));
      run_result r = run(sc, seed++);
      check(sc, r);
      if (HasFailure())
        return;
    }
}
