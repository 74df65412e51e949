#include "metrics/recording.h"
#include "support/stderr_capture.h"
#include "support/test_qvic.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

const int64_t T = 1700000012345;

message_facts facts(int64_t ts, int64_t latency_us = 0, int64_t size = 10,
                    rd_kafka_timestamp_type_t type = RD_KAFKA_TIMESTAMP_CREATE_TIME) {
  return message_facts{"orders", 3, size, ts, type, latency_us, 42};
}

// Brings what recording holds for the current windows (and the runs it
// logged) into their buckets, as a pass does first.
void settle(qvic *qi) {
  for (tp *e = qi->tpmap.list.first; e; e = e->list_link.next) {
    tp_settle(&e->acc, e->last, &e->buckets);
    timebuckets_fold(&e->buckets);
    e->last = nullptr;
  }
}

const window_counts *only_window(qvic *qi) {
  settle(qi);
  tp *e = qi->tpmap.list.first;
  if (!e || e->list_link.next || !e->buckets.list.first || e->buckets.list.first->list_link.next)
    return nullptr;
  return &e->buckets.list.first->counts;
}

}  // namespace

TEST(recording, latency_rules) {
  struct {
    int client_type;
    int64_t latency_us, now, want;
  } cases[] = {
      {1, -1, 0, 0},  // librdkafka has no latency
      {1, 999, 0, 0},
      {1, 1999, 0, 1},
      {1, 5000000, 0, 5000},
      {0, -1, T + 250, 250},  // consumer: the clock minus the timestamp
      {0, -1, T - 100, 0},    // a timestamp in the future of the clock
  };
  for (const auto &c : cases) {
    test_qvic t(c.client_type);
    qvic_record_facts(t.qi, facts(T, c.latency_us), c.now);
    const window_counts *m = only_window(t.qi);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->latency_sum, c.want) << c.client_type << " " << c.latency_us << " " << c.now;
    EXPECT_EQ(m->latency_min, c.want);
    EXPECT_EQ(m->latency_max, c.want);
  }
}

TEST(recording, accumulates_per_window) {
  test_qvic t(1);
  qvic_record_facts(t.qi, facts(T, 5000, 7), 0);
  qvic_record_facts(t.qi, facts(T + 1, 3000, 0), 0);
  const window_counts *m = only_window(t.qi);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->count, 2);
  EXPECT_EQ(m->size, 7);
  EXPECT_EQ(m->latency_min, 3);
  EXPECT_EQ(m->latency_max, 5);
  EXPECT_EQ(m->latency_sum, 8);
  EXPECT_EQ(t.qi->tpmap.list.first->buckets.list.first->window, T - T % 15000);

  // A second window of the same partition, whose latencies all lie above
  // the fresh accumulator's minimum (2^31 - 1 ms): the first message sets
  // the minimum, which never exceeds the maximum.
  qvic_record_facts(t.qi, facts(T + 15000, 4000000000000), 0);
  qvic_record_facts(t.qi, facts(T + 15001, 3000000000000), 0);
  settle(t.qi);
  tp *e = t.qi->tpmap.list.first;
  ASSERT_NE(e->buckets.list.first->list_link.next, nullptr);
  const window_counts &second = e->buckets.list.first->list_link.next->counts;
  EXPECT_EQ(second.count, 2);
  EXPECT_EQ(second.latency_min, 3000000000);
  EXPECT_EQ(second.latency_max, 4000000000);
  EXPECT_EQ(t.qi->tpmap.list.first->list_link.next, nullptr) << "one entry";
}

TEST(recording, latency_sum_saturates) {
  // A consumer reading very old messages many times within one interval:
  // each adds about 1.7e12 ms, and 2^63 is reached after some 5 million.
  test_qvic t(0);
  const int64_t now = T;
  qvic_record_facts(t.qi, facts(1), now);
  tp *e = t.qi->tpmap.list.first;
  window_counts &acc = e->acc.counts;
  acc.latency_sum = INT64_MAX - 2 * (now - 1) + 5;  // two more messages pass the bound
  qvic_record_facts(t.qi, facts(1), now);
  EXPECT_EQ(acc.latency_sum, INT64_MAX - (now - 1) + 5);
  qvic_record_facts(t.qi, facts(1), now);
  EXPECT_EQ(acc.latency_sum, INT64_MAX) << "saturated, not wrapped";
  qvic_record_facts(t.qi, facts(1), now);
  EXPECT_EQ(acc.latency_sum, INT64_MAX);
  // Into the window's bucket, which saturates as well.
  window_counts &b = e->buckets.list.first->counts;
  b.latency_sum = 7;
  b.count = 1;
  b.latency_min = b.latency_max = now - 1;
  settle(t.qi);
  EXPECT_EQ(b.latency_sum, INT64_MAX);
  EXPECT_EQ(b.count, 5);
  EXPECT_EQ(b.latency_min, now - 1);
  EXPECT_EQ(b.latency_max, now - 1);
}

TEST(recording, messages_without_timestamp_are_counted_and_reported_hourly) {
  test_qvic t(0);
  const int64_t now = 1700000000000;
  struct {
    int64_t ts;
    rd_kafka_timestamp_type_t type;
    int64_t now;
    bool line;
  } cases[] = {
      {0, RD_KAFKA_TIMESTAMP_CREATE_TIME, now, true},  // the first one at once
      {-1, RD_KAFKA_TIMESTAMP_CREATE_TIME, now + 1, false},
      {T, RD_KAFKA_TIMESTAMP_NOT_AVAILABLE, now + 3599999, false},  // less than an hour
      {0, RD_KAFKA_TIMESTAMP_LOG_APPEND_TIME, now + 3600000, true},
  };
  int64_t count = 0;
  for (const auto &c : cases) {
    stderr_capture err;
    qvic_record_facts(t.qi, facts(c.ts, 0, 10, c.type), c.now);
    std::string text = err.take();
    count++;
    EXPECT_EQ(t.qi->ignored_cnt, count);
    std::string want = "QVIC: app: Ignoring message on topic \"orders\" [3] at offset 42 without "
                       "valid timestamp (" + std::to_string(count) + " messages ignored)\n";
    EXPECT_EQ(text, c.line ? want : "") << c.now - now;
  }
  EXPECT_EQ(t.qi->ignored_log.last_ms, now + 3600000);
  EXPECT_EQ(t.qi->tpmap.list.first, nullptr) << "nothing aggregated";
}

TEST(recording, failed_events_and_closed_instances_change_nothing) {
  test_qvic t(1);
  // Only err is read before the message is dropped, so a hand-made message
  // is safe here.
  rd_kafka_message_t failed;
  memset(&failed, 0, sizeof failed);
  failed.err = RD_KAFKA_RESP_ERR__MSG_TIMED_OUT;
  EXPECT_EQ(on_acknowledgement(nullptr, &failed, t.qi), RD_KAFKA_RESP_ERR_NO_ERROR);
  EXPECT_EQ(on_consume(nullptr, &failed, t.qi), RD_KAFKA_RESP_ERR_NO_ERROR);
  EXPECT_EQ(t.qi->tpmap.list.first, nullptr);
  EXPECT_EQ(t.qi->ignored_cnt, 0);

  t.qi->closed = 1;
  qvic_record_facts(t.qi, facts(T, 1000), 0);
  qvic_record_facts(t.qi, facts(0, 1000), T);
  EXPECT_EQ(t.qi->tpmap.list.first, nullptr);
  EXPECT_EQ(t.qi->ignored_cnt, 0);
}

TEST(recording, no_memory_for_a_new_window_skips_the_message) {
  test_qvic t(1);
  ic_alloc_fail_after(0);
  qvic_record_facts(t.qi, facts(T, 1000), 0);
  ic_alloc_fail_reset();
  EXPECT_EQ(t.qi->tpmap.list.first, nullptr);
  qvic_record_facts(t.qi, facts(T, 1000), 0);
  ASSERT_NE(only_window(t.qi), nullptr);
  EXPECT_EQ(only_window(t.qi)->count, 1);
}

TEST(recording, remembered_window_never_outlives_its_pass_or_its_bounds) {
  test_qvic t(1);
  t.know_cluster("clu");
  t.qi->session_expiry_ts = ic_wallclock_ms() + 60000;
  const int64_t W = 1700000010000;  // a window start
  // Edges of the remembered window: each lands where timebucket_get puts it.
  for (int64_t ts : {W, W + 14999, W + 15000, W - 1, W + 1})
    qvic_record_facts(t.qi, facts(ts), 0);
  settle(t.qi);
  tp *e = t.qi->tpmap.list.first;
  std::vector<std::pair<int64_t, int64_t>> got;
  for (timebucket *b = e->buckets.list.first; b; b = b->list_link.next)
    got.push_back({b->window, b->counts.count});
  EXPECT_EQ(got, (std::vector<std::pair<int64_t, int64_t>>{{W, 3}, {W + 15000, 1}, {W - 15000, 1}}));

  // After a pass has released the buckets, the same window gets a new one
  // (under AddressSanitizer a reuse of the released one fails).
  t.pass();
  captured.clear();
  qvic_record_facts(t.qi, facts(W + 2), 0);
  qvic_record_facts(t.qi, facts(W + 3), 0);
  t.pass();
  ASSERT_EQ(captured.size(), 1u);
  EXPECT_EQ(captured[0].msg.window(), W);
  EXPECT_EQ(captured[0].msg.count(), 2);
}

// A consumer reading history: many windows in one pass, most of them
// logged as runs and put into their windows by the pass. However much room
// there is for runs (none, one chunk, a few, plenty: past it the runs logged
// go into their windows as recording goes on), and with histograms (which
// log nothing), the records are those of the windows in the order of their
// first message, and the room comes back.
TEST(recording, many_windows_give_the_same_records_however_they_are_found) {
  const int64_t W = 1500000000000;  // a window start
  struct want {
    int64_t window, count = 0, size = 0, sum = 0, min = 0, max = 0;
  };
  std::vector<want> expected;
  std::vector<message_facts> msgs;
  uint64_t x = 7;
  for (int i = 0; i < 3000; i++) {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    // Runs of one to three messages in 600 windows years apart.
    int64_t window = W + static_cast<int64_t>((x >> 33) % 600) * 15000 * 7919;
    for (int k = 0; k <= static_cast<int>((x >> 20) % 3); k++) {
      int64_t latency_ms = static_cast<int64_t>((x >> 40) % 1000) + k;
      msgs.push_back(facts(window + k, latency_ms * 1000, 1 + k));
      auto it = std::find_if(expected.begin(), expected.end(),
                             [&](const want &w) { return w.window == window; });
      if (it == expected.end())
        it = expected.insert(expected.end(), want{window, 0, 0, 0, latency_ms, latency_ms});
      it->count++;
      it->size += 1 + k;
      it->sum += latency_ms;
      it->min = std::min(it->min, latency_ms);
      it->max = std::max(it->max, latency_ms);
    }
  }
  struct {
    int64_t room;
    bool histogram;
  } cases[] = {{RECORDING_LOG_RUNS, false}, {0, false}, {TIMEBUCKET_RUNS_FIRST, false},
               {1000, false}, {RECORDING_LOG_RUNS, true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "room " << c.room << " histogram " << c.histogram);
    test_qvic t(1);
    t.know_cluster("clu");
    t.qi->session_expiry_ts = ic_wallclock_ms() + 60000;
    t.qi->histogram = c.histogram;
    t.qi->log_room = c.room;
    bool logged = false;
    for (const message_facts &m : msgs) {
      qvic_record_facts(t.qi, m, 0);
      logged = logged || t.qi->tpmap.list.first->buckets.log.first;
    }
    EXPECT_EQ(logged, c.room > 0 && !c.histogram);
    EXPECT_FALSE(t.qi->tpmap.list.first->buckets.direct) << "mostly new windows: logging goes on";
    t.pass();
    EXPECT_EQ(t.qi->log_room, c.room);
    ASSERT_EQ(captured.size(), expected.size());
    for (size_t i = 0; i < expected.size(); i++) {
      const monitoring::MonitoringMessage &m = captured[i].msg;
      EXPECT_EQ(m.window(), expected[i].window) << i;
      EXPECT_EQ(m.count(), expected[i].count) << i;
      EXPECT_EQ(m.size(), expected[i].size) << i;
      EXPECT_EQ(m.latency_sum(), expected[i].sum) << i;
      EXPECT_EQ(m.latency_min(), expected[i].min) << i;
      EXPECT_EQ(m.latency_max(), expected[i].max) << i;
      EXPECT_EQ(m.sequence(), static_cast<int64_t>(i));
    }
  }
}

// Timestamps that go back and forth among a few windows (here 12, one
// message each in turn) would log a run per message: the log, folded once,
// shows windows the table has, and the table finds their buckets from then
// on. The log never holds more than the runs that showed it, and the
// records are those of the 12 windows.
TEST(recording, windows_met_again_and_again_stop_the_log) {
  test_qvic t(1);
  t.know_cluster("clu");
  t.qi->session_expiry_ts = ic_wallclock_ms() + 60000;
  const int64_t W = 1500000000000;
  size_t most = 0;
  for (int i = 0; i < 12000; i++) {
    qvic_record_facts(t.qi, facts(W + (i % 12) * 15000, 2000), 0);
    most = std::max(most, t.qi->tpmap.list.first->buckets.log.runs);
  }
  EXPECT_TRUE(t.qi->tpmap.list.first->buckets.direct);
  EXPECT_LE(most, TIMEBUCKET_LOG_PROBE);
  t.pass();
  ASSERT_EQ(captured.size(), 12u);
  for (size_t w = 0; w < 12; w++) {
    EXPECT_EQ(captured[w].msg.window(), W + static_cast<int64_t>(w) * 15000);
    EXPECT_EQ(captured[w].msg.count(), 1000);
    EXPECT_EQ(captured[w].msg.latency_sum(), 2000);
  }
  EXPECT_EQ(t.qi->log_room, RECORDING_LOG_RUNS);
  EXPECT_FALSE(t.qi->tpmap.list.first->buckets.direct) << "a take starts over";
}
