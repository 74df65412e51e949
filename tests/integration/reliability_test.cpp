// Faults around a monitored client: brokers down, a monitoring topic that
// refuses records, a full monitoring queue, clients made and destroyed in a
// loop, many producing threads with passes every 10 ms, rebalancing
// consumers, secrets, and a fork. The application must carry on; nothing may
// leak, crash or hang.
#include "cluster.h"
#include "support/stderr_capture.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <thread>

using namespace it;

namespace {

int64_t total_count(const std::vector<mon_record> &recs) {
  int64_t n = 0;
  for (const auto &r : recs)
    n += r.m.count();
  return n;
}

class faults : public cluster_test {
 protected:
  void SetUp() override { make_topics(4); }
  void need_fork() {
#ifdef TELVANE_TSAN
    GTEST_SKIP() << "ThreadSanitizer does not follow a multithreaded process into fork()";
#endif
  }
  void need_mock() {
    if (!c.is_mock())
      GTEST_SKIP() << "needs the mock cluster's fault injection";
  }
};

}  // namespace

TEST_F(faults, brokers_down_for_several_intervals_and_back) {
  need_mock();
  if (IsSkipped())
    return;
  std::string id = unique("down");
  props pp = plugin_props(id, 200);
  pp.push_back({"tessarine.telvane.icdebug", "true"});
  stderr_capture err;
  produce_state st;
  rd_kafka_t *rk = new_producer(client_conf(c, pp), &st);
  produce_all(rk, st, data, {{0, 1, 10, 0}, {1, 1, 10, 0}});
  sleep_ms(300);

  rd_kafka_mock_broker_set_down(c.mock(), 1);
  int64_t down_at = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  // The application goes on producing while the cluster is away.
  for (int i = 0; i < 100; i++)
    ASSERT_EQ(rd_kafka_producev(rk, RD_KAFKA_V_TOPIC(data.c_str()), RD_KAFKA_V_PARTITION(i % 4),
                                RD_KAFKA_V_VALUE((void *)"while-down", 10), RD_KAFKA_V_END),
              RD_KAFKA_RESP_ERR_NO_ERROR);
  for (int i = 0; i < 12; i++)
    rd_kafka_poll(rk, 100);
  int64_t up_at = down_at + 1200;
  rd_kafka_mock_broker_set_up(c.mock(), 1);

  int64_t deadline = mono_ms() + 30000;
  while (st.reports < 102 && mono_ms() < deadline)
    rd_kafka_poll(rk, 50);
  EXPECT_EQ(st.d.total, 102) << "the application's messages are delivered once the cluster is back";
  for (int i = 0; i < 6; i++)
    rd_kafka_poll(rk, 100);
  int64_t t0 = mono_ms();
  rd_kafka_destroy(rk);
  int64_t took = mono_ms() - t0;
  printf("destroy after the outage: %lld ms\n", static_cast<long long>(took));
  err.take();

  // A produce request in flight when the broker went down is sent again,
  // and the monitoring producer is not idempotent by default: its records
  // may be there twice, as a reader counts them once.
  std::vector<mon_record> recs = without_retries(of_client(read_monitoring(c, mon), id));
  EXPECT_EQ(total_count(recs), 102) << "records of the outage were delivered afterwards";
  check_sequences(recs, true);
  std::set<int64_t> passes_during;
  for (const auto &r : recs)
    if (r.m.timestamp() > down_at && r.m.timestamp() < up_at)
      passes_during.insert(r.m.timestamp());
  EXPECT_GE(passes_during.size(), 3u) << "passes kept their interval while the cluster was away";
  EXPECT_LT(took, 3000);
}

TEST_F(faults, destroy_while_brokers_are_down_is_bounded) {
  need_mock();
  if (IsSkipped())
    return;
  std::string id = unique("gone");
  produce_state st;
  rd_kafka_t *rk = new_producer(client_conf(c, plugin_props(id, 100)), &st);
  produce_all(rk, st, data, {{0, 1, 10, 0}});
  rd_kafka_mock_broker_set_down(c.mock(), 1);
  for (int i = 0; i < 5; i++)
    rd_kafka_poll(rk, 100);  // passes queue records that cannot leave
  int64_t t0 = mono_ms();
  stderr_capture err;
  rd_kafka_destroy(rk);
  int64_t took = mono_ms() - t0;
  err.take();
  rd_kafka_mock_broker_set_up(c.mock(), 1);
  printf("destroy with brokers down: %lld ms\n", static_cast<long long>(took));
  // The final pass does not wait for a cluster id, the flush waits at most
  // 1000 ms; librdkafka's own shutdown of the client comes on top.
  EXPECT_LT(took, 6000);
}

// A monitoring queue that stays full (its cluster unreachable): each pass
// waits for room at most its interval, then drops what does not fit.
TEST_F(faults, full_monitoring_queue_drops_records_not_messages) {
  std::string id = unique("full");
  props pp = plugin_props(id, 100);
  pp.push_back({"tessarine.telvane.queue.buffering.max.messages", "1"});
  pp.push_back({"tessarine.telvane.bootstrap.servers", "127.0.0.1:1"});
  pp.push_back({"tessarine.telvane.icdebug", "true"});
  stderr_capture err;
  produce_state st;
  rd_kafka_t *rk = new_producer(client_conf(c, pp), &st);
  std::vector<message_spec> msgs;
  for (int i = 0; i < 200; i++)
    msgs.push_back({i % 4, 1, 10, 0});
  delivered d = produce_all(rk, st, data, msgs);
  for (int i = 0; i < 6; i++)
    rd_kafka_poll(rk, 100);
  int64_t t0 = mono_ms();
  rd_kafka_destroy(rk);
  int64_t took = mono_ms() - t0;
  std::string text = err.take();
  EXPECT_EQ(d.total, 200);
  // The stop pass waits an interval for room, the flush at most 1000 ms.
  EXPECT_LT(took, 5000);
  EXPECT_NE(text.find("QVIC: " + id + ": QV produce() failed: Local: Queue full"), std::string::npos)
      << text.substr(0, 2000);
}

// A pass with more records than the monitoring producer's queue holds (a
// consumer catching up on history: here 300 windows in one pass, a queue of
// 20) waits for room instead of losing them.
TEST_F(faults, a_pass_bigger_than_the_monitoring_queue_loses_no_record) {
  std::vector<message_spec> msgs;
  const int64_t now = static_cast<int64_t>(time(nullptr)) * 1000;
  for (int i = 0; i < 300; i++)
    msgs.push_back({0, 1, 10, now - 3600000 - i * 1000LL});
  {
    produce_state st;
    rd_kafka_t *p = new_producer(client_conf(c, {}, false), &st);
    EXPECT_EQ(produce_all(p, st, data, msgs).total, 300);
    rd_kafka_destroy(p);
  }
  std::string id = unique("history");
  props pp = plugin_props(id, 1000);
  pp.push_back({"group.id", unique("group")});
  pp.push_back({"auto.offset.reset", "earliest"});
  pp.push_back({"tessarine.telvane.queue.buffering.max.messages", "20"});
  stderr_capture err;
  rd_kafka_t *rk = subscribed_consumer(c, pp, data);
  ASSERT_NE(rk, nullptr);
  EXPECT_EQ(consume_messages(rk, 300), 300u);
  for (int i = 0; i < 15; i++)
    rd_kafka_poll(rk, 100);  // a pass
  rd_kafka_consumer_close(rk);
  rd_kafka_destroy(rk);
  std::string text = err.take();
  std::vector<mon_record> recs = of_client(read_monitoring(c, mon), id);
  std::set<int64_t> windows;
  for (const mon_record &r : recs)
    if (r.m.record_kind() == 0 && r.m.partition() == 0)
      windows.insert(r.m.window());
  EXPECT_EQ(total_count(recs), 300);
  EXPECT_EQ(windows.size(), 300u);
  EXPECT_EQ(text.find("not delivered"), std::string::npos) << text.substr(0, 2000);
}

TEST_F(faults, monitoring_topic_refusing_records_leaves_the_application_alone) {
  need_mock();
  if (IsSkipped())
    return;
  rd_kafka_mock_topic_set_error(c.mock(), mon.c_str(), RD_KAFKA_RESP_ERR_TOPIC_AUTHORIZATION_FAILED);
  std::string id = unique("refused");
  stderr_capture err;
  produce_state st;
  rd_kafka_t *rk = new_producer(client_conf(c, plugin_props(id, 100)), &st);
  std::vector<message_spec> msgs;
  for (int i = 0; i < 100; i++)
    msgs.push_back({i % 4, 1, 10, 0});
  delivered d = produce_all(rk, st, data, msgs);
  for (int i = 0; i < 5; i++)
    rd_kafka_poll(rk, 100);
  int64_t t0 = mono_ms();
  rd_kafka_destroy(rk);
  int64_t took = mono_ms() - t0;
  err.take();
  EXPECT_EQ(d.total, 100);
  EXPECT_LT(took, 6000);
  rd_kafka_mock_topic_set_error(c.mock(), mon.c_str(), RD_KAFKA_RESP_ERR_NO_ERROR);
}

TEST_F(faults, clients_made_and_destroyed_in_a_loop_leave_nothing_behind) {
  // Threads and descriptors settle after a first client (librdkafka keeps
  // some process-wide state), then must stay where they were.
  {
    rd_kafka_t *rk = new_producer(client_conf(c, plugin_props(unique("warm"), 50)), nullptr);
    rd_kafka_destroy(rk);
  }
  sleep_ms(100);
  int threads0 = count_dir("/proc/self/task"), fds0 = count_dir("/proc/self/fd");
  stderr_capture err;
  for (int i = 0; i < 200; i++) {
    props pp = plugin_props(unique("loop"), 20);
    char errstr[512];
    if (i % 2 == 0) {
      rd_kafka_t *rk = new_producer(client_conf(c, pp), nullptr);
      rd_kafka_producev(rk, RD_KAFKA_V_TOPIC(data.c_str()), RD_KAFKA_V_VALUE((void *)"x", 1),
                        RD_KAFKA_V_END);
      if (i % 4 == 0)
        rd_kafka_poll(rk, 30);
      rd_kafka_destroy(rk);
    } else {
      pp.push_back({"group.id", unique("loop-group")});
      rd_kafka_t *rk = rd_kafka_new(RD_KAFKA_CONSUMER, client_conf(c, pp), errstr, sizeof errstr);
      ASSERT_NE(rk, nullptr) << errstr;
      rd_kafka_consumer_close(rk);
      rd_kafka_destroy(rk);
    }
  }
  err.take();
  int threads1 = -1, fds1 = -1;
  for (int i = 0; i < 50 && (threads1 != threads0 || fds1 != fds0); i++) {
    sleep_ms(100);
    threads1 = count_dir("/proc/self/task");
    fds1 = count_dir("/proc/self/fd");
  }
  EXPECT_EQ(threads1, threads0) << "threads left behind";
  EXPECT_EQ(fds1, fds0) << "descriptors left open";
}

TEST_F(faults, eight_threads_produce_while_passes_run_every_10ms) {
  std::string id = unique("threads");
  produce_state st;
  rd_kafka_conf_t *conf = client_conf(c, plugin_props(id, 10));
  rd_kafka_conf_set_dr_msg_cb(conf, dr_collect);
  rd_kafka_conf_set_opaque(conf, &st);
  char errstr[512];
  rd_kafka_t *rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, errstr, sizeof errstr);
  ASSERT_NE(rk, nullptr);
  const int per_thread = 3000;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++)
    threads.emplace_back([&, t] {
      for (int i = 0; i < per_thread; i++) {
        while (rd_kafka_producev(rk, RD_KAFKA_V_TOPIC(data.c_str()),
                                 RD_KAFKA_V_PARTITION((t + i) % 4),
                                 RD_KAFKA_V_VALUE((void *)"threaded", 8),
                                 RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY),
                                 RD_KAFKA_V_END) == RD_KAFKA_RESP_ERR__QUEUE_FULL)
          sleep_ms(1);
      }
    });
  // Delivery reports are served here, on the test's thread.
  int64_t deadline = mono_ms() + 60000;
  while (st.reports < 8 * per_thread && mono_ms() < deadline)
    rd_kafka_poll(rk, 10);
  for (auto &th : threads)
    th.join();
  EXPECT_EQ(st.d.total, 8 * per_thread);
  rd_kafka_destroy(rk);
  std::vector<mon_record> recs = of_client(read_monitoring(c, mon), id);
  EXPECT_EQ(total_count(recs), 8 * per_thread);
  check_sequences(recs, true);
}

TEST_F(faults, rebalanced_consumers_report_what_each_consumed) {
  {
    produce_state st;
    rd_kafka_t *p = new_producer(client_conf(c, {}, false), &st);
    std::vector<message_spec> msgs;
    for (int i = 0; i < 400; i++)
      msgs.push_back({i % 4, 1, 20, 0});
    produce_all(p, st, data, msgs);
    rd_kafka_destroy(p);
  }
  std::string group = unique("rebalance");
  auto make = [&](const std::string &id) {
    props pp = plugin_props(id, 100);
    pp.push_back({"group.id", group});
    pp.push_back({"auto.offset.reset", "earliest"});
    pp.push_back({"enable.auto.commit", "true"});
    pp.push_back({"auto.commit.interval.ms", "100"});
    pp.push_back({"session.timeout.ms", "6000"});
    pp.push_back({"heartbeat.interval.ms", "300"});
    pp.push_back({"max.poll.interval.ms", "8000"});
    return subscribed_consumer(c, pp, data);
  };
  std::string ida = unique("cons-a"), idb = unique("cons-b");
  rd_kafka_t *a = make(ida);
  rd_kafka_t *b = nullptr;
  int64_t got_a = 0, got_b = 0;
  int64_t deadline = mono_ms() + 40000;
  while (got_a + got_b < 400 && mono_ms() < deadline) {
    rd_kafka_message_t *m = rd_kafka_consumer_poll(a, 20);
    if (m) {
      got_a += !m->err;
      rd_kafka_message_destroy(m);
    }
    if (!b && got_a >= 50)
      b = make(idb);  // joins: partitions move
    if (b) {
      m = rd_kafka_consumer_poll(b, 20);
      if (m) {
        got_b += !m->err;
        rd_kafka_message_destroy(m);
      }
    }
  }
  EXPECT_GE(got_a + got_b, 400);
  EXPECT_GT(got_b, 0) << "partitions moved to the consumer that joined";
  for (rd_kafka_t *rk : {a, b})
    if (rk) {
      rd_kafka_consumer_close(rk);
      rd_kafka_destroy(rk);
    }
  std::vector<mon_record> all = read_monitoring(c, mon);
  EXPECT_EQ(total_count(of_client(all, ida)), got_a);
  EXPECT_EQ(total_count(of_client(all, idb)), got_b);
}

TEST_F(faults, secrets_never_reach_the_diagnostic_lines) {
  const char *secrets[] = {"pw-Zq81xv", "keypw-Hf72", "kspw-Sx93", "mon-pw-Lk55", "tok-Mn31"};
  props pp = plugin_props(unique("secret"), 100);
  pp.push_back({"tessarine.telvane.icdebug", "true"});
  pp.push_back({"sasl.username", "user"});
  pp.push_back({"sasl.password", secrets[0]});
  pp.push_back({"ssl.key.password", secrets[1]});
  pp.push_back({"ssl.keystore.password", secrets[2]});
  pp.push_back({"tessarine.telvane.sasl.password", secrets[3]});
  pp.push_back({"tessarine.telvane.client.id", std::string("mon-") + "id"});
  stderr_capture err;
  produce_state st;
  rd_kafka_t *rk = new_producer(client_conf(c, pp), &st);
  produce_all(rk, st, data, {{0, 1, 4, 0}});
  // A rejected value of our own is not echoed either.
  char errstr[512] = "";
  for (int i = 0; i < 5; i++)
    rd_kafka_poll(rk, 50);
  rd_kafka_destroy(rk);
  rd_kafka_conf_t *conf = client_conf(c, {});
  EXPECT_EQ(rd_kafka_conf_set(conf, "tessarine.telvane.publishms", secrets[4], errstr, sizeof errstr),
            RD_KAFKA_CONF_INVALID);
  EXPECT_EQ(std::string(errstr).find(secrets[4]), std::string::npos) << errstr;
  rd_kafka_conf_destroy(conf);
  std::string text = err.take();
  EXPECT_NE(text.find("QVIC: "), std::string::npos) << "debug lines were written";
  for (const char *s : secrets)
    EXPECT_EQ(text.find(s), std::string::npos) << s << " appeared in:\n" << text;
}

TEST_F(faults, a_forked_child_uses_librdkafka_with_the_plugin) {
  need_fork();
  if (IsSkipped())
    return;
  std::string id = unique("parent");
  produce_state st;
  rd_kafka_t *rk = new_producer(client_conf(c, plugin_props(id, 20)), &st);
  produce_all(rk, st, data, {{0, 1, 4, 0}});
  fflush(nullptr);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child: a client of its own, monitored, produced to and destroyed.
    // The parent's client is left alone, as librdkafka requires.
    alarm(30);
    char errstr[512];
    rd_kafka_conf_t *conf = client_conf(c, plugin_props("child", 20));
    rd_kafka_t *child = rd_kafka_new(RD_KAFKA_PRODUCER, conf, errstr, sizeof errstr);
    if (!child)
      _exit(2);
    rd_kafka_producev(child, RD_KAFKA_V_TOPIC(data.c_str()), RD_KAFKA_V_VALUE((void *)"c", 1),
                      RD_KAFKA_V_END);
    int left = rd_kafka_flush(child, 10000);
    rd_kafka_destroy(child);
    _exit(left == RD_KAFKA_RESP_ERR_NO_ERROR ? 0 : 3);
  }
  int status = -1;
  int64_t deadline = mono_ms() + 40000;
  while (mono_ms() < deadline && waitpid(pid, &status, WNOHANG) == 0)
    rd_kafka_poll(rk, 50);
  rd_kafka_destroy(rk);
  ASSERT_TRUE(WIFEXITED(status)) << "child did not end normally: " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(of_client(read_monitoring(c, mon), "child").empty()) << "the child's client was monitored";
}

TEST_F(faults, client_creation_failing_after_the_plugin_set_up_tears_the_instance_down) {
  // The client fails in rd_kafka_new on a bad TLS setting after on_new made
  // the instance (its monitoring producer speaks plaintext). librdkafka
  // 2.0.2 then frees the configuration's interceptor lists (its issue 4142),
  // so the configuration must not be destroyed again: that runs in a child,
  // which leaves without the leak check. Our on_destroy must have stopped
  // the instance by then.
  need_fork();
  if (IsSkipped())
    return;
  fflush(nullptr);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    alarm(30);
    stderr_capture err;
    props pp = plugin_props("failing", 50);
    pp.push_back({"tessarine.telvane.icdebug", "true"});
    pp.push_back({"security.protocol", "ssl"});
    pp.push_back({"ssl.ca.location", "/nonexistent/ca.pem"});
    pp.push_back({"tessarine.telvane.security.protocol", "plaintext"});
    char errstr[512];
    rd_kafka_t *rk = rd_kafka_new(RD_KAFKA_PRODUCER, client_conf(c, pp), errstr, sizeof errstr);
    std::string text = err.take();
    if (rk)
      _exit(2);
    bool made = text.find("QVIC: failing: Creating qv metrics interceptor") != std::string::npos;
    bool stopped = text.find("QVIC: failing: Background thread terminating") != std::string::npos;
    _exit(made && stopped ? 0 : 3);
  }
  int status = -1;
  int64_t deadline = mono_ms() + 40000;
  while (mono_ms() < deadline && waitpid(pid, &status, WNOHANG) == 0)
    sleep_ms(20);
  ASSERT_TRUE(WIFEXITED(status)) << "child crashed: " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: client created; 3: instance not made or not stopped";
}

namespace {

size_t occurrences(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    n++;
  return n;
}

// A consumer that reads `count` messages of partition 0 from the start
// (assigned, so no group has to form) and then polls for `linger_ms`.
void consume_assigned(const cluster &c, const props &pp, const std::string &topic, int count,
                      int linger_ms) {
  char errstr[512];
  rd_kafka_t *rk = rd_kafka_new(RD_KAFKA_CONSUMER, client_conf(c, pp), errstr, sizeof errstr);
  ASSERT_NE(rk, nullptr) << errstr;
  rd_kafka_topic_partition_list_t *parts = rd_kafka_topic_partition_list_new(1);
  rd_kafka_topic_partition_list_add(parts, topic.c_str(), 0)->offset = RD_KAFKA_OFFSET_BEGINNING;
  rd_kafka_assign(rk, parts);
  rd_kafka_topic_partition_list_destroy(parts);
  int got = 0;
  for (int64_t deadline = mono_ms() + 10000; got < count && mono_ms() < deadline;) {
    rd_kafka_message_t *m = rd_kafka_consumer_poll(rk, 50);
    got += m && !m->err;
    if (m)
      rd_kafka_message_destroy(m);
  }
  EXPECT_EQ(got, count) << "the application consumes unharmed";
  for (int64_t until = mono_ms() + linger_ms; mono_ms() < until;)
    if (rd_kafka_message_t *m = rd_kafka_consumer_poll(rk, 50))
      rd_kafka_message_destroy(m);
  rd_kafka_consumer_close(rk);
  rd_kafka_destroy(rk);
}

}  // namespace

TEST_F(faults, failed_monitoring_records_are_reported_once_then_summed_up) {
  need_mock();
  if (IsSkipped())
    return;
  {
    produce_state st;
    rd_kafka_t *p = new_producer(client_conf(c, {}, false), &st);
    produce_all(p, st, data, {{0, 1, 10, 0}, {0, 1, 10, 0}, {0, 1, 10, 0}});
    rd_kafka_destroy(p);
  }
  const std::string long_id(511, 'g');
  struct {
    const char *what;
    rd_kafka_resp_err_t topic_error;
    props extra;
    const char *error_text;
  } cases[] = {
      {"missing topic", RD_KAFKA_RESP_ERR_UNKNOWN_TOPIC_OR_PART,
       {{"tessarine.telvane.message.timeout.ms", "300"}}, "Message timed out"},
      {"authorization", RD_KAFKA_RESP_ERR_TOPIC_AUTHORIZATION_FAILED, {},
       "Broker: Topic authorization failed"},
      {"record too large", RD_KAFKA_RESP_ERR_NO_ERROR,
       {{"tessarine.telvane.message.max.bytes", "1000"}, {"group.id", long_id}},
       "Message size too large"},
  };
  for (const auto &cs : cases) {
    std::string id = unique(cs.what[0] == 'r' ? std::string(490, 'c') : "failing");
    std::string topic = cs.topic_error == RD_KAFKA_RESP_ERR_UNKNOWN_TOPIC_OR_PART
                            ? unique("missing-monitoring")
                            : mon;
    // A missing topic fails in metadata; an authorization error is pushed
    // onto the next produce requests (API key 0), which only the monitoring
    // producer sends here.
    if (cs.topic_error == RD_KAFKA_RESP_ERR_UNKNOWN_TOPIC_OR_PART)
      rd_kafka_mock_topic_set_error(c.mock(), topic.c_str(), cs.topic_error);
    else if (cs.topic_error)
      for (int i = 0; i < 8; i++)
        rd_kafka_mock_push_request_errors(c.mock(), 0, 1, cs.topic_error);
    props pp = plugin_props(id, 100);
    pp.push_back({"tessarine.telvane.topic", topic});
    if (!cs.extra.empty() && cs.extra.back().first == "group.id")
      pp.insert(pp.end(), cs.extra.begin(), cs.extra.end());
    else {
      pp.push_back({"group.id", unique("group")});
      pp.insert(pp.end(), cs.extra.begin(), cs.extra.end());
    }
    stderr_capture err;
    consume_assigned(c, pp, data, 3, 1500);
    std::string text = err.take();
    std::string first = "QVIC: " + id + ": Monitoring record not delivered to topic \"" + topic +
                        "\": ";
    size_t at = text.find(first);
    ASSERT_NE(at, std::string::npos) << cs.what << "\n" << text.substr(0, 3000);
    EXPECT_NE(text.substr(at, text.find('\n', at) - at).find(cs.error_text), std::string::npos)
        << cs.what << "\n" << text.substr(at, 400);
    EXPECT_EQ(occurrences(text, first), 1u) << cs.what << ": once, not per record";
    // The failures after the first (some 15 passes' worth), summed up as the
    // client goes.
    std::string sum = "monitoring record(s) not delivered to topic \"" + topic +
                      "\" by the time the client was destroyed: ";
    EXPECT_EQ(occurrences(text, sum), 1u) << cs.what << "\n" << text.substr(0, 3000);
    if (cs.topic_error == RD_KAFKA_RESP_ERR_UNKNOWN_TOPIC_OR_PART)
      rd_kafka_mock_topic_set_error(c.mock(), topic.c_str(), RD_KAFKA_RESP_ERR_NO_ERROR);
  }
}

TEST_F(faults, unknown_cluster_id_is_reported_once) {
  // Metadata of the oldest protocol carries no cluster id; with a pass
  // every millisecond the line must still come once.
#ifdef TELVANE_TSAN
  // Seen once under ThreadSanitizer: librdkafka's rd_kafka_destroy hung in
  // pthread_cond_destroy of a condition the cluster-id waits had used (no
  // waiter left). The line's count is no concurrency question.
  GTEST_SKIP() << "not under ThreadSanitizer";
#endif
  std::string id = unique("nocluster");
  props pp = plugin_props(id, 1);
  pp.push_back({"api.version.request", "false"});
  pp.push_back({"broker.version.fallback", "0.9.0"});
  stderr_capture err;
  produce_state st;
  rd_kafka_t *rk = new_producer(client_conf(c, pp), &st);
  produce_all(rk, st, data, {{0, 1, 10, 0}});
  for (int i = 0; i < 20; i++)
    rd_kafka_poll(rk, 100);
  rd_kafka_destroy(rk);
  std::string text = err.take();
  EXPECT_EQ(occurrences(text, "QVIC: " + id + ": Unable to acquire ClusterId"), 1u)
      << text.substr(0, 2000);
}

namespace {

long env_count(const char *name, long fallback) {
  const char *v = getenv(name);
  return v && *v ? atol(v) : fallback;
}

}  // namespace

// A consumer replaying history, destroyed as soon as it has read it: every
// message is a window of its own (15 s apart, the default interval), so
// records come as fast as messages. They must all leave, and the pass at the
// stop must not have to send them: passes start early once enough windows
// wait, a quarter of the monitoring queue. The application does a little
// work per message (a millisecond's pause every 100), so that passes keep up
// with it. The suite reads 40,000 messages against a queue of 4,000;
// TELVANE_REPLAY_MESSAGES, TELVANE_REPLAY_QUEUE (0: librdkafka's default
// of 100,000) and TELVANE_REPLAY_PAUSE_EVERY (0: no pause) give other
// sizes, such as 600,000 against the default as fast as it can read.
TEST(replay, a_history_replay_sends_every_record_before_the_stop) {
  cluster c;
  const long n = env_count("TELVANE_REPLAY_MESSAGES", 40000);
  const long queue = env_count("TELVANE_REPLAY_QUEUE", 4000);
  const long pause_every = env_count("TELVANE_REPLAY_PAUSE_EVERY", 100);
  const long bound = std::min(queue ? queue / 4 : 25000, 25000L);
  // The mock cluster keeps about 5 MB of a partition, some 28,000 records:
  // the monitoring producer spreads them over partitions enough.
  const int data_parts = 32, mon_parts = static_cast<int>(n / 10000 + 1);
  const std::string data = unique("replay"), mon = unique("monitoring");
  c.create_topic(data, data_parts);
  c.create_topic(mon, mon_parts);
  {
    std::vector<message_spec> msgs;
    const int64_t first = static_cast<int64_t>(time(nullptr)) * 1000 - (n + 5760) * 15000LL;
    for (long i = 0; i < n; i++)
      msgs.push_back({static_cast<int32_t>(i % data_parts), 0, 10, first + i * 15000});
    produce_state st;
    rd_kafka_t *p = new_producer(client_conf(c, {}, false), &st);
    ASSERT_EQ(produce_all(p, st, data, msgs).total, n);
    rd_kafka_destroy(p);
  }
  const std::string id = unique("replayer");
  props pp = {{"client.id", id},
              {"tessarine.telvane.topic", mon},
              {"group.id", unique("replay-group")},
              {"tessarine.telvane.sticky.partitioning.linger.ms", "0"}};
  if (queue)
    pp.push_back({"tessarine.telvane.queue.buffering.max.messages", std::to_string(queue)});
  stderr_capture err;
  rd_kafka_t *rk = assigned_consumer(c, pp, data, data_parts);
  ASSERT_NE(rk, nullptr);
  const int64_t t0 = mono_ms();
  long got = 0;
  for (int64_t deadline = t0 + 60000; got < n && mono_ms() < deadline;) {
    rd_kafka_message_t *m = rd_kafka_consumer_poll(rk, 100);
    if (m && !m->err && ++got % (pause_every ? pause_every : n + 1) == 0)
      sleep_ms(1);
    if (m)
      rd_kafka_message_destroy(m);
  }
  ASSERT_EQ(got, n);
  const int64_t t1 = mono_ms();
  rd_kafka_consumer_close(rk);
  rd_kafka_destroy(rk);
  const int64_t t2 = mono_ms();
  std::string text = err.take();

  std::vector<mon_record> recs = of_client(read_monitoring(c, mon, mon_parts), id);
  // Monitoring partitions interleave the passes: each topic-partition's
  // records in sequence order again.
  std::stable_sort(recs.begin(), recs.end(), [](const mon_record &a, const mon_record &b) {
    return a.m.sequence() < b.m.sequence();
  });
  std::set<int64_t> windows;
  std::map<int64_t, long> per_pass;  // window records by the pass's time
  for (const mon_record &r : recs)
    if (r.m.record_kind() == 0) {
      windows.insert(r.m.window());
      per_pass[r.m.timestamp()]++;
    }
  const long stop_pass = per_pass.empty() ? 0 : per_pass.rbegin()->second;
  printf("%ld messages read in %lld ms; destroyed in %lld ms; %zu passes, the stop pass %ld "
         "window records (bound %ld); %lld counted\n",
         n, static_cast<long long>(t1 - t0), static_cast<long long>(t2 - t1), per_pass.size(),
         stop_pass, bound, static_cast<long long>(total_count(recs)));
  EXPECT_EQ(total_count(recs), n) << "records equal consumption";
  EXPECT_EQ(windows.size(), static_cast<size_t>(n)) << "a record for every window";
  check_sequences(recs, true);
  EXPECT_EQ(text.find("not delivered"), std::string::npos) << text.substr(0, 2000);
  // Passes ran while the consumer read: the stop pass only had what came
  // after the last of them (a pass that starts early takes what came
  // meanwhile too).
  EXPECT_LE(stop_pass, 10 * bound);
}
