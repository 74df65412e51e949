// The edges of a client's life: messages acknowledged while the client is
// being destroyed, destruction while a pass waits, destruction that waits
// for nothing, configurations from which librdkafka unloads the plug-in,
// and hosts that give the client its brokers with rd_kafka_brokers_add()
// after creating it.
#include "cluster.h"
#include "support/stderr_capture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>

#include <deque>

#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/lsan_interface.h>
#endif
#include <netinet/in.h>
#include <sys/socket.h>

using namespace it;

namespace {

int64_t total_count(const std::vector<mon_record> &recs) {
  int64_t n = 0;
  for (const auto &r : recs)
    n += r.m.count();
  return n;
}

// What the application's own interceptor saw: every acknowledgement without
// error, and how many of them came after its on_destroy began, which
// librdkafka calls after the plug-in's.
struct ack_counter {
  std::atomic<int64_t> acked{0}, after_destroy{0};
  std::atomic<bool> destroying{false};
};

rd_kafka_resp_err_t app_on_ack(rd_kafka_t *, rd_kafka_message_t *m, void *opaque) {
  auto *c = static_cast<ack_counter *>(opaque);
  if (m->err == RD_KAFKA_RESP_ERR_NO_ERROR) {
    c->acked++;
    if (c->destroying)
      c->after_destroy++;
  }
  return RD_KAFKA_RESP_ERR_NO_ERROR;
}

// The application's on_destroy takes a second (as one that flushes
// something of its own would): the client's threads go on acknowledging
// meanwhile.
rd_kafka_resp_err_t app_on_destroy(rd_kafka_t *, void *opaque) {
  static_cast<ack_counter *>(opaque)->destroying = true;
  sleep_ms(1000);
  return RD_KAFKA_RESP_ERR_NO_ERROR;
}

rd_kafka_resp_err_t app_on_new(rd_kafka_t *rk, const rd_kafka_conf_t *, void *opaque, char *,
                               size_t) {
  rd_kafka_interceptor_add_on_acknowledgement(rk, "app", app_on_ack, opaque);
  rd_kafka_interceptor_add_on_destroy(rk, "app", app_on_destroy, opaque);
  return RD_KAFKA_RESP_ERR_NO_ERROR;
}

// Only the acknowledgements, for clients destroyed without waiting.
rd_kafka_resp_err_t app_on_new_acks(rd_kafka_t *rk, const rd_kafka_conf_t *, void *opaque, char *,
                                    size_t) {
  rd_kafka_interceptor_add_on_acknowledgement(rk, "app", app_on_ack, opaque);
  return RD_KAFKA_RESP_ERR_NO_ERROR;
}

// This process's threads and descriptors once they are back to at most
// the given ones, or after 30 s.
std::pair<int, int> settled(int threads, int fds) {
  int t = count_dir("/proc/self/task"), f = count_dir("/proc/self/fd");
  for (int64_t until = mono_ms() + 30000; (t > threads || f > fds) && mono_ms() < until;) {
    sleep_ms(50);
    t = count_dir("/proc/self/task");
    f = count_dir("/proc/self/fd");
  }
  return {t, f};
}

// A test of its own cluster: three mock brokers, so that a destroyed
// producer has requests in flight to several of them.
class lifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    if (getenv("TELVANE_TEST_BOOTSTRAP") && *getenv("TELVANE_TEST_BOOTSTRAP"))
      GTEST_SKIP() << "needs the mock cluster's round-trip delays";
    host = std::make_unique<mock_host>(3);
    ASSERT_NE(host->mock, nullptr);
    bootstrap = host->bootstrap();
  }
  void topic(const std::string &name, int partitions) {
    ASSERT_EQ(rd_kafka_mock_topic_create(host->mock, name.c_str(), partitions, 1),
              RD_KAFKA_RESP_ERR_NO_ERROR);
  }
  // Reads a topic of this test's cluster.
  std::vector<mon_record> read(const std::string &topic_name) {
    cluster named(bootstrap);
    return read_monitoring(named, topic_name);
  }
  std::unique_ptr<mock_host> host;
  std::string bootstrap;
};

}  // namespace

// A producer destroyed without a flush while thousands of messages are in
// flight: librdkafka acknowledges many of them after on_destroy, and each
// one it acknowledges without error is in a record of the session, before
// the session's end markers.
TEST_F(lifecycle, messages_acknowledged_during_destroy_are_in_the_records) {
  const std::string data = unique("inflight"), mon = unique("monitoring");
  topic(data, 6);
  topic(mon, 1);
  rd_kafka_mock_broker_set_rtt(host->mock, -1, 200);
  const int rounds = 3;
  const int messages = 100050;
  int64_t late = 0;
  for (int round = 0; round < rounds; round++) {
    ack_counter acks;
    std::string id = unique("inflight-producer");
    rd_kafka_conf_t *conf = rd_kafka_conf_new();
    char errstr[512];
    rd_kafka_conf_set(conf, "bootstrap.servers", bootstrap.c_str(), nullptr, 0);
    ASSERT_EQ(rd_kafka_conf_set(conf, "plugin.library.paths", TELVANE_PLUGIN_PATH, errstr,
                                sizeof errstr),
              RD_KAFKA_CONF_OK)
        << errstr;
    for (const auto &[k, v] : props{{"client.id", id},
                                    {"tessarine.telvane.topic", mon},
                                    {"tessarine.telvane.publishms", "500"},
                                    {"max.in.flight", "1000"},
                                    {"batch.num.messages", "50"},
                                    {"linger.ms", "5"},
                                    {"queue.buffering.max.messages", "200000"}})
      ASSERT_EQ(rd_kafka_conf_set(conf, k.c_str(), v.c_str(), errstr, sizeof errstr),
                RD_KAFKA_CONF_OK)
          << k << ": " << errstr;
    rd_kafka_conf_interceptor_add_on_new(conf, "app", app_on_new, &acks);
    rd_kafka_t *rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, errstr, sizeof errstr);
    ASSERT_NE(rk, nullptr) << errstr;
    // Connected first (a warm-up message delivered), so that the messages
    // below are in flight when the client goes.
    ASSERT_EQ(rd_kafka_producev(rk, RD_KAFKA_V_TOPIC(data.c_str()), RD_KAFKA_V_PARTITION(0),
                                RD_KAFKA_V_VALUE(const_cast<char *>("w"), 1), RD_KAFKA_V_END),
              RD_KAFKA_RESP_ERR_NO_ERROR);
    for (int64_t until = mono_ms() + 10000; acks.acked == 0 && mono_ms() < until;)
      rd_kafka_poll(rk, 20);
    ASSERT_EQ(acks.acked, 1) << "the producer never reached the cluster";
    for (int i = 0; i < messages; i++) {
      rd_kafka_resp_err_t err = RD_KAFKA_RESP_ERR__QUEUE_FULL;
      for (int tries = 0; tries < 1000 && err == RD_KAFKA_RESP_ERR__QUEUE_FULL; tries++) {
        err = rd_kafka_producev(rk, RD_KAFKA_V_TOPIC(data.c_str()),
                                RD_KAFKA_V_PARTITION(i % 6), RD_KAFKA_V_VALUE(const_cast<char *>("v"), 1),
                                RD_KAFKA_V_END);
        if (err == RD_KAFKA_RESP_ERR__QUEUE_FULL)
          rd_kafka_poll(rk, 5);
      }
      ASSERT_EQ(err, RD_KAFKA_RESP_ERR_NO_ERROR);
    }
    sleep_ms(200);
    rd_kafka_destroy(rk);
    std::vector<mon_record> recs = without_retries(of_client(read(mon), id));
    printf("round %d: %lld acknowledged without error, %lld of them after on_destroy; %lld in "
           "the records\n",
           round, static_cast<long long>(acks.acked.load()),
           static_cast<long long>(acks.after_destroy.load()),
           static_cast<long long>(total_count(recs)));
    EXPECT_EQ(total_count(recs), acks.acked.load()) << "round " << round;
    check_sequences(recs, true);
    late += acks.after_destroy;
  }
  EXPECT_GT(late, 0) << "no message was acknowledged after on_destroy: the case went untested";
}

// rd_kafka_destroy_flags() with RD_KAFKA_DESTROY_F_IMMEDIATE (librdkafka's
// flag 0x4, which its public header does not name and hosts pass by value)
// joins none of the client's threads and never destroys its configuration.
// Each client's instance ends all the same once the client's last thread
// has: no monitoring producer or thread is left behind, and the final pass
// still counts every acknowledged message.
TEST_F(lifecycle, immediate_destroy_leaves_no_monitoring_producer_behind) {
  const int IMMEDIATE = 0x4;
  const std::string data = unique("immediate"), mon = unique("monitoring");
  topic(data, 2);
  topic(mon, 1);
  // Each client's counter lives as long as the test: its threads end after
  // rd_kafka_destroy_flags() has returned.
  std::deque<std::pair<std::string, ack_counter>> clients;
  auto cycle = [&] {
    auto &[id, acks] = clients.emplace_back(std::piecewise_construct,
                                            std::forward_as_tuple(unique("immediate-producer")),
                                            std::forward_as_tuple());
    rd_kafka_conf_t *conf = client_conf(cluster(bootstrap), {{"client.id", id},
                                                             {"tessarine.telvane.topic", mon},
                                                             {"tessarine.telvane.publishms", "100"}});
    rd_kafka_conf_interceptor_add_on_new(conf, "app", app_on_new_acks, &acks);
    char errstr[512];
    rd_kafka_t *rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, errstr, sizeof errstr);
    ASSERT_NE(rk, nullptr) << errstr;
    for (int i = 0; i < 20; i++)
      rd_kafka_producev(rk, RD_KAFKA_V_TOPIC(data.c_str()), RD_KAFKA_V_PARTITION(i % 2),
                        RD_KAFKA_V_VALUE(const_cast<char *>("v"), 1), RD_KAFKA_V_END);
    rd_kafka_flush(rk, 10000);
#ifdef __SANITIZE_ADDRESS__
    // librdkafka never frees a client destroyed this way, nor what hangs
    // from it: its configuration and, as its interceptors' opaques, the
    // plug-in's configuration record and the instance's record.
    __lsan_ignore_object(rk);
#endif
    rd_kafka_destroy_flags(rk, IMMEDIATE);
  };
  // A first client starts what librdkafka keeps process-wide.
  int threads = count_dir("/proc/self/task"), fds = count_dir("/proc/self/fd");
  cycle();
  auto [threads0, fds0] = settled(threads, fds);
  stderr_capture err;
  const int cycles = 40;
  for (int i = 0; i < cycles; i++)
    cycle();
  err.take();  // and its two descriptors
  auto [threads1, fds1] = settled(threads0, fds0);
  printf("%d clients destroyed without waiting: threads %d -> %d, descriptors %d -> %d\n", cycles,
         threads0, threads1, fds0, fds1);
  EXPECT_LE(threads1, threads0) << "threads left behind";
  EXPECT_LE(fds1, fds0) << "descriptors left open";
  std::vector<mon_record> recs = read(mon);
  for (const auto &[id, acks] : clients) {
    std::vector<mon_record> mine = without_retries(of_client(recs, id));
    EXPECT_EQ(acks.acked, 20) << id;
    EXPECT_EQ(total_count(mine), acks.acked) << id;
    check_sequences(mine, true);
  }
}

// librdkafka unloads the plug-in from a configuration whose
// plugin.library.paths is set again, and a duplicate whose filter leaves
// that property out never loads it, yet the interceptors registered on
// them stay. The plug-in stays mapped (nothing of it runs from unmapped
// memory), and such a configuration is not monitored, as the host asked;
// one that names the plug-in again is, with the settings it had.
TEST_F(lifecycle, configurations_that_no_longer_load_the_plugin_are_not_monitored) {
  const std::string data = unique("unloaded"), mon = unique("monitoring");
  topic(data, 2);
  topic(mon, 1);
  char errstr[512];
  auto conf_for = [&](const std::string &id) {
    return client_conf(cluster(bootstrap), {{"client.id", id},
                                            {"tessarine.telvane.topic", mon},
                                            {"tessarine.telvane.publishms", "100"}});
  };
  auto set = [&](rd_kafka_conf_t *conf, const char *k, const char *v) {
    errstr[0] = '\0';
    return rd_kafka_conf_set(conf, k, v, errstr, sizeof errstr);
  };
  // Produces 10 messages and gives the client's passes a few intervals.
  auto produce = [&](rd_kafka_t *rk) {
    for (int i = 0; i < 10; i++)
      rd_kafka_producev(rk, RD_KAFKA_V_TOPIC(data.c_str()), RD_KAFKA_V_PARTITION(i % 2),
                        RD_KAFKA_V_VALUE(const_cast<char *>("v"), 1), RD_KAFKA_V_END);
    EXPECT_EQ(rd_kafka_flush(rk, 10000), RD_KAFKA_RESP_ERR_NO_ERROR);
    rd_kafka_poll(rk, 300);
  };
  auto run = [&](rd_kafka_conf_t *conf) {
    rd_kafka_t *rk = new_producer(conf, nullptr);
    ASSERT_NE(rk, nullptr);
    produce(rk);
    rd_kafka_destroy(rk);
  };
  const std::string emptied = unique("emptied"), reloaded = unique("reloaded"),
                    original = unique("original"), filtered = unique("filtered"),
                    by_prefix = unique("by-prefix");

  // Set, then emptied: the next property once jumped into unmapped code.
  rd_kafka_conf_t *conf = conf_for(emptied);
  ASSERT_EQ(set(conf, "plugin.library.paths", ""), RD_KAFKA_CONF_OK) << errstr;
  EXPECT_EQ(set(conf, "linger.ms", "5"), RD_KAFKA_CONF_OK) << errstr;
  EXPECT_EQ(set(conf, "tessarine.telvane.publishms", "200"), RD_KAFKA_CONF_UNKNOWN)
      << "answered as without the plug-in";
  run(conf);

  // Emptied, then named again.
  conf = conf_for(reloaded);
  ASSERT_EQ(set(conf, "plugin.library.paths", ""), RD_KAFKA_CONF_OK) << errstr;
  ASSERT_EQ(set(conf, "plugin.library.paths", TELVANE_PLUGIN_PATH), RD_KAFKA_CONF_OK) << errstr;
  EXPECT_EQ(set(conf, "tessarine.telvane.publishms", "0"), RD_KAFKA_CONF_INVALID) << errstr;
  run(conf);

  // Duplicates whose filter leaves the plug-in out, by name and by a
  // prefix of it; the original's client goes first, the duplicates' run on
  // their own threads after it.
  conf = conf_for(original);
  std::vector<std::pair<std::string, rd_kafka_conf_t *>> dups;
  for (const auto &[id, filter] : {std::pair{filtered, "plugin.library.paths"},
                                   std::pair{by_prefix, "plugin."}}) {
    const char *f[] = {filter};
    rd_kafka_conf_t *dup = rd_kafka_conf_dup_filter(conf, 1, f);
    EXPECT_EQ(set(dup, "tessarine.telvane.publishms", "0"), RD_KAFKA_CONF_UNKNOWN) << filter;
    ASSERT_EQ(set(dup, "client.id", id.c_str()), RD_KAFKA_CONF_OK);
    dups.push_back({id, dup});
  }
  rd_kafka_t *orig = new_producer(conf, nullptr);
  ASSERT_NE(orig, nullptr);
  std::vector<rd_kafka_t *> dup_clients;
  for (auto &[id, dup] : dups) {
    dup_clients.push_back(new_producer(dup, nullptr));
    ASSERT_NE(dup_clients.back(), nullptr) << id;
  }
  produce(orig);
  rd_kafka_destroy(orig);
  for (rd_kafka_t *rk : dup_clients) {
    produce(rk);
    rd_kafka_destroy(rk);
  }

  std::vector<mon_record> recs = read(mon);
  for (const std::string &id : {emptied, filtered, by_prefix})
    EXPECT_TRUE(of_client(recs, id).empty()) << id << " was monitored";
  for (const std::string &id : {reloaded, original}) {
    std::vector<mon_record> mine = without_retries(of_client(recs, id));
    EXPECT_EQ(total_count(mine), 10) << id;
    for (const auto &r : mine)
      EXPECT_EQ(r.m.publish_interval_ms(), 100) << id << ": the settings it had";
  }
}

namespace {

// A producer of the test's own with the plug-in and these properties.
rd_kafka_t *plugin_producer(const std::string &bootstrap, const props &pp, produce_state *st) {
  cluster named(bootstrap);
  return new_producer(client_conf(named, pp), st);
}

// A loopback port that takes connections and never answers.
struct silent_listener {
  int fd = -1;
  int port = 0;
  silent_listener() {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 64) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0)
      return;
    port = ntohs(a.sin_port);
  }
  ~silent_listener() {
    if (fd >= 0)
      close(fd);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port); }
};

}  // namespace

// A pass that waits for room in a full monitoring queue (its cluster
// unreachable) ends its wait at the stop request: the destruction takes the
// stop pass's second, not the rest of the interval.
TEST_F(lifecycle, destroy_ends_a_pass_waiting_for_queue_room) {
  const std::string data = unique("room");
  topic(data, 30);
  produce_state st;
  std::string id = unique("room-producer");
  rd_kafka_t *rk = plugin_producer(bootstrap,
                                   {{"client.id", id},
                                    {"tessarine.telvane.publishms", "6000"},
                                    {"tessarine.telvane.bootstrap.servers", "127.0.0.1:1"},
                                    {"tessarine.telvane.queue.buffering.max.messages", "10"}},
                                   &st);
  ASSERT_NE(rk, nullptr);
  int64_t made = mono_ms();
  std::vector<message_spec> msgs;
  for (int p = 0; p < 30; p++)
    msgs.push_back({p, 0, 10, 0});
  EXPECT_EQ(produce_all(rk, st, data, msgs).total, 30);
  // The first pass has 30 records for a queue of 10: it waits for room
  // until 6 s after its start.
  while (mono_ms() < made + 6500)
    rd_kafka_poll(rk, 50);
  stderr_capture err;
  int64_t t0 = mono_ms();
  rd_kafka_destroy(rk);
  int64_t took = mono_ms() - t0;
  std::string text = err.take();
  printf("destroy during a pass waiting for room: %lld ms\n", static_cast<long long>(took));
  EXPECT_LT(took, 4000) << "the pass waited out its interval";
  EXPECT_NE(text.find("monitoring record(s) not delivered"), std::string::npos) << text;
}

// A client whose cluster never answers: its first passes wait for the
// cluster id, and destroying it ends that wait at once, however early.
TEST_F(lifecycle, destroy_ends_a_pass_waiting_for_the_cluster_id) {
  silent_listener silent;
  ASSERT_GT(silent.port, 0);
  int64_t worst = 0;
  for (int round = 0; round < 8; round++) {
    rd_kafka_t *rk = plugin_producer(silent.address(),
                                     {{"client.id", unique("silent")},
                                      {"tessarine.telvane.publishms", "50"},
                                      {"tessarine.telvane.bootstrap.servers", "127.0.0.1:1"}},
                                     nullptr);
    ASSERT_NE(rk, nullptr);
    sleep_ms(60 + 40 * round);
    stderr_capture err;
    int64_t t0 = mono_ms();
    rd_kafka_destroy(rk);
    worst = std::max(worst, mono_ms() - t0);
  }
  printf("destroy while the cluster id is awaited: worst %lld ms\n", static_cast<long long>(worst));
  EXPECT_LT(worst, 2000) << "a pass's wait for the cluster id held the destruction";
}

// Records sent but not yet answered when the client goes may well arrive:
// the line written at the destruction does not count them as lost.
TEST_F(lifecycle, records_in_flight_at_destroy_are_not_reported_lost) {
  const std::string data = unique("flight"), mon = unique("monitoring");
  topic(data, 5);
  mock_host slow(1);
  ASSERT_NE(slow.mock, nullptr);
  ASSERT_EQ(rd_kafka_mock_topic_create(slow.mock, mon.c_str(), 1, 1), RD_KAFKA_RESP_ERR_NO_ERROR);
  std::string id = unique("flight-producer");
  produce_state st;
  rd_kafka_t *rk = plugin_producer(bootstrap,
                                   {{"client.id", id},
                                    {"tessarine.telvane.topic", mon},
                                    {"tessarine.telvane.publishms", "300"},
                                    {"tessarine.telvane.bootstrap.servers", slow.bootstrap()}},
                                   &st);
  ASSERT_NE(rk, nullptr);
  std::vector<message_spec> msgs;
  for (int p = 0; p < 5; p++)
    msgs.push_back({p, 0, 10, 0});
  produce_all(rk, st, data, msgs);
  // The monitoring producer is connected once the first records are in.
  cluster slow_view(slow.bootstrap());
  for (int64_t until = mono_ms() + 15000;
       total_count(of_client(read_monitoring(slow_view, mon), id)) < 5 && mono_ms() < until;)
    rd_kafka_poll(rk, 100);
  rd_kafka_mock_broker_set_rtt(slow.mock, -1, 3000);
  produce_all(rk, st, data, msgs);
  stderr_capture err;
  rd_kafka_destroy(rk);
  std::string text = err.take();
  rd_kafka_mock_broker_set_rtt(slow.mock, -1, 0);
  EXPECT_EQ(text.find("not delivered"), std::string::npos) << text;
  EXPECT_NE(text.find("not yet confirmed"), std::string::npos) << text;
  std::vector<mon_record> recs = without_retries(of_client(read_monitoring(slow_view, mon), id));
  EXPECT_EQ(total_count(recs), st.d.total) << "the records in flight arrived";
}

namespace {

// A client made without bootstrap.servers, given its brokers afterwards, as
// hosts such as logging daemons do.
rd_kafka_t *brokers_by_api(rd_kafka_type_t type, const std::string &bootstrap, const props &pp,
                           produce_state *st) {
  cluster unnamed("");
  rd_kafka_conf_t *conf = client_conf(unnamed, pp);
  rd_kafka_t *rk = nullptr;
  if (type == RD_KAFKA_PRODUCER) {
    rk = new_producer(conf, st);
  } else {
    char errstr[512];
    rk = rd_kafka_new(type, conf, errstr, sizeof errstr);
    EXPECT_NE(rk, nullptr) << errstr;
  }
  if (rk && !bootstrap.empty()) {
    EXPECT_GT(rd_kafka_brokers_add(rk, bootstrap.c_str()), 0);
  }
  return rk;
}

}  // namespace

TEST_F(lifecycle, hosts_that_add_brokers_by_api_get_their_records) {
  const std::string data = unique("added"), mon = unique("monitoring"), group = unique("grp");
  topic(data, 3);
  topic(mon, 1);
  const std::string pid = unique("added-producer"), cid = unique("added-consumer");
  stderr_capture err;
  produce_state st;
  rd_kafka_t *p = brokers_by_api(
      RD_KAFKA_PRODUCER, bootstrap,
      {{"client.id", pid}, {"tessarine.telvane.topic", mon}, {"tessarine.telvane.publishms", "200"}},
      &st);
  ASSERT_NE(p, nullptr);
  std::vector<message_spec> msgs;
  for (int i = 0; i < 300; i++)
    msgs.push_back({i % 3, 0, 10, 0});
  EXPECT_EQ(produce_all(p, st, data, msgs).total, 300);

  rd_kafka_t *c = brokers_by_api(RD_KAFKA_CONSUMER, bootstrap,
                                 {{"client.id", cid},
                                  {"group.id", group},
                                  {"auto.offset.reset", "earliest"},
                                  {"tessarine.telvane.topic", mon},
                                  {"tessarine.telvane.publishms", "200"}},
                                 nullptr);
  ASSERT_NE(c, nullptr);
  rd_kafka_poll_set_consumer(c);
  rd_kafka_topic_partition_list_t *sub = rd_kafka_topic_partition_list_new(1);
  rd_kafka_topic_partition_list_add(sub, data.c_str(), RD_KAFKA_PARTITION_UA);
  ASSERT_EQ(rd_kafka_subscribe(c, sub), RD_KAFKA_RESP_ERR_NO_ERROR);
  rd_kafka_topic_partition_list_destroy(sub);
  EXPECT_EQ(consume_messages(c, 300), 300u);
  rd_kafka_consumer_close(c);
  rd_kafka_destroy(c);
  rd_kafka_destroy(p);
  std::string text = err.take();

  std::vector<mon_record> all = read(mon);
  EXPECT_EQ(total_count(without_retries(of_client(all, pid))), 300) << text;
  EXPECT_EQ(total_count(without_retries(of_client(all, cid))), 300) << text;
  for (const std::string &id : {pid, cid})
    EXPECT_NE(text.find("QVIC: " + id +
                        ": The client names no bootstrap.servers: monitoring records go to the "
                        "brokers it reaches"),
              std::string::npos)
        << text;
}

// A host that never gives the client a broker: the plug-in says at once why
// no record can leave.
TEST_F(lifecycle, a_client_without_brokers_is_told_why_no_record_leaves) {
  std::string id = unique("nobrokers");
  stderr_capture err;
  rd_kafka_t *rk = brokers_by_api(
      RD_KAFKA_PRODUCER, "", {{"client.id", id}, {"tessarine.telvane.publishms", "100"}}, nullptr);
  ASSERT_NE(rk, nullptr);
  std::string want = "QVIC: " + id + ": No monitoring record can be delivered yet: the client "
                                     "names no bootstrap.servers";
  // The first pass, at 100 ms, asks the client for its brokers for at most
  // a second.
  for (int i = 0; i < 25; i++)
    rd_kafka_poll(rk, 100);
  rd_kafka_destroy(rk);
  std::string text = err.take();
  EXPECT_NE(text.find(want), std::string::npos) << text;
}
