#include "metrics/recording.h"
#include "support/stderr_capture.h"
#include "support/test_qvic.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <vector>

namespace {

const int64_t T = 1700000012345;

message_facts facts(int64_t ts, int64_t latency_us = 0, int64_t size = 10,
                    rd_kafka_timestamp_type_t type = RD_KAFKA_TIMESTAMP_CREATE_TIME) {
  return message_facts{"orders", 3, size, ts, type, latency_us, 42};
}

struct window_got {
  int64_t window;
  window_counts counts;
};

// The windows recording holds, taken as a pass takes them (the tables are
// empty afterwards), entry by entry, each entry's in window order.
std::vector<window_got> take(qvic *qi) {
  std::vector<window_got> out;
  for (tp *e = qi->tpmap.list.first; e; e = e->list_link.next) {
    tp_batch b;
    tp_take(e, &b);
    while (timebucket *tb = tp_batch_next(&b))
      out.push_back({tb->window, tb->counts});
    tp_batch_release(&b);
  }
  return out;
}

std::optional<window_counts> only_window(qvic *qi) {
  std::vector<window_got> got = take(qi);
  tp *e = qi->tpmap.list.first;
  if (!e || e->list_link.next || got.size() != 1)
    return std::nullopt;
  return got[0].counts;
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
    std::optional<window_counts> m = only_window(t.qi);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->latency_sum, c.want) << c.client_type << " " << c.latency_us << " " << c.now;
    EXPECT_EQ(m->latency_min, c.want);
    EXPECT_EQ(m->latency_max, c.want);
  }
}

TEST(recording, accumulates_per_window) {
  test_qvic t(1);
  qvic_record_facts(t.qi, facts(T, 5000, 7), 0);
  qvic_record_facts(t.qi, facts(T + 1, 3000, 0), 0);
  // A second window of the same partition, whose latencies all lie above
  // the fresh accumulator's minimum (2^31 - 1 ms): the first message sets
  // the minimum, which never exceeds the maximum.
  qvic_record_facts(t.qi, facts(T + 15000, 4000000000000), 0);
  qvic_record_facts(t.qi, facts(T + 15001, 3000000000000), 0);
  std::vector<window_got> got = take(t.qi);
  EXPECT_EQ(t.qi->tpmap.list.first->list_link.next, nullptr) << "one entry";
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].window, T - T % 15000);
  const window_counts &m = got[0].counts;
  EXPECT_EQ(m.count, 2);
  EXPECT_EQ(m.size, 7);
  EXPECT_EQ(m.latency_min, 3);
  EXPECT_EQ(m.latency_max, 5);
  EXPECT_EQ(m.latency_sum, 8);
  EXPECT_EQ(got[1].window, T - T % 15000 + 15000);
  const window_counts &second = got[1].counts;
  EXPECT_EQ(second.count, 2);
  EXPECT_EQ(second.latency_min, 3000000000);
  EXPECT_EQ(second.latency_max, 4000000000);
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
  // Into the window's slot, which saturates as well.
  window_counts &b = e->last->counts;
  b.latency_sum = 7;
  b.count = 1;
  b.latency_min = b.latency_max = now - 1;
  std::optional<window_counts> m = only_window(t.qi);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->latency_sum, INT64_MAX);
  EXPECT_EQ(m->count, 5);
  EXPECT_EQ(m->latency_min, now - 1);
  EXPECT_EQ(m->latency_max, now - 1);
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
  std::optional<window_counts> m = only_window(t.qi);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->count, 1);

  // Four windows open, a fifth puts the earliest on the log, which has no
  // memory: that message goes uncounted, the others stay.
  for (int w = 0; w < 5; w++) {
    if (w == 4)
      ic_alloc_fail_after(0);
    qvic_record_facts(t.qi, facts(T + w * 15000, 1000), 0);
    ic_alloc_fail_reset();
  }
  qvic_record_facts(t.qi, facts(T + 3 * 15000, 1000), 0);
  std::vector<window_got> got = take(t.qi);
  ASSERT_EQ(got.size(), 4u);
  for (int w = 0; w < 4; w++) {
    EXPECT_EQ(got[static_cast<size_t>(w)].window, T - T % 15000 + w * 15000);
    EXPECT_EQ(got[static_cast<size_t>(w)].counts.count, w == 3 ? 2 : 1) << w;
  }
}

TEST(recording, remembered_window_never_outlives_its_pass_or_its_bounds) {
  test_qvic t(1);
  t.know_cluster("clu");
  t.qi->session_expiry_ts = ic_wallclock_ms() + 60000;
  const int64_t W = 1700000010000;  // a window start
  // Edges of the remembered window: each lands where timebucket_get puts it.
  for (int64_t ts : {W, W + 14999, W + 15000, W - 1, W + 1})
    qvic_record_facts(t.qi, facts(ts), 0);
  std::vector<std::pair<int64_t, int64_t>> got;
  for (const window_got &w : take(t.qi))
    got.push_back({w.window, w.counts.count});
  EXPECT_EQ(got, (std::vector<std::pair<int64_t, int64_t>>{{W - 15000, 1}, {W, 3}, {W + 15000, 1}}));

  // After a pass has taken the windows, the same window starts anew.
  t.pass();
  captured.clear();
  qvic_record_facts(t.qi, facts(W + 2), 0);
  qvic_record_facts(t.qi, facts(W + 3), 0);
  t.pass();
  ASSERT_EQ(captured.size(), 1u);
  EXPECT_EQ(captured[0].msg.window(), W);
  EXPECT_EQ(captured[0].msg.count(), 2);
}

// A consumer reading history: many windows in one pass, most of them put
// on the log and added up by the pass. However much room there is for
// logged windows (none, one log's first, some, plenty: past it a table
// folds its log as it goes), with histograms or without, the records are
// those of the windows, in window order, and the room comes back.
TEST(recording, many_windows_give_the_same_records_however_much_room) {
  const int64_t W = 1500000000000;  // a window start
  struct want {
    int64_t count = 0, size = 0, sum = 0, min = INT64_MAX, max = 0;
  };
  std::map<int64_t, want> expected;
  std::vector<message_facts> msgs;
  uint64_t x = 7;
  for (int i = 0; i < 3000; i++) {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    // Runs of one to three messages in 600 windows years apart.
    int64_t window = W + static_cast<int64_t>((x >> 33) % 600) * 15000 * 7919;
    for (int k = 0; k <= static_cast<int>((x >> 20) % 3); k++) {
      int64_t latency_ms = static_cast<int64_t>((x >> 40) % 1000) + k;
      msgs.push_back(facts(window + k, latency_ms * 1000, 1 + k));
      want &w = expected[window];
      w.count++;
      w.size += 1 + k;
      w.sum += latency_ms;
      w.min = std::min(w.min, latency_ms);
      w.max = std::max(w.max, latency_ms);
    }
  }
  for (int64_t room : {RECORDING_LOG_WINDOWS, int64_t{0}, int64_t{TIMEBUCKET_CHUNK_FIRST}, int64_t{1000}})
    for (bool histogram : {false, true}) {
      SCOPED_TRACE(testing::Message() << "room " << room << " histogram " << histogram);
      test_qvic t(1);
      t.know_cluster("clu");
      t.qi->session_expiry_ts = ic_wallclock_ms() + 60000;
      t.qi->histogram = histogram;
      t.qi->logs.room = room;
      for (const message_facts &m : msgs)
        qvic_record_facts(t.qi, m, 0);
      EXPECT_GT(t.qi->tpmap.list.first->buckets.log.n, 0u) << "windows on the log";
      t.pass();
      EXPECT_EQ(t.qi->logs.room, room);
      ASSERT_EQ(captured.size(), expected.size());
      size_t i = 0;
      for (const auto &[window, w] : expected) {
        const monitoring::MonitoringMessage &m = captured[i].msg;
        EXPECT_EQ(m.window(), window) << i;
        EXPECT_EQ(m.count(), w.count) << i;
        EXPECT_EQ(m.size(), w.size) << i;
        EXPECT_EQ(m.latency_sum(), w.sum) << i;
        EXPECT_EQ(m.latency_min(), w.min) << i;
        EXPECT_EQ(m.latency_max(), w.max) << i;
        EXPECT_EQ(m.sequence(), static_cast<int64_t>(i));
        if (histogram) {
          uint64_t total = 0;
          for (uint64_t c : m.latency_hist_counts())
            total += c;
          EXPECT_EQ(total, static_cast<uint64_t>(w.count)) << i;
        }
        i++;
      }
    }
}

// Timestamps that go back and forth among a few windows (here 12, one
// message each in turn) put a window on the log at nearly every message:
// the log folds them as it fills, so it stays small, with plenty of room
// and with none left; the records are those of the 12 windows.
TEST(recording, windows_met_again_and_again_keep_the_log_small) {
  for (int64_t room : {RECORDING_LOG_WINDOWS, int64_t{0}}) {
    SCOPED_TRACE(room);
    test_qvic t(1);
    t.know_cluster("clu");
    t.qi->session_expiry_ts = ic_wallclock_ms() + 60000;
    t.qi->logs.room = room;
    const int64_t W = 1500000000000;
    size_t most = 0;
    for (int i = 0; i < 12000; i++) {
      qvic_record_facts(t.qi, facts(W + (i % 12) * 15000, 2000), 0);
      most = std::max<size_t>(most, t.qi->tpmap.list.first->buckets.log.n);
    }
    const timebucket_log &log = t.qi->tpmap.list.first->buckets.log;
    EXPECT_GT(most, 0u);
    EXPECT_LE(most, TIMEBUCKET_CHUNK_FIRST);
    EXPECT_EQ(log.first, log.last) << "one chunk";
    t.pass();
    ASSERT_EQ(captured.size(), 12u);
    for (size_t w = 0; w < 12; w++) {
      EXPECT_EQ(captured[w].msg.window(), W + static_cast<int64_t>(w) * 15000);
      EXPECT_EQ(captured[w].msg.count(), 1000);
      EXPECT_EQ(captured[w].msg.latency_sum(), 2000);
    }
    EXPECT_EQ(t.qi->logs.room, room);
  }
}
