// End-to-end test support: a Kafka cluster (librdkafka's mock cluster in
// this process, or the real one named by TELVANE_TEST_BOOTSTRAP), client
// applications that load the plug-in through plugin.library.paths exactly
// as users do, and a plain reader of the monitoring topic that decodes with
// the reference protobuf library.
#pragma once

#include "cpp/monitoring.pb.h"
#include "support/mock_host.h"
#include "support/wire.h"

#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace it {

// Entries of a directory, such as /proc/self/task (threads) or
// /proc/self/fd; -1 when it cannot be read.
inline int count_dir(const char *path) {
  int n = 0;
  DIR *d = opendir(path);
  if (!d)
    return -1;
  while (dirent *e = readdir(d))
    n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

inline int64_t mono_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

inline void sleep_ms(int ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

inline std::string unique(const std::string &base) {
  static std::mt19937_64 rng{std::random_device{}()};
  char buf[24];
  snprintf(buf, sizeof buf, "%08llx", static_cast<unsigned long long>(rng() & 0xffffffffu));
  return base + "-" + buf;
}

using props = std::vector<std::pair<std::string, std::string>>;

class cluster {
 public:
  cluster() {
    const char *env = getenv("TELVANE_TEST_BOOTSTRAP");
    if (env && *env) {
      bootstrap_ = env;
      return;
    }
    host_ = std::make_unique<mock_host>(1);
    bootstrap_ = host_->bootstrap();
  }
  // Brokers the test made itself (a mock cluster of several brokers).
  explicit cluster(std::string bootstrap) : bootstrap_(std::move(bootstrap)) {}
  cluster(const cluster &) = delete;
  cluster &operator=(const cluster &) = delete;

  const std::string &bootstrap() const { return bootstrap_; }
  rd_kafka_mock_cluster_t *mock() const { return host_ ? host_->mock : nullptr; }
  bool is_mock() const { return host_ != nullptr; }

  void create_topic(const std::string &name, int partitions) {
    if (host_) {
      ASSERT_EQ(rd_kafka_mock_topic_create(host_->mock, name.c_str(), partitions, 1),
                RD_KAFKA_RESP_ERR_NO_ERROR);
      return;
    }
    char errstr[512];
    rd_kafka_conf_t *conf = rd_kafka_conf_new();
    rd_kafka_conf_set(conf, "bootstrap.servers", bootstrap_.c_str(), nullptr, 0);
    rd_kafka_t *rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, errstr, sizeof errstr);
    ASSERT_NE(rk, nullptr) << errstr;
    rd_kafka_NewTopic_t *nt =
        rd_kafka_NewTopic_new(name.c_str(), partitions, 1, errstr, sizeof errstr);
    rd_kafka_queue_t *q = rd_kafka_queue_new(rk);
    rd_kafka_CreateTopics(rk, &nt, 1, nullptr, q);
    rd_kafka_event_t *ev = rd_kafka_queue_poll(q, 20000);
    ASSERT_NE(ev, nullptr) << "CreateTopics timed out";
    EXPECT_EQ(rd_kafka_event_error(ev), RD_KAFKA_RESP_ERR_NO_ERROR);
    rd_kafka_event_destroy(ev);
    rd_kafka_queue_destroy(q);
    rd_kafka_NewTopic_destroy(nt);
    rd_kafka_destroy(rk);
  }

 private:
  std::string bootstrap_;
  std::unique_ptr<mock_host> host_;  // none with a real cluster
};

// A test with a cluster and a data and a monitoring topic of its own, so
// that tests never see each other's records, on the mock or a real cluster.
class cluster_test : public ::testing::Test {
 protected:
  cluster c;
  std::string data = unique("data");
  std::string mon = unique("monitoring");
  void make_topics(int data_partitions) {
    c.create_topic(data, data_partitions);
    c.create_topic(mon, 1);
  }
  // The plug-in's properties for a client of this test.
  props plugin_props(const std::string &client_id, int publish_ms = 200) const {
    return {{"client.id", client_id},
            {"tessarine.telvane.topic", mon},
            {"tessarine.telvane.publishms", std::to_string(publish_ms)}};
  }
};

// A client configuration for the cluster, with the plug-in loaded first
// when asked, then the given properties in order.
inline rd_kafka_conf_t *client_conf(const cluster &c, const props &extra, bool plugin = true) {
  rd_kafka_conf_t *conf = rd_kafka_conf_new();
  char errstr[512];
  // A cluster named by no address: the host gives the client its brokers
  // later, with rd_kafka_brokers_add().
  if (!c.bootstrap().empty())
    rd_kafka_conf_set(conf, "bootstrap.servers", c.bootstrap().c_str(), nullptr, 0);
  if (plugin) {
    EXPECT_EQ(rd_kafka_conf_set(conf, "plugin.library.paths", TELVANE_PLUGIN_PATH, errstr,
                                sizeof errstr),
              RD_KAFKA_CONF_OK)
        << errstr;
  }
  for (const auto &[k, v] : extra) {
    EXPECT_EQ(rd_kafka_conf_set(conf, k.c_str(), v.c_str(), errstr, sizeof errstr),
              RD_KAFKA_CONF_OK)
        << k << ": " << errstr;
  }
  return conf;
}

// A consumer with the plug-in and these properties, subscribed to topic,
// its messages served by rd_kafka_consumer_poll.
inline rd_kafka_t *subscribed_consumer(const cluster &c, const props &pp, const std::string &topic) {
  char errstr[512];
  rd_kafka_t *rk = rd_kafka_new(RD_KAFKA_CONSUMER, client_conf(c, pp), errstr, sizeof errstr);
  EXPECT_NE(rk, nullptr) << errstr;
  if (!rk)
    return nullptr;
  rd_kafka_poll_set_consumer(rk);
  rd_kafka_topic_partition_list_t *sub = rd_kafka_topic_partition_list_new(1);
  rd_kafka_topic_partition_list_add(sub, topic.c_str(), RD_KAFKA_PARTITION_UA);
  EXPECT_EQ(rd_kafka_subscribe(rk, sub), RD_KAFKA_RESP_ERR_NO_ERROR);
  rd_kafka_topic_partition_list_destroy(sub);
  return rk;
}

// A consumer with the plug-in and these properties, assigned partitions 0
// to partitions - 1 of topic from their start (no group has to form, which
// takes 3 s on the mock cluster).
inline rd_kafka_t *assigned_consumer(const cluster &c, const props &pp, const std::string &topic,
                                     int partitions) {
  char errstr[512];
  rd_kafka_t *rk = rd_kafka_new(RD_KAFKA_CONSUMER, client_conf(c, pp), errstr, sizeof errstr);
  EXPECT_NE(rk, nullptr) << errstr;
  if (!rk)
    return nullptr;
  rd_kafka_poll_set_consumer(rk);
  rd_kafka_topic_partition_list_t *parts = rd_kafka_topic_partition_list_new(partitions);
  for (int p = 0; p < partitions; p++)
    rd_kafka_topic_partition_list_add(parts, topic.c_str(), p)->offset = RD_KAFKA_OFFSET_BEGINNING;
  EXPECT_EQ(rd_kafka_assign(rk, parts), RD_KAFKA_RESP_ERR_NO_ERROR);
  rd_kafka_topic_partition_list_destroy(parts);
  return rk;
}

// Polls until n messages were consumed or 30 s passed; how many were.
inline size_t consume_messages(rd_kafka_t *rk, size_t n) {
  size_t got = 0;
  for (int64_t deadline = mono_ms() + 30000; got < n && mono_ms() < deadline;) {
    rd_kafka_message_t *m = rd_kafka_consumer_poll(rk, 100);
    if (m && !m->err)
      got++;
    if (m)
      rd_kafka_message_destroy(m);
  }
  return got;
}

// What a producer application saw in its delivery reports.
struct delivered {
  std::map<int32_t, int64_t> count, bytes;
  std::map<int32_t, std::vector<int64_t>> timestamps;  // as the reports give them
  std::map<int32_t, std::vector<int64_t>> offsets;     // beside the timestamps
  int64_t total = 0;
};

struct produce_state {
  delivered d;
  std::atomic<int64_t> reports{0};
};

inline void dr_collect(rd_kafka_t *, const rd_kafka_message_t *m, void *opaque) {
  auto *st = static_cast<produce_state *>(opaque);
  st->reports++;
  if (m->err)
    return;
  st->d.count[m->partition]++;
  st->d.bytes[m->partition] += static_cast<int64_t>(m->len + m->key_len);
  st->d.timestamps[m->partition].push_back(rd_kafka_message_timestamp(m, nullptr));
  st->d.offsets[m->partition].push_back(m->offset);
  st->d.total++;
}

struct message_spec {
  int32_t partition;
  size_t key_len, value_len;
  int64_t timestamp;  // 0: now
};

// Produces the messages and waits (bounded) for every delivery report; the
// figures returned add up over all calls with the same state.
// Reports are served by rd_kafka_poll on this thread, so the collected
// figures need no lock.
inline delivered produce_all(rd_kafka_t *rk, produce_state &st, const std::string &topic,
                             const std::vector<message_spec> &msgs) {
  std::string payload(4096, 'v'), key(256, 'k');
  const int64_t want = st.reports + static_cast<int64_t>(msgs.size());
  for (const auto &m : msgs) {
    rd_kafka_resp_err_t err = RD_KAFKA_RESP_ERR__QUEUE_FULL;
    for (int tries = 0; tries < 1000 && err == RD_KAFKA_RESP_ERR__QUEUE_FULL; tries++) {
      err = rd_kafka_producev(
          rk, RD_KAFKA_V_TOPIC(topic.c_str()), RD_KAFKA_V_PARTITION(m.partition),
          RD_KAFKA_V_VALUE(m.value_len ? payload.data() : nullptr, m.value_len),
          RD_KAFKA_V_KEY(m.key_len ? key.data() : nullptr, m.key_len),
          RD_KAFKA_V_TIMESTAMP(m.timestamp), RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY),
          RD_KAFKA_V_END);
      if (err == RD_KAFKA_RESP_ERR__QUEUE_FULL)
        rd_kafka_poll(rk, 10);
    }
    EXPECT_EQ(err, RD_KAFKA_RESP_ERR_NO_ERROR);
  }
  int64_t deadline = mono_ms() + 30000;
  while (st.reports < want && mono_ms() < deadline)
    rd_kafka_poll(rk, 50);
  EXPECT_EQ(st.reports, want) << "delivery reports missing";
  return st.d;
}

inline rd_kafka_t *new_producer(rd_kafka_conf_t *conf, produce_state *st) {
  if (st) {
    rd_kafka_conf_set_dr_msg_cb(conf, dr_collect);
    rd_kafka_conf_set_opaque(conf, st);
  }
  char errstr[512];
  rd_kafka_t *rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, errstr, sizeof errstr);
  EXPECT_NE(rk, nullptr) << errstr;
  return rk;
}

// One record read back from the monitoring topic.
struct mon_record {
  monitoring::MonitoringMessage m;
  std::vector<uint32_t> tags;
  int64_t offset;
  int32_t mon_partition;  // of the monitoring topic
  std::optional<std::string> key;  // read only when keys are allowed
  bool has(uint32_t tag) const {
    for (uint32_t t : tags)
      if (t == tag)
        return true;
    return false;
  }
};

// Reads the whole monitoring topic from the beginning with a plain consumer
// (no plug-in) and decodes every record with the reference library. Records
// have no key, unless keys are allowed: then each keeps its own.
inline std::vector<mon_record> read_monitoring(const cluster &c, const std::string &topic,
                                               int partitions = 1, bool keys_allowed = false) {
  std::vector<mon_record> out;
  rd_kafka_conf_t *conf = rd_kafka_conf_new();
  char errstr[512];
  rd_kafka_conf_set(conf, "bootstrap.servers", c.bootstrap().c_str(), nullptr, 0);
  rd_kafka_conf_set(conf, "group.id", unique("reader").c_str(), nullptr, 0);
  rd_kafka_conf_set(conf, "enable.partition.eof", "true", nullptr, 0);
  rd_kafka_conf_set(conf, "enable.auto.commit", "false", nullptr, 0);
  rd_kafka_t *rk = rd_kafka_new(RD_KAFKA_CONSUMER, conf, errstr, sizeof errstr);
  rd_kafka_topic_partition_list_t *parts = rd_kafka_topic_partition_list_new(partitions);
  for (int p = 0; p < partitions; p++)
    rd_kafka_topic_partition_list_add(parts, topic.c_str(), p)->offset = RD_KAFKA_OFFSET_BEGINNING;
  rd_kafka_assign(rk, parts);
  rd_kafka_topic_partition_list_destroy(parts);
  int eofs = 0;
  int64_t deadline = mono_ms() + 20000;
  while (eofs < partitions && mono_ms() < deadline) {
    rd_kafka_message_t *m = rd_kafka_consumer_poll(rk, 100);
    if (!m)
      continue;
    if (m->err == RD_KAFKA_RESP_ERR__PARTITION_EOF) {
      eofs++;
    } else if (m->err) {
      ADD_FAILURE() << "reading monitoring topic: " << rd_kafka_message_errstr(m);
    } else {
      mon_record r;
      r.offset = m->offset;
      r.mon_partition = m->partition;
      const auto *p = static_cast<const uint8_t *>(m->payload);
      if (keys_allowed && m->key)
        r.key = std::string(static_cast<const char *>(m->key), m->key_len);
      else
        EXPECT_FALSE(m->key) << "records have no key";
      EXPECT_GE(m->len, 1u);
      if (m->len >= 1) {
        EXPECT_EQ(p[0], 0x7F) << "lead byte at offset " << m->offset;
        bool ok = false;
        r.tags = wire_tags(p + 1, m->len - 1, &ok);
        EXPECT_TRUE(ok);
        EXPECT_TRUE(r.m.ParseFromArray(p + 1, static_cast<int>(m->len - 1)));
        out.push_back(std::move(r));
      }
    }
    rd_kafka_message_destroy(m);
  }
  EXPECT_EQ(eofs, partitions) << "monitoring topic not read to its end";
  rd_kafka_consumer_close(rk);
  rd_kafka_destroy(rk);
  return out;
}

// Records of one client, in the order they were written.
inline std::vector<mon_record> of_client(const std::vector<mon_record> &all,
                                         const std::string &client_id) {
  std::vector<mon_record> out;
  for (const auto &r : all)
    if (r.m.client_id() == client_id)
      out.push_back(r);
  return out;
}

// The records without the repeats of a retried produce: a record equal to
// one already seen (same session, topic-partition, sequence and fields) is
// left out. A record that differs from the one it shares a sequence with
// stays, for check_sequences to report.
inline std::vector<mon_record> without_retries(const std::vector<mon_record> &recs) {
  std::set<std::string> seen;
  std::vector<mon_record> out;
  for (const auto &r : recs)
    if (seen.insert(r.m.SerializeAsString()).second)
      out.push_back(r);
  return out;
}

// Checks that within each (session, topic, partition) the sequences run
// 0, 1, 2, ... without gaps and that each partition's last record of a
// closed session carries session_end. Returns the number of sessions.
inline size_t check_sequences(const std::vector<mon_record> &recs, bool last_session_ended) {
  std::map<std::string, std::map<std::pair<std::string, int32_t>, std::vector<const mon_record *>>>
      by_session;
  std::vector<std::string> order;
  for (const auto &r : recs) {
    if (!by_session.count(r.m.session_id()))
      order.push_back(r.m.session_id());
    by_session[r.m.session_id()][{r.m.topic(), r.m.partition()}].push_back(&r);
  }
  for (size_t s = 0; s < order.size(); s++) {
    const auto &parts = by_session[order[s]];
    bool ended = s + 1 < order.size() || last_session_ended;
    for (const auto &[tp, list] : parts) {
      for (size_t i = 0; i < list.size(); i++) {
        EXPECT_EQ(list[i]->m.sequence(), static_cast<int64_t>(i))
            << "session " << order[s] << " " << tp.first << " [" << tp.second << "]";
        bool last = i + 1 == list.size();
        if (!last) {
          EXPECT_FALSE(list[i]->m.session_end()) << tp.first << " [" << tp.second << "] " << i;
        }
      }
      if (ended) {
        EXPECT_TRUE(list.back()->m.session_end())
            << "session " << order[s] << " " << tp.first << " [" << tp.second << "]";
      }
    }
  }
  return order.size();
}

}  // namespace it
