#include "interceptor/ic_config.h"
#include "support/linked_api.h"
#include "interceptor/qvic.h"
#include "metrics/recording.h"
#include "platform/platform.h"
#include "support/hand_qvic.h"
#include "support/mock_host.h"
#include "support/stderr_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

// Returns a configuration that the caller must hand to rd_kafka_new, which takes it over on
// success. The check on conf_init0 is an EXPECT because an ASSERT cannot be used in a function
// that returns a value.
rd_kafka_conf_t *monitored_conf(const char *client_id) {
  rd_kafka_conf_t *conf = rd_kafka_conf_new();
  rd_kafka_conf_set(conf, "client.id", client_id, nullptr, 0);
  rd_kafka_conf_set(conf, "log_level", "0", nullptr, 0);
  EXPECT_NE(conf_init0(conf, linked_api()), nullptr);
  // This property is not one of librdkafka's own, so it is set only after conf_init0 has attached
  // the interceptor. The test below needs the debug output to tell a complete instance from a
  // failed one.
  rd_kafka_conf_set(conf, "tessarine.telvane.icdebug", "true", nullptr, 0);
  return conf;
}

}  // namespace

TEST(qvic_new, each_failed_allocation_leaves_an_unmonitored_client) {
  // Allocations of a producer's instance: the record, its client id as
  // configured and as recorded, the map's slots, the thread's start record.
  // Each failure in turn must leave a client that works, nothing registered
  // that reaches released memory, and nothing leaked; past the last one the
  // instance is complete.
  const char *want[] = {"Failed to allocate interceptor", "Failed to allocate interceptor",
                        "Failed to allocate interceptor", "Failed to allocate interceptor",
                        "Failed to create thread",        "Background thread with interval"};
  // want is indexed by the number of allocations allowed to succeed: with skip 0 the record itself
  // fails, with skip 4 the thread's start record does, and with skip 5 the instance needs no
  // further allocation.
  const int steps = sizeof want / sizeof want[0];
  for (int skip = 0; skip < steps; skip++) {
    rd_kafka_conf_t *conf = monitored_conf("alloc");
    stderr_capture err;
    // Armed only around rd_kafka_new, so that building the configuration and using the client
    // afterwards do not use up the count.
    ic_alloc_fail_after(skip);
    char errstr[512];
    rd_kafka_t *rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, errstr, sizeof errstr);
    ic_alloc_fail_reset();
    ASSERT_NE(rk, nullptr) << errstr;
    // A callback left registered by a half-built instance would run during these sends, the poll
    // or the destroy.
    for (int i = 0; i < 10; i++)
      rd_kafka_producev(rk, RD_KAFKA_V_TOPIC("t"), RD_KAFKA_V_VALUE((void *)"x", 1),
                        RD_KAFKA_V_END);
    rd_kafka_poll(rk, 10);
    rd_kafka_destroy(rk);
    std::string text = err.take();
    EXPECT_NE(text.find(want[skip]), std::string::npos) << skip << "\n" << text;
    // Only the last round, skip 5, built a whole instance, so only there may its destruction be
    // logged. The text is taken after rd_kafka_destroy for this reason.
    EXPECT_EQ(text.find("Destroying interceptor\n") != std::string::npos, skip == steps - 1)
        << text;
  }
}

TEST(qvic_new, consumer_reads_group_and_client_ids) {
  struct {
    const char *group;  // nullptr: not set
    bool has_group;
  } cases[] = {{"orders-group", true}, {nullptr, false}};
  for (const auto &c : cases) {
    rd_kafka_conf_t *conf = rd_kafka_conf_new();
    rd_kafka_conf_set(conf, "log_level", "0", nullptr, 0);
    if (c.group)
      rd_kafka_conf_set(conf, "group.id", c.group, nullptr, 0);
    ic_config *ic = conf_init0(conf, linked_api());
    ASSERT_NE(ic, nullptr);
    char errstr[512];
    rd_kafka_t *rk = rd_kafka_new(RD_KAFKA_CONSUMER, conf, errstr, sizeof errstr);
    ASSERT_NE(rk, nullptr) << errstr;
    // The client is still open, yet its instance is already reachable through this list, which the
    // other tests rely on too.
    qvic *qi = ic->closed_instances;
    ASSERT_NE(qi, nullptr);
    EXPECT_EQ(qi->client_type, 0);
    EXPECT_STREQ(qi->client_id, "rdkafka") << "librdkafka's default client.id";
    EXPECT_STREQ(ic->client_id, "tessarine.telvane.rdkafka") << "derived and kept";
    // A group that was not set stays null instead of becoming an empty string, so the two cases
    // remain distinguishable.
    EXPECT_EQ(qi->group_id != nullptr, c.has_group);
    if (c.group) {
      EXPECT_STREQ(qi->group_id, c.group);
    }
    rd_kafka_destroy(rk);
  }
}

TEST(qvic_new, monitoring_client_id) {
  std::string long_id(500, 'p');
  // The prefix has 18 characters, so the 500-character id would give 518; the expected name is cut
  // to 511, which keeps 493 of the p's. A configured name is used as it is, without the prefix.
  struct {
    std::string client_id, configured, want;
  } cases[] = {
      {"app", "", "tessarine.telvane.app"},
      {"app", "mon-1", "mon-1"},
      {long_id, "", (std::string("tessarine.telvane.") + long_id).substr(0, 511)},
  };
  for (const auto &c : cases) {
    rd_kafka_conf_t *conf = rd_kafka_conf_new();
    rd_kafka_conf_set(conf, "client.id", c.client_id.c_str(), nullptr, 0);
    ic_config *ic = conf_init0(conf, linked_api());
    if (!c.configured.empty())
      rd_kafka_conf_set(conf, "tessarine.telvane.client.id", c.configured.c_str(), nullptr, 0);
    char errstr[512];
    rd_kafka_t *rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, errstr, sizeof errstr);
    ASSERT_NE(rk, nullptr);
    qvic *qi = ic->closed_instances;
    ASSERT_NE(qi, nullptr);
    EXPECT_EQ(ic->client_id, c.want);
    char got[1024];
    // On input this is the room in got, on return the length of the value. 1024 leaves space for
    // the longest name, so a cut can only come from the interceptor.
    size_t size = sizeof got;
    ASSERT_EQ(rd_kafka_conf_get(rd_kafka_conf(qi->mon_rk), "client.id", got, &size),
              RD_KAFKA_CONF_OK);
    EXPECT_EQ(got, c.want) << "the monitoring producer is called by it";
    rd_kafka_destroy(rk);
  }
}

TEST(qvic_new, configuration_already_taken) {
  rd_kafka_conf_t *conf = rd_kafka_conf_new();
  ic_config *ic = conf_init0(conf, linked_api());
  // Emptying mon_conf puts the ic_config in the state an earlier client leaves behind. The pointer
  // is kept because the test now owns that configuration and must destroy it itself.
  rd_kafka_conf_t *taken = ic->mon_conf;
  ic->mon_conf = nullptr;
  stderr_capture err;
  // No client is given and the expected line has an empty client id: the refusal depends on
  // mon_conf alone.
  EXPECT_EQ(qvic_new(nullptr, ic), nullptr);
  EXPECT_NE(err.take().find("QVIC: : Monitoring configuration already used by an earlier client"),
            std::string::npos);
  rd_kafka_conf_destroy(taken);
  rd_kafka_conf_destroy(conf);
}

TEST(publish_record_failed, first_failure_at_once_then_at_most_hourly_with_counts) {
  qvic *qi = hand_qvic_new(1, 15000);
  const int64_t T = 1700000000000;
  // The failure at T is reported by itself and left out of the later summary. That summary counts
  // the three silent failures and the one that triggers it: authorization at T + 1000 and T +
  // 3600000, timeouts at T + 2000 and T + 3599999, hence 4 as 2 and 2. The hour is over at exactly
  // 3600000 ms, not one millisecond earlier, and the failure at T + 3600001 waits for the next
  // report.
  struct {
    int64_t at;
    rd_kafka_resp_err_t err;
    const char *line;  // part of the line written, or null for none
  } steps[] = {
      {T, RD_KAFKA_RESP_ERR_TOPIC_AUTHORIZATION_FAILED,
       "Monitoring record not delivered to topic \"_tessarine-monitoring\": Broker: Topic "
       "authorization failed (further failures are reported at most once an hour)"},
      {T + 1000, RD_KAFKA_RESP_ERR_TOPIC_AUTHORIZATION_FAILED, nullptr},
      {T + 2000, RD_KAFKA_RESP_ERR__MSG_TIMED_OUT, nullptr},
      {T + 3599999, RD_KAFKA_RESP_ERR__MSG_TIMED_OUT, nullptr},
      {T + 3600000, RD_KAFKA_RESP_ERR_TOPIC_AUTHORIZATION_FAILED,
       "4 monitoring record(s) not delivered to topic \"_tessarine-monitoring\" in the last hour: "
       "Broker: Topic authorization failed (2), Local: Message timed out (2)"},
      {T + 3600001, RD_KAFKA_RESP_ERR__QUEUE_FULL, nullptr},
  };
  for (const auto &s : steps) {
    // A new capture for each step ties a line to the failure that caused it.
    stderr_capture err;
    publish_record_failed(qi, s.err, s.at);
    std::string text = err.take();
    if (s.line)
      EXPECT_NE(text.find(s.line), std::string::npos) << s.at - T << "\n" << text;
    else
      EXPECT_EQ(text, "") << s.at - T;
  }
  {
    stderr_capture err;
    // Comes 2 ms after the last summary and still writes, so this final report is not held to the
    // hourly limit. It covers just the queue-full failure left over.
    publish_report_failed(qi, T + 3600002, "by the time the client was destroyed");
    EXPECT_NE(err.take().find("1 monitoring record(s) not delivered to topic "
                              "\"_tessarine-monitoring\" by the time the client was destroyed: "
                              "Local: Queue full (1)"),
              std::string::npos);
  }
  {
    stderr_capture err;
    publish_report_failed(qi, T + 3600003, "by the time the client was destroyed");
    EXPECT_EQ(err.take(), "") << "nothing left to report";
  }
  // Reports clear the pending counts but not this total, which still includes all six failures.
  EXPECT_EQ(qi->failed.total, 6);
  hand_qvic_free(qi);
}

// Messages recorded on the client's threads while the client is being
// destroyed: the instance ends only once the last of those threads has
// ended, so every one finds what it reads (the AddressSanitizer tree
// reports a read of freed memory otherwise), and it ends once, though
// on_destroy comes twice.
TEST(qvic_destroy, the_clients_last_thread_ends_the_instance) {
  // A cluster for the final pass's records, so that its flush ends at once.
  mock_host host(1);
  ASSERT_NE(host.mock, nullptr);
  rd_kafka_mock_topic_create(host.mock, "_tessarine-monitoring", 1, 1);
  for (int round = 0; round < 20; round++) {
    rd_kafka_conf_t *conf = rd_kafka_conf_new();
    rd_kafka_conf_set(conf, "bootstrap.servers", host.bootstrap(), nullptr, 0);
    rd_kafka_conf_set(conf, "client.id", "closing", nullptr, 0);
    rd_kafka_conf_set(conf, "log_level", "0", nullptr, 0);
    ic_config *ic = conf_init0(conf, linked_api());
    ASSERT_NE(ic, nullptr);
    rd_kafka_conf_set(conf, "tessarine.telvane.icdebug", "true", nullptr, 0);
    char errstr[512];
    rd_kafka_t *rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, errstr, sizeof errstr);
    ASSERT_NE(rk, nullptr) << errstr;
    qvic *qi = ic->closed_instances;
    ASSERT_NE(qi, nullptr);
    stderr_capture err;
    std::atomic<bool> go{true};
    std::atomic<int> started{0};
    std::vector<std::thread> recorders;
    // Stand-ins for the client's broker threads, counted as librdkafka
    // counts them; with and without a timestamp.
    for (int t = 0; t < 4; t++)
      recorders.emplace_back([&, t] {
        on_thread_start(rk, RD_KAFKA_THREAD_BROKER, "test", qi);
        started++;
        for (int i = 0; i < 2000 && go; i++) {
          int64_t now = ic_wallclock_ms();
          message_facts m{"t", t, 5, t % 2 ? now : 0,
                          t % 2 ? RD_KAFKA_TIMESTAMP_CREATE_TIME : RD_KAFKA_TIMESTAMP_NOT_AVAILABLE,
                          1000, i};
          qvic_record_facts(qi, m, now + 3600001LL * i);
        }
        on_thread_exit(rk, RD_KAFKA_THREAD_BROKER, "test", qi);
      });
    for (int i = 0; i < 2000 && started < 4; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The client goes; its threads still run.
    on_destroy(rk, qi);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(std::atomic_ref<int32_t>(qi->end_claimed).load(), 0) << "ended under its threads";
    go = false;
    for (auto &t : recorders)
      t.join();
    // librdkafka's own threads end in rd_kafka_destroy: the last one ends
    // the instance, the configuration's end releases its record.
    rd_kafka_destroy(rk);
    std::string text = err.take();
    size_t ends = 0;
    for (size_t at = 0; (at = text.find("QVIC: closing: Destroying interceptor\n", at)) !=
                        std::string::npos;
         at++)
      ends++;
    EXPECT_EQ(ends, 1u) << text;
    EXPECT_NE(text.find("QVIC: closing: Ignoring message on topic \"t\" ["), std::string::npos);
    EXPECT_NE(text.find("QVIC: closing: Producing record ("), std::string::npos)
        << "the final pass has the messages";
  }
}
