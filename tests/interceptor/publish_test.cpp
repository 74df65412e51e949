#include "interceptor/publish.h"
#include "support/stderr_capture.h"
#include "support/test_qvic.h"

#include "metrics/recording.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include <atomic>
#include <chrono>
#include <thread>

namespace {
const int64_t W = 1700000010000;  // a multiple of 15000
}

TEST(publish, worked_example_across_a_session_end) {
  test_qvic t(1);
  t.know_cluster("clu");
  tp *a = t.entry("orders", 0);
  tp *b = t.entry("orders", 1);
  a->buckets.seq = 5;
  b->buckets.seq = 7;
  t.add(a, W);
  t.add(a, W + 15000 + 5);
  std::string s1 = t.qi->session_id;

  // Before the expiry.
  t.qi->session_expiry_ts = ic_wallclock_ms() + 60000;
  int64_t before = ic_wallclock_ms();
  t.pass();
  int64_t after = ic_wallclock_ms();
  ASSERT_EQ(captured.size(), 3u);
  const auto &r0 = captured[0].msg, &r1 = captured[1].msg, &r2 = captured[2].msg;
  EXPECT_EQ(r0.topic(), "orders");
  EXPECT_EQ(r0.partition(), 0);
  EXPECT_EQ(r0.sequence(), 5);
  EXPECT_EQ(r0.window(), W);
  EXPECT_EQ(r0.window_min(), -1);
  EXPECT_EQ(r0.window_max(), -1);
  EXPECT_EQ(r1.sequence(), 6);
  EXPECT_EQ(r1.window(), W + 15000);
  EXPECT_EQ(r1.window_min(), W);
  EXPECT_EQ(r1.window_max(), W);
  EXPECT_EQ(r2.partition(), 1);
  EXPECT_EQ(r2.sequence(), 7);
  EXPECT_EQ(r2.record_kind(), 2u);
  EXPECT_FALSE(captured[2].has(6)) << "empty record has no window";
  EXPECT_FALSE(captured[2].has(14)) << "nor latency_min";
  EXPECT_EQ(r2.window_min(), -1);
  EXPECT_EQ(r2.window_max(), -1);
  for (const auto &r : captured) {
    EXPECT_EQ(r.msg.timestamp(), r0.timestamp());
    EXPECT_EQ(r.msg.session_id(), s1);
    EXPECT_FALSE(r.msg.session_end());
    EXPECT_EQ(r.msg.client_id(), "app");
    EXPECT_EQ(r.msg.client_type(), 1u);
    EXPECT_EQ(r.msg.publish_interval_ms(), 15000);
    EXPECT_EQ(r.msg.cluster_id(), "clu");
    EXPECT_FALSE(r.has(3)) << "a producer sends no group_id";
    for (uint32_t spare : {12u, 21u, 23u, 24u})
      EXPECT_FALSE(r.has(spare)) << spare;
  }
  EXPECT_GE(r0.timestamp(), before);
  EXPECT_LE(r0.timestamp(), after);
  EXPECT_EQ(a->buckets.seq, 7);
  EXPECT_EQ(a->buckets.open, 0u) << "the pass took the windows";
  EXPECT_EQ(a->buckets.window_ring[0], -1) << "ring emptied with the table";
  EXPECT_EQ(b->buckets.window_ring[0], 0) << "the empty record's window";
  EXPECT_EQ(t.qi->session_id, s1);

  // After the expiry: session end on each entry's last record, seq reset,
  // a new session.
  captured.clear();
  t.add(a, W + 30000);
  t.qi->session_expiry_ts = ic_wallclock_ms() - 1;
  t.pass();
  ASSERT_EQ(captured.size(), 2u);
  EXPECT_EQ(captured[0].msg.sequence(), 7);
  EXPECT_TRUE(captured[0].msg.session_end());
  EXPECT_EQ(captured[0].msg.window_min(), -1);
  EXPECT_EQ(captured[1].msg.sequence(), 8);
  EXPECT_TRUE(captured[1].msg.session_end());
  EXPECT_FALSE(captured[1].has(19)) << "window_min 0 is absent";
  EXPECT_FALSE(captured[1].has(20));
  EXPECT_EQ(a->buckets.seq, 0);
  EXPECT_EQ(b->buckets.seq, 0);
  std::string s2 = t.qi->session_id;
  EXPECT_NE(s2, s1);
  EXPECT_EQ(t.qi->session_expiry_ts, captured[0].msg.timestamp() + 600000);

  // The next pass counts from 0 in the new session.
  captured.clear();
  t.pass();
  ASSERT_EQ(captured.size(), 2u);
  for (const auto &r : captured) {
    EXPECT_EQ(r.msg.session_id(), s2);
    EXPECT_FALSE(r.has(5)) << "sequence 0 is absent";
    EXPECT_FALSE(r.msg.session_end());
  }
}

TEST(publish, stop_pass_marks_end_and_keeps_the_session_unless_expired) {
  for (bool expired : {false, true}) {
    test_qvic t(0, 15000, "");
    t.know_cluster("clu");
    tp *a = t.entry("t", 0);
    a->buckets.seq = 3;
    t.add(a, W + 15000);
    t.add(a, W);  // a late message for the earlier window
    t.entry("t", 1);
    std::string s1 = t.qi->session_id;
    t.qi->session_expiry_ts = ic_wallclock_ms() + (expired ? -1 : 60000);
    publish_request_stop(t.qi);
    t.pass();
    ASSERT_EQ(captured.size(), 3u);
    EXPECT_EQ(captured[0].msg.window(), W) << "windows go in window order";
    EXPECT_FALSE(captured[0].msg.session_end());
    EXPECT_EQ(captured[1].msg.window(), W + 15000);
    EXPECT_TRUE(captured[1].msg.session_end());
    EXPECT_TRUE(captured[2].msg.session_end());
    EXPECT_TRUE(captured[0].has(3)) << "a consumer's empty group id is present";
    EXPECT_EQ(captured[0].msg.client_type(), 0u);
    EXPECT_EQ(a->buckets.seq, expired ? 0 : 5) << expired;
    EXPECT_EQ(t.qi->session_id == s1, !expired) << expired;
  }
}

TEST(publish, no_entries_sends_nothing_but_rolls_the_session) {
  test_qvic t(1);
  t.know_cluster("clu");
  std::string s1 = t.qi->session_id;
  t.qi->session_expiry_ts = ic_wallclock_ms();
  t.pass();
  EXPECT_TRUE(captured.empty());
  EXPECT_NE(t.qi->session_id, s1) << "now equal to the expiry ends the session";
}

TEST(publish, window_ring_keeps_the_last_ten_starts) {
  test_qvic t(1, 1000);
  t.know_cluster("clu");
  t.qi->session_expiry_ts = ic_wallclock_ms() + 60000;
  tp *a = t.entry("t", 0);
  const int64_t base = 1700000000000;
  for (int i = 0; i < 12; i++)
    t.add(a, base + i * 1000);
  t.pass();
  ASSERT_EQ(captured.size(), 12u);
  EXPECT_EQ(captured[0].msg.window_min(), -1);
  EXPECT_EQ(captured[9].msg.window_min(), base);
  EXPECT_EQ(captured[9].msg.window_max(), base + 8000);
  // The eleventh record sees ten starts, the first one included; the
  // twelfth no longer sees the first.
  EXPECT_EQ(captured[10].msg.window_min(), base);
  EXPECT_EQ(captured[10].msg.window_max(), base + 9000);
  EXPECT_EQ(captured[11].msg.window_min(), base + 1000);
  EXPECT_EQ(captured[11].msg.window_max(), base + 10000);
  // An idle pass then starts from an empty ring, the next from the 0 of the
  // empty record.
  captured.clear();
  t.pass();
  t.pass();
  ASSERT_EQ(captured.size(), 2u);
  EXPECT_EQ(captured[0].msg.window_min(), -1);
  EXPECT_FALSE(captured[1].has(19));
}

TEST(publish, encode_buffer_grows_to_twice_the_record) {
  test_qvic t(1);
  t.know_cluster("clu");
  t.qi->session_expiry_ts = ic_wallclock_ms() + 60000;
  std::string shortname = "t", longname(300, 'x');
  tp *a = t.entry(shortname.c_str(), 0);
  t.pass();
  ASSERT_EQ(captured.size(), 1u);
  size_t n = captured[0].bytes.size() - 1;
  EXPECT_EQ(t.qi->enc_buf_size, 2 * n + 34);
  uint8_t *first = t.qi->enc_buf;

  // A record that still fits reuses the buffer.
  captured.clear();
  t.add(a, W);
  t.pass();
  EXPECT_LE(captured[0].bytes.size(), t.qi->enc_buf_size);
  EXPECT_EQ(t.qi->enc_buf, first);

  // One that does not replaces it with 2m + 34 bytes.
  captured.clear();
  t.entry(longname.c_str(), 0);
  t.pass();
  ASSERT_EQ(captured.size(), 2u);
  size_t m = captured[1].bytes.size() - 1;
  EXPECT_GT(m + 1, 2 * n + 34);
  EXPECT_EQ(t.qi->enc_buf_size, 2 * m + 34);
}

TEST(publish, failed_allocation_and_refused_produce_lose_only_that_record) {
  test_qvic t(1);
  t.know_cluster("clu");
  t.qi->session_expiry_ts = ic_wallclock_ms() + 60000;
  tp *a = t.entry("t", 0);
  {
    stderr_capture err;
    ic_alloc_fail_after(0);
    t.pass();
    ic_alloc_fail_reset();
    std::string text = err.take();
    EXPECT_NE(text.find("QVIC: app: Failed to allocate "), std::string::npos) << text;
    EXPECT_NE(text.find(" bytes for protobuf: Cannot allocate memory"), std::string::npos) << text;
  }
  EXPECT_TRUE(captured.empty());
  EXPECT_EQ(a->buckets.seq, 1) << "the lost record used its sequence number";
  EXPECT_EQ(t.qi->enc_buf_size, 0u);
  t.pass();
  ASSERT_EQ(captured.size(), 1u);
  EXPECT_EQ(captured[0].msg.sequence(), 1);

  for (int debug : {0, 1}) {
    t.qi->debug = debug;
    produce_result = -1;
    stderr_capture err;
    t.pass();
    std::string text = err.take();
    EXPECT_EQ(text.find("QV produce() failed: ") != std::string::npos, debug == 1) << text;
  }
}

TEST(publish, debug_line_of_each_record) {
  test_qvic t(1);
  t.know_cluster("clu");
  t.qi->session_expiry_ts = ic_wallclock_ms() + 60000;
  t.qi->debug = 1;
  tp *a = t.entry("orders", 3);
  t.add(a, W);
  stderr_capture err;
  t.pass();
  t.pass();
  std::string text = err.take();
  ASSERT_EQ(captured.size(), 2u);
  std::string want0 = "QVIC: app: Producing record (" + std::to_string(captured[0].bytes.size()) +
                      " bytes) to QV topic _tessarine-monitoring for orders [3] window " +
                      std::to_string(W) + "\n";
  std::string want1 = "QVIC: app: Producing empty record (" +
                      std::to_string(captured[1].bytes.size()) +
                      " bytes) to QV topic _tessarine-monitoring for orders [3] window 0\n";
  EXPECT_NE(text.find(want0), std::string::npos) << text;
  EXPECT_NE(text.find(want1), std::string::npos) << text;
}

TEST(publish, cluster_id_is_asked_without_holding_the_lock) {
  // A client that cannot reach any broker: asking for its cluster id takes
  // the full 3000 ms. Recording must not wait for that.
  test_qvic t(1);
  rd_kafka_conf_t *conf = rd_kafka_conf_new();
  rd_kafka_conf_set(conf, "log_level", "0", nullptr, 0);
  char errstr[512];
  t.qi->rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, errstr, sizeof errstr);
  ASSERT_NE(t.qi->rk, nullptr);
  t.qi->session_expiry_ts = ic_wallclock_ms() + 60000;
  tp *a = t.entry("t", 0);
  t.add(a, W);

  std::atomic<bool> pass_done{false};
  int64_t pass_start = ic_wallclock_ms();
  std::thread bg([&] {
    stderr_capture err;
    t.pass();
    pass_done = true;
    EXPECT_NE(err.take().find("Unable to acquire ClusterId from intercepted client (missing "
                              "api.version.request=true?)"),
              std::string::npos);
  });
  // Give the pass time to reach the cluster-id wait, then record.
  for (int i = 0; i < 100 && !pass_done; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  message_facts m{"t", 0, 5, W + 1, RD_KAFKA_TIMESTAMP_CREATE_TIME, 1000, 0};
  qvic_record_facts(t.qi, m, 0);
  bool recorded_during_pass = !pass_done;
  bg.join();
  EXPECT_TRUE(recorded_during_pass) << "recording waited for the cluster id";
  ASSERT_EQ(captured.size(), 1u);
  EXPECT_EQ(captured[0].msg.count(), 2) << "recorded while unlocked: sent by this pass";
  EXPECT_LT(captured[0].msg.timestamp(), pass_start + 1000) << "now is read before asking";
  EXPECT_FALSE(captured[0].has(22));
  rd_kafka_destroy(t.qi->rk);
  t.qi->rk = nullptr;
}

TEST(publish, windows_recorded_while_the_cluster_id_is_asked_are_released_safely) {
  // A message recorded while the pass has let the lock go is sent (and its
  // bucket released) by that pass; a later message of the same window must
  // not reach the released bucket (AddressSanitizer reports it if it does).
  test_qvic t(1);
  rd_kafka_conf_t *conf = rd_kafka_conf_new();
  rd_kafka_conf_set(conf, "log_level", "0", nullptr, 0);
  char errstr[512];
  t.qi->rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, errstr, sizeof errstr);
  t.qi->session_expiry_ts = ic_wallclock_ms() + 60000;
  message_facts m{"t", 0, 5, W + 1, RD_KAFKA_TIMESTAMP_CREATE_TIME, 1000, 0};
  std::thread bg([&] {
    stderr_capture err;
    t.pass();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  qvic_record_facts(t.qi, m, 0);
  bg.join();
  qvic_record_facts(t.qi, m, 0);
  mtx_lock(&t.qi->lock);
  t.qi->cluster_id = strdup("clu");
  mtx_unlock(&t.qi->lock);
  t.pass();
  ASSERT_EQ(captured.size(), 2u);
  EXPECT_EQ(captured[0].msg.count(), 1);
  EXPECT_EQ(captured[1].msg.count(), 1);
  rd_kafka_destroy(t.qi->rk);
  t.qi->rk = nullptr;
}

namespace {

// Stands in for librdkafka's cluster id call: the first time it is asked,
// the client records one more message and is then destroyed (the stop
// request, which the pass sees in its wait for the id).
qvic *waiting;
int asked;
char *cluster_id_while_the_client_goes(rd_kafka_t *, int) {
  if (asked++ > 0)
    return strdup("clu");
  message_facts m{"t", 1, 5, W + 2, RD_KAFKA_TIMESTAMP_CREATE_TIME, 1000, 0};
  qvic_record_facts(waiting, m, 0);
  // The pass holds the lock: set as the stop request would.
  waiting->stop_deadline_ns = ic_monotonic_ns() + PUBLISH_STOP_MS * 1000000;
  waiting->terminate = 1;
  return nullptr;
}

}  // namespace

TEST(publish, stop_request_during_the_cluster_id_wait_ends_each_session_once) {
  test_qvic t(1);
  t.qi->session_expiry_ts = ic_wallclock_ms() + 60000;
  waiting = t.qi;
  asked = 0;
  t.qi->api.rd_kafka_clusterid = cluster_id_while_the_client_goes;
  t.add(t.entry("t", 0), W);
  t.add(t.entry("t", 1), W);
  t.pass();  // the pass that was waiting
  t.pass();  // the thread's final pass, after the stop request
  std::map<int32_t, int> ends;
  std::map<int32_t, int64_t> counted;
  for (const auto &r : captured) {
    ends[r.msg.partition()] += r.msg.session_end();
    counted[r.msg.partition()] += r.msg.count();
  }
  EXPECT_EQ(ends, (std::map<int32_t, int>{{0, 1}, {1, 1}}));
  EXPECT_EQ(counted, (std::map<int32_t, int64_t>{{0, 1}, {1, 2}}));
  EXPECT_TRUE(captured.back().msg.session_end()) << "the last record of each ends the session";
}

TEST(publish, records_keep_their_order_without_memory_to_hold_them) {
  // 100 windows of one topic-partition in one pass. Once the records kept
  // for production after the walk can grow no more, the next is produced
  // at once, after those kept so far.
  test_qvic t(1);
  t.know_cluster("clu");
  t.qi->session_expiry_ts = ic_wallclock_ms() + 60000;
  tp *a = t.entry("t", 0);
  for (int i = 0; i < 100; i++)
    t.add(a, W + i * 15000);
  stderr_capture err;
  ic_alloc_fail_after(3);  // the encoding buffer, the kept bytes, the kept items
  t.pass();
  ic_alloc_fail_reset();
  err.take();
  ASSERT_EQ(captured.size(), 100u);
  for (size_t i = 0; i < captured.size(); i++)
    EXPECT_EQ(captured[i].msg.sequence(), static_cast<int64_t>(i));
}

// The pass after the stop request ends by the stop deadline: what it has
// not encoded by then is lost, counted, and its sequence numbers skipped.
TEST(publish, the_stop_pass_ends_by_its_deadline) {
  for (bool late : {false, true}) {
    SCOPED_TRACE(late);
    test_qvic t(1);
    t.know_cluster("clu");
    t.qi->session_expiry_ts = ic_wallclock_ms() + 60000;
    tp *a = t.entry("t", 0);
    for (int i = 0; i < 200; i++)
      t.add(a, W + i * 15000);
    tp *b = t.entry("t", 1);  // idle: an empty record
    b->buckets.seq = 4;
    t.qi->terminate = 1;
    t.qi->stop_deadline_ns = ic_monotonic_ns() + (late ? 0 : 60000000000LL);
    stderr_capture err;
    t.pass();
    std::string text = err.take();
    const size_t sent = captured.size();
    if (late)
      EXPECT_LT(sent, 64u) << "it looks at the clock every 64 records";
    else
      EXPECT_EQ(sent, 201u);
    for (size_t i = 0; i < std::min<size_t>(sent, 200); i++)
      EXPECT_EQ(captured[i].msg.sequence(), static_cast<int64_t>(i));
    EXPECT_EQ(a->buckets.seq, 200);
    EXPECT_EQ(b->buckets.seq, 5);
    EXPECT_EQ(t.qi->failed.total, static_cast<int64_t>(201 - sent));
    EXPECT_EQ(text.find("Local: Timed out") != std::string::npos, late) << text;
  }
}

// A consumer reading history makes a window of nearly every message: once
// a quarter of the monitoring queue's worth wait, the background thread
// sends them without waiting for its interval (15 s here), so that the pass
// at the stop has little left.
TEST(publish, a_pass_starts_early_once_many_windows_wait) {
  test_qvic t(0, 15000, "g");
  t.know_cluster("clu");
  t.qi->session_expiry_ts = ic_wallclock_ms() + 600000;
  rd_kafka_conf_t *conf = rd_kafka_conf_new();
  rd_kafka_conf_set(conf, "queue.buffering.max.messages", "4000", nullptr, 0);
  publish_take_delivery_reports(t.qi, conf);
  rd_kafka_conf_destroy(conf);
  ASSERT_EQ(t.qi->logs.pass_from, 1000);
  tp *a = t.entry("t", 0);
  ASSERT_TRUE(publish_start(t.qi));
  const int n = 5000;
  for (int i = 0; i < n; i++)
    t.add(a, W + i * 15000);
  // Bounded: a thread that waited for its interval would leave them.
  for (int i = 0; i < 2000 && std::atomic_ref<int64_t>(t.qi->logs.waiting).load() >= 1000; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  publish_request_stop(t.qi);
  thrd_join(t.qi->thread, nullptr);

  std::map<int64_t, size_t> per_pass;  // records by the pass's time
  std::set<int64_t> windows;
  for (size_t i = 0; i < captured.size(); i++) {
    EXPECT_EQ(captured[i].msg.sequence(), static_cast<int64_t>(i));
    per_pass[captured[i].msg.timestamp()]++;
    if (captured[i].msg.record_kind() == 0)
      windows.insert(captured[i].msg.window());
  }
  // An empty record where a pass found none left.
  EXPECT_EQ(windows.size(), static_cast<size_t>(n)) << "a record for every window";
  EXPECT_LE(captured.size(), windows.size() + per_pass.size());
  EXPECT_TRUE(captured.back().msg.session_end());
  EXPECT_GE(per_pass.size(), 2u);
  // Below the bound, plus what a table counts at a time and keeps open.
  EXPECT_LT(per_pass.rbegin()->second, 1000 + TIMEBUCKET_COUNT_BY + TIMEBUCKET_OPEN)
      << "the stop pass";
  EXPECT_EQ(t.qi->logs.waiting, 0);
}
