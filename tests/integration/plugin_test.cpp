#include "cluster.h"
#include "proto/histogram.h"
#include "support/stderr_capture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <set>

using namespace it;

namespace {

// Must equal the interval plugin_props sets when called without one:
// producer_records_match_deliveries relies on that default and then expects this value in each
// record.
const int PUBLISH_MS = 200;
// Read back by the test with two copies of the plug-in, which expects none of its own clients
// here.
const char IC_DEFAULT_TOPIC[] = "_tessarine-monitoring";

// Expected (partition, window) -> messages, from the timestamps librdkafka
// reported to the application.
std::map<std::pair<int32_t, int64_t>, int64_t> windows_of(
    const std::map<int32_t, std::vector<int64_t>> &ts, int64_t publish_ms) {
  // A window start is the timestamp rounded down to a multiple of the interval: with 200 ms, 1234
  // falls into window 1200 and 1400 opens its own. Timestamps must not be negative, as % would
  // then round towards zero. A partition without timestamps adds no key, which matters because
  // callers compare whole maps.
  std::map<std::pair<int32_t, int64_t>, int64_t> out;
  for (const auto &[p, list] : ts)
    for (int64_t t : list)
      out[{p, t - t % publish_ms}]++;
  return out;
}

// Checks, per partition, window_min and window_max against the ring of
// window starts the records imply: the starts sent since the partition's
// last pass with windows, -1 when none, absent when 0.
void check_window_ring(const std::vector<mon_record> &recs) {
  // What the records so far imply for one partition: enough to predict the extremes the next
  // record must carry.
  struct state {
    // Window starts in record order. An empty record adds its 0 as well, which is how a minimum of
    // 0 comes about.
    std::vector<int64_t> ring;
    // -1 matches no real pass, so the first record opens one, with nothing to clear yet.
    int64_t pass_ts = -1;
    bool pass_had_windows = false;
  };
  // Keyed by topic and partition because the records of several partitions are interleaved in the
  // list, while each partition has a ring of its own.
  std::map<std::pair<std::string, int32_t>, state> parts;
  for (const auto &r : recs) {
    state &s = parts[{r.m.topic(), r.m.partition()}];
    // A new timestamp marks a new pass. The ring is cleared only if the pass just ended sent
    // windows; zeros from empty passes stay. Example: a pass sends windows 1000 and 1200, which
    // expect -1 and then 1000 as minimum. The next pass is empty and expects -1 again, then leaves
    // a 0. If the pass after that sends 1600 and 1800, the first expects 0 for both extremes, the
    // second a minimum of 0 and a maximum of 1600.
    if (r.m.timestamp() != s.pass_ts) {
      if (s.pass_had_windows)
        s.ring.clear();
      s.pass_ts = r.m.timestamp();
      s.pass_had_windows = false;
    }
    int64_t lo = -1, hi = -1;
    // Only the last ten starts count: with twelve in the ring the scan begins at index 2. The size
    // is tested first because the subtraction is unsigned and would wrap for a shorter ring.
    size_t from = s.ring.size() > 10 ? s.ring.size() - 10 : 0;
    for (size_t i = from; i < s.ring.size(); i++) {
      // -1 stands for "nothing seen yet" here, so the first start replaces it even though it is
      // larger.
      lo = lo == -1 || s.ring[i] < lo ? s.ring[i] : lo;
      hi = hi == -1 || s.ring[i] > hi ? s.ring[i] : hi;
    }
    EXPECT_EQ(r.m.window_min(), lo) << r.m.topic() << " [" << r.m.partition() << "] offset " << r.offset;
    EXPECT_EQ(r.m.window_max(), hi) << r.m.topic() << " [" << r.m.partition() << "] offset " << r.offset;
    // -1 counts as non-zero and must therefore be on the wire; only a minimum of 0 is left out.
    EXPECT_EQ(r.has(19), lo != 0) << "window_min on the wire exactly when non-zero";
    // Kind 2 is the empty record, and a count of 0 must go with that kind and no other.
    bool empty = r.m.record_kind() == 2;
    EXPECT_EQ(r.m.count() == 0, empty);
    if (empty) {
      EXPECT_FALSE(r.has(6)) << "an empty record has no window";
    } else {
      s.pass_had_windows = true;
    }
    // Added after the comparisons, because a record describes the starts sent before it and not
    // its own.
    s.ring.push_back(r.m.window());
  }
}

// Checks the fields that stay the same for a client's whole life. A null group means that the
// group field must be absent, not merely empty. The callers pass type 1 for producers and 0 for
// consumers. An empty list fails, since the cluster id has to appear at least once.
void check_identity(const std::vector<mon_record> &recs, const std::string &client_id,
                    uint32_t client_type, int64_t publish_ms, const char *group) {
  bool cluster_seen = false;
  for (const auto &r : recs) {
    EXPECT_EQ(r.m.client_id(), client_id);
    EXPECT_EQ(r.m.client_type(), client_type);
    EXPECT_EQ(r.m.publish_interval_ms(), publish_ms);
    EXPECT_EQ(r.has(3), group != nullptr);
    if (group) {
      EXPECT_EQ(r.m.group_id(), group);
    }
    EXPECT_EQ(r.m.session_id().size(), 32u);
    // These field numbers must not appear on the wire at all, whatever value they would hold.
    for (uint32_t spare : {12u, 21u, 23u, 24u})
      EXPECT_FALSE(r.has(spare));
    // Early records may lack the cluster id, but none may lose it after one has carried it. The
    // flag is updated after this check, so the first record with the id is not held to the rule by
    // itself.
    if (cluster_seen) {
      EXPECT_TRUE(r.has(22)) << "cluster id kept once known";
    }
    cluster_seen = cluster_seen || r.has(22);
    if (r.m.record_kind() == 0) {
      EXPECT_EQ(r.m.window() % publish_ms, 0) << "windows aligned to the interval";
    }
  }
  EXPECT_TRUE(cluster_seen) << "cluster id never appeared";
}

// Distinct pass times are at least one interval apart, but for the stop
// pass, which follows the stop request at once.
void check_pass_spacing(const std::vector<mon_record> &recs, int64_t publish_ms) {
  // The records of one pass share a timestamp, so neighbours with equal ones fold into a single
  // entry. Out of order, the same pass would be counted twice.
  std::vector<int64_t> passes;
  for (const auto &r : recs)
    if (passes.empty() || passes.back() != r.m.timestamp())
      passes.push_back(r.m.timestamp());
  // The bound leaves out the last gap, the one before the stop pass: of four passes, gaps 1 and 2
  // are checked and gap 3 is not. Fewer than three passes check nothing. Writing i + 1 on the left
  // avoids an unsigned wrap on an empty list. The 5 ms allow for timer jitter.
  for (size_t i = 1; i + 1 < passes.size(); i++)
    EXPECT_GE(passes[i] - passes[i - 1], publish_ms - 5) << "pass " << i;
}

}  // namespace

class plugin : public cluster_test {
 protected:
  // The tests use partitions 0 to 3 of the data topic: the load test writes to all four, and the
  // producer test leaves 3 unused to prove that it gets no records.
  void SetUp() override { make_topics(4); }
};

TEST_F(plugin, producer_records_match_deliveries) {
  std::string id = unique("producer");
  produce_state st;
  rd_kafka_t *rk = new_producer(client_conf(c, plugin_props(id)), &st);
  std::vector<message_spec> burst;
  // The specs mix partitions and key and value lengths, so that a size credited to the wrong
  // partition shows: message 7 goes to partition 1 with lengths 2 and 259. Message 0 has an empty
  // key and an empty value. The final 0 sets no create time.
  for (int i = 0; i < 300; i++)
    burst.push_back({i % 3, static_cast<size_t>(i % 5), static_cast<size_t>((i * 37) % 300), 0});
  produce_all(rk, st, data, burst);
  // Idle passes give the partitions empty records, then a second burst.
  for (int i = 0; i < 10; i++)
    rd_kafka_poll(rk, PUBLISH_MS / 2);
  std::vector<message_spec> more(burst.begin(), burst.begin() + 50);
  // This result has to cover both bursts, since it is compared with the records of the whole run.
  // The tally lives in st and carries over, which is why the first call's result can be ignored.
  delivered d = produce_all(rk, st, data, more);
  for (int i = 0; i < 4; i++)
    rd_kafka_poll(rk, PUBLISH_MS / 2);
  rd_kafka_destroy(rk);

  std::vector<mon_record> recs = of_client(read_monitoring(c, mon), id);
  ASSERT_FALSE(recs.empty());
  std::map<int32_t, int64_t> count, size;
  std::map<std::pair<int32_t, int64_t>, int64_t> windows;
  int empties = 0;
  for (const auto &r : recs) {
    EXPECT_EQ(r.m.topic(), data);
    count[r.m.partition()] += r.m.count();
    size[r.m.partition()] += r.m.size();
    if (r.m.record_kind() == 0)
      windows[{r.m.partition(), r.m.window()}] += r.m.count();
    else
      empties++;
    // The sum of n latencies lies between n times the smallest and n times the largest: with count
    // 3 and extremes 2 and 9, from 6 to 27. Empty records have no latencies to bound.
    if (r.m.count() > 0) {
      EXPECT_LE(r.m.latency_min(), r.m.latency_max());
      EXPECT_GE(r.m.latency_sum(), r.m.latency_min() * r.m.count());
      EXPECT_LE(r.m.latency_sum(), r.m.latency_max() * r.m.count());
    }
  }
  EXPECT_EQ(count, d.count);
  EXPECT_EQ(size, d.bytes);
  // The loop above creates a key even for a record that counts nothing, so a missing key also
  // rules out empty records for partition 3.
  EXPECT_EQ(count.count(3), 0u) << "a partition never used has no records";
  EXPECT_EQ(windows, windows_of(d.timestamps, PUBLISH_MS));
  // The ten idle polls last up to 100 ms each, about five intervals, and three partitions are in
  // use, so more than three empty records leaves a wide margin.
  EXPECT_GT(empties, 3) << "idle passes send empty records";
  check_identity(recs, id, 1, PUBLISH_MS, nullptr);
  // The result is the number of sessions found; a run this short must stay within one.
  EXPECT_EQ(check_sequences(recs, true), 1u);
  check_window_ring(recs);
  check_pass_spacing(recs, PUBLISH_MS);
}

TEST_F(plugin, consumer_records_match_consumption) {
  // Create times around window edges, a minute in the past; consumers see
  // them unchanged.
  const int64_t publish = 1000;
  // Dividing first cuts the clock to whole intervals, so base is itself a window start 60 to 61 s
  // back: a clock of 100456 ms gives (100 - 60) * 1000 = 40000.
  int64_t base = (std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count() /
                  publish - 60) * publish;
  std::vector<message_spec> msgs;
  // Relative to base, -1 belongs to the window before, 0, 1 and 999 share base's own window, 1000
  // opens the next one and 2500 falls into the one starting at 2000.
  const int64_t offsets[] = {-1, 0, 1, 999, 1000, 2500};
  // Partition and offset are tied through i: partition 0 gets -1 and 999, partition 1 gets 0 and
  // 1000, partition 2 gets 1 and 2500. Each partition thus has two windows of 20 messages.
  for (int i = 0; i < 120; i++)
    msgs.push_back({i % 3, static_cast<size_t>(i % 4), static_cast<size_t>(i * 11 % 200),
                    base + offsets[i % 6]});
  {
    produce_state st;
    rd_kafka_t *p = new_producer(client_conf(c, {}, false), &st);
    produce_all(p, st, data, msgs);
    rd_kafka_destroy(p);
  }
  // The expected values come from the specs, so they do not depend on anything the monitored
  // client reports.
  std::map<int32_t, int64_t> want_count, want_size;
  std::map<std::pair<int32_t, int64_t>, int64_t> want_windows;
  for (const auto &m : msgs) {
    want_count[m.partition]++;
    want_size[m.partition] += static_cast<int64_t>(m.key_len + m.value_len);
    want_windows[{m.partition, m.timestamp - m.timestamp % publish}]++;
  }

  std::string id = unique("consumer"), group = unique("group");
  props pp = plugin_props(id, static_cast<int>(publish));
  pp.push_back({"group.id", group});
  pp.push_back({"auto.offset.reset", "earliest"});
  rd_kafka_t *rk = subscribed_consumer(c, pp, data);
  ASSERT_NE(rk, nullptr);
  EXPECT_EQ(consume_messages(rk, msgs.size()), msgs.size());
  // Polling goes on for a little over one interval, so that a timed pass can run while the
  // consumer is still open. Whatever poll returns belongs to the caller and has to be destroyed.
  int64_t until = mono_ms() + publish + 300;
  while (mono_ms() < until) {
    rd_kafka_message_t *m = rd_kafka_consumer_poll(rk, 50);
    if (m)
      rd_kafka_message_destroy(m);
  }
  rd_kafka_consumer_close(rk);
  rd_kafka_destroy(rk);

  std::vector<mon_record> recs = of_client(read_monitoring(c, mon), id);
  ASSERT_FALSE(recs.empty());
  std::map<int32_t, int64_t> count, size;
  std::map<std::pair<int32_t, int64_t>, int64_t> windows;
  for (const auto &r : recs) {
    count[r.m.partition()] += r.m.count();
    size[r.m.partition()] += r.m.size();
    if (r.m.record_kind() == 0) {
      windows[{r.m.partition(), r.m.window()}] += r.m.count();
      // Consumer latency: the consumer's clock minus the create time.
      EXPECT_GE(r.m.latency_min(), 55000);
      // The newest offset is 2.5 s after a base at least 60 s back, so no message is younger than
      // 57.5 s when consumed, and 55 s leaves some slack. The upper bound leaves about nine
      // minutes for a slow run.
      EXPECT_LT(r.m.latency_max(), 600000);
    }
  }
  EXPECT_EQ(count, want_count);
  EXPECT_EQ(size, want_size);
  EXPECT_EQ(windows, want_windows);
  check_identity(recs, id, 0, publish, group.c_str());
  check_sequences(recs, true);
  check_window_ring(recs);
}

TEST_F(plugin, short_sessions_roll_over) {
  std::string id = unique("roller");
  props pp = plugin_props(id, 100);
  pp.push_back({"tessarine.telvane.sessiondurationms", "350"});
  produce_state st;
  rd_kafka_t *rk = new_producer(client_conf(c, pp), &st);
  std::vector<message_spec> msgs;
  for (int i = 0; i < 20; i++)
    msgs.push_back({i % 2, 1, 10, 0});
  produce_all(rk, st, data, msgs);
  // 24 polls of up to 50 ms make about 1.2 s, enough for three sessions of 350 ms. A message every
  // sixth poll, about 300 ms apart, keeps traffic flowing across the changes of session.
  for (int i = 0; i < 24; i++) {
    rd_kafka_poll(rk, 50);
    if (i % 6 == 0)
      produce_all(rk, st, data, {{0, 1, 10, 0}});
  }
  rd_kafka_destroy(rk);
  std::vector<mon_record> recs = of_client(read_monitoring(c, mon), id);
  size_t sessions = check_sequences(recs, true);
  EXPECT_GE(sessions, 3u) << "about 1.2 s of 350 ms sessions";
  std::set<std::string> ids;
  for (const auto &r : recs)
    ids.insert(r.m.session_id());
  EXPECT_EQ(ids.size(), sessions) << "each session has its own id";
  int64_t total = 0;
  for (const auto &r : recs)
    total += r.m.count();
  // The records of all sessions together must account for each delivery once, so a change of
  // session may neither drop nor repeat a count.
  EXPECT_EQ(total, st.d.total);
}

TEST_F(plugin, debug_lines_only_with_icdebug) {
  // Unset and "false" in either case keep the lines off. "0" turns them on: this switch is not
  // read like librdkafka's booleans.
  struct {
    const char *value;  // nullptr: not set
    bool debug;
  } cases[] = {{nullptr, false}, {"false", false}, {"FALSE", false}, {"true", true}, {"0", true}};
  // Beginnings of lines, cut where the text starts to vary. The interval of 100 in one of them is
  // the value passed to plugin_props below, so the two have to change together.
  const char *debug_lines[] = {
      "Creating qv metrics interceptor",
      "Starting new session ",
      "Background thread with interval 100, QV topic ",
      "Acquired ClusterId ",
      "Producing record (",
      "Destroying interceptor\n",
      "Background thread terminating",
      "Destroying interceptor: flushing ",
      "Destroying interceptor with 0 undelivered message(s)",
  };
  for (const auto &cs : cases) {
    std::string id = unique("dbg");
    props pp = plugin_props(id, 100);
    if (cs.value)
      pp.push_back({"tessarine.telvane.icdebug", cs.value});
    // The capture has to surround the client's whole life, as the first expected line comes from
    // creation and the last ones from destruction.
    stderr_capture err;
    produce_state st;
    rd_kafka_t *rk = new_producer(client_conf(c, pp), &st);
    produce_all(rk, st, data, {{0, 1, 1, 0}, {1, 1, 1, 0}});
    for (int i = 0; i < 6; i++)
      rd_kafka_poll(rk, 50);
    rd_kafka_destroy(rk);
    std::string text = err.take();
    std::string prefix = "QVIC: " + id + ": ";
    // One comparison covers both directions: with debug on each line must be there, with debug off
    // none may be.
    for (const char *line : debug_lines)
      EXPECT_EQ(text.find(prefix + line) != std::string::npos, cs.debug)
          << (cs.value ? cs.value : "unset") << ": " << line << "\n" << text;
    // Every line of ours names the client.
    for (size_t at = text.find("QVIC: "); at != std::string::npos; at = text.find("QVIC: ", at + 1))
      EXPECT_EQ(text.compare(at, prefix.size(), prefix), 0) << text.substr(at, 80);
  }
}

TEST_F(plugin, destroy_right_after_creation_is_prompt) {
  // Whether the thread is already waiting or not, it makes the final pass
  // and ends; the stop pass does not wait for a cluster id.
  for (int i = 0; i < 3; i++) {
    std::string id = unique("quick");
    props pp = plugin_props(id);
    // Debug output is on because the thread's closing line is the evidence that it ended by
    // itself.
    pp.push_back({"tessarine.telvane.icdebug", "true"});
    stderr_capture err;
    int64_t t0 = mono_ms();
    rd_kafka_t *rk = new_producer(client_conf(c, pp), nullptr);
    // Rounds 0 and 1 destroy the client at once, when the thread may not be waiting yet; round 2
    // gives it time to get there.
    if (i == 2)
      sleep_ms(50);
    rd_kafka_destroy(rk);
    int64_t took = mono_ms() - t0;
    std::string text = err.take();
    EXPECT_NE(text.find("QVIC: " + id + ": Background thread terminating"), std::string::npos);
    EXPECT_LT(took, 2500) << "create + destroy took " << took << " ms";
    RecordProperty("destroy_ms_" + std::to_string(i), std::to_string(took));
    printf("create + destroy: %lld ms\n", static_cast<long long>(took));
  }
}

namespace {
// The opaque of the application's callbacks. It has to outlive the client, and topic is set before
// the client is created and not changed afterwards.
struct app_callbacks {
  std::atomic<int> dr_app{0}, dr_other{0}, stats{0}, stats_mon{0};
  std::string topic;
};
void app_dr(rd_kafka_t *, const rd_kafka_message_t *m, void *opaque) {
  auto *a = static_cast<app_callbacks *>(opaque);
  // A report without a topic handle counts as foreign too, so it makes the test fail instead of
  // passing unseen.
  if (m->rkt && a->topic == rd_kafka_topic_name(m->rkt))
    a->dr_app++;
  else
    a->dr_other++;
}
// Looks for the client id prefix of the monitoring producer, with and without a space after the
// colon, so the check does not hang on how the JSON is laid out.
int app_stats(rd_kafka_t *, char *json, size_t, void *opaque) {
  auto *a = static_cast<app_callbacks *>(opaque);
  a->stats++;
  if (strstr(json, "\"client_id\": \"tessarine.telvane.") ||
      strstr(json, "\"client_id\":\"tessarine.telvane."))
    a->stats_mon++;
  // Returning 0 leaves the JSON buffer to librdkafka, which frees it.
  return 0;
}
}  // namespace

TEST_F(plugin, monitoring_producer_stays_out_of_the_application) {
  std::string id = unique("cbapp");
  props pp = plugin_props(id, 100);
  pp.push_back({"statistics.interval.ms", "100"});
  // Callbacks set before the plug-in is loaded are what a filtered duplicate
  // of the configuration carries over.
  rd_kafka_conf_t *conf = rd_kafka_conf_new();
  app_callbacks cb;
  cb.topic = data;
  rd_kafka_conf_set_dr_msg_cb(conf, app_dr);
  rd_kafka_conf_set_stats_cb(conf, app_stats);
  rd_kafka_conf_set_opaque(conf, &cb);
  rd_kafka_conf_set(conf, "bootstrap.servers", c.bootstrap().c_str(), nullptr, 0);
  ASSERT_EQ(rd_kafka_conf_set(conf, "plugin.library.paths", TELVANE_PLUGIN_PATH, nullptr, 0),
            RD_KAFKA_CONF_OK);
  // These come after plugin.library.paths because librdkafka itself does not know the plug-in's
  // properties; they are accepted only once the plug-in is loaded.
  for (const auto &[k, v] : pp)
    ASSERT_EQ(rd_kafka_conf_set(conf, k.c_str(), v.c_str(), nullptr, 0), RD_KAFKA_CONF_OK) << k;
  char errstr[512];
  rd_kafka_t *rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, errstr, sizeof errstr);
  ASSERT_NE(rk, nullptr);
  // Without a copy flag librdkafka keeps the pointer until the message is done, which a string
  // literal outlives.
  for (int i = 0; i < 50; i++)
    rd_kafka_producev(rk, RD_KAFKA_V_TOPIC(data.c_str()), RD_KAFKA_V_VALUE((void *)"x", 1),
                      RD_KAFKA_V_END);
  // 800 ms are about eight statistics intervals and eight publish intervals, so both kinds of
  // stray callback have ample chance to show.
  int64_t until = mono_ms() + 800;
  while (mono_ms() < until)
    rd_kafka_poll(rk, 50);
  // All 50 delivery reports must be served before the count is compared, and destroying the client
  // does not wait for them.
  rd_kafka_flush(rk, 5000);
  rd_kafka_destroy(rk);
  EXPECT_EQ(cb.dr_app, 50);
  EXPECT_EQ(cb.dr_other, 0) << "the application saw monitoring delivery reports";
  EXPECT_GT(cb.stats, 0);
  EXPECT_EQ(cb.stats_mon, 0) << "the application saw the monitoring producer's statistics";
  EXPECT_FALSE(of_client(read_monitoring(c, mon), id).empty());
}

namespace {

// The application's own count of acknowledgements without error, taken by
// an interceptor: librdkafka calls it for messages acknowledged after
// rd_kafka_destroy() began too, when no delivery report is served any more.
rd_kafka_resp_err_t count_ack(rd_kafka_t *, rd_kafka_message_t *m, void *opaque) {
  if (m->err == RD_KAFKA_RESP_ERR_NO_ERROR)
    ++*static_cast<std::atomic<int64_t> *>(opaque);
  return RD_KAFKA_RESP_ERR_NO_ERROR;
}
rd_kafka_resp_err_t count_acks_of(rd_kafka_t *rk, const rd_kafka_conf_t *, void *opaque, char *,
                                  size_t) {
  rd_kafka_interceptor_add_on_acknowledgement(rk, "app", count_ack, opaque);
  return RD_KAFKA_RESP_ERR_NO_ERROR;
}

// The plug-in's stop deadline (PUBLISH_STOP_MS): its final pass and the
// flush after it end within it.
const int64_t STOP_MS = 1000;

}  // namespace

TEST_F(plugin, destroyed_under_load_without_flush) {
  // Delivery reports keep coming after on_destroy for purged and in-flight
  // messages; under AddressSanitizer a use of the torn-down instance fails.
  // Every message the broker acknowledged is in the records, and the
  // destruction is bounded. The bound is no measure of speed: the plug-in
  // adds at most its stop deadline and the monitoring producer's
  // destruction to librdkafka's own teardown, and 4 stop deadlines leave
  // the sanitizer trees room on a loaded machine; a destruction that waited
  // for the queued messages (20,000 at 10 ms passes) or hung exceeds it.
  const int rounds = 20;
  std::vector<std::pair<std::string, std::unique_ptr<std::atomic<int64_t>>>> clients;
  int64_t slowest = 0;
  for (int round = 0; round < rounds; round++) {
    const std::string id = unique("load");
    auto &acked = clients.emplace_back(id, std::make_unique<std::atomic<int64_t>>(0)).second;
    props pp = plugin_props(id, 10);
    pp.push_back({"linger.ms", "0"});
    rd_kafka_conf_t *conf = client_conf(c, pp);
    rd_kafka_conf_interceptor_add_on_new(conf, "app", count_acks_of, acked.get());
    rd_kafka_t *rk = new_producer(conf, nullptr);
    ASSERT_NE(rk, nullptr);
    for (int i = 0; i < 20000; i++)
      if (rd_kafka_producev(rk, RD_KAFKA_V_TOPIC(data.c_str()), RD_KAFKA_V_PARTITION(i % 4),
                            RD_KAFKA_V_VALUE((void *)"payload", 7), RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY),
                            RD_KAFKA_V_END) != RD_KAFKA_RESP_ERR_NO_ERROR)
        break;
    rd_kafka_poll(rk, round);
    int64_t t0 = mono_ms();
    rd_kafka_destroy(rk);
    slowest = std::max(slowest, mono_ms() - t0);
  }
  printf("destroyed under load: slowest destruction %lld ms\n", static_cast<long long>(slowest));
  EXPECT_LE(slowest, 4 * STOP_MS);
  std::vector<mon_record> all = read_monitoring(c, mon);
  int64_t acked_total = 0;
  for (const auto &[id, acked] : clients) {
    std::vector<mon_record> recs = without_retries(of_client(all, id));
    int64_t counted = 0;
    for (const auto &r : recs)
      counted += r.m.count();
    EXPECT_EQ(counted, acked->load()) << id;
    check_sequences(recs, true);
    acked_total += *acked;
  }
  printf("%lld of %d messages acknowledged, all in the records\n",
         static_cast<long long>(acked_total), rounds * 20000);
  EXPECT_GT(acked_total, 0) << "no message was acknowledged: the case went untested";
}

TEST_F(plugin, failed_monitoring_setup_leaves_client_unmonitored) {
  // Each case breaks one step of the setup: a CA file that does not exist stops the producer, and
  // a name of 600 characters is longer than librdkafka takes for a topic. The line is the
  // beginning of the message expected on standard error.
  struct {
    const char *what;
    props extra;
    const char *line;
  } cases[] = {
      {"producer",
       {{"tessarine.telvane.security.protocol", "ssl"},
        {"tessarine.telvane.ssl.ca.location", "/nonexistent/ca.pem"}},
       "Failed to create producer: ssl.ca.location failed"},
      {"topic", {{"tessarine.telvane.topic", std::string(600, 't')}}, "Failed to create topic \""},
  };
  for (const auto &cs : cases) {
    std::string id = unique("broken");
    props pp = plugin_props(id, 100);
    // Appended last, so that a property plugin_props may already have set, such as the topic, ends
    // up with the broken value.
    for (const auto &kv : cs.extra)
      pp.push_back(kv);
    stderr_capture err;
    produce_state st;
    rd_kafka_t *rk = new_producer(client_conf(c, pp), &st);
    delivered d = produce_all(rk, st, data, {{0, 1, 5, 0}, {1, 0, 5, 0}});
    for (int i = 0; i < 4; i++)
      rd_kafka_poll(rk, 50);
    rd_kafka_destroy(rk);
    std::string text = err.take();
    EXPECT_EQ(d.total, 2) << cs.what << ": the application works unmonitored";
    EXPECT_NE(text.find("QVIC: " + id + ": " + cs.line), std::string::npos) << cs.what << "\n" << text;
    EXPECT_TRUE(of_client(read_monitoring(c, mon), id).empty()) << cs.what;
  }
}

TEST_F(plugin, a_second_copy_of_the_plugin_steps_aside) {
  // The same library under another file name is another copy, with code
  // and records of its own. The first one loaded monitors the client with
  // the application's settings; the second adds nothing, also to the first
  // one's monitoring producer and to a duplicate of the configuration.
  std::string copy = TELVANE_BUILD_DIR "/libtelvane-second-copy.so";
  {
    // The scope closes both streams, so the copy is complete on disk before librdkafka loads it.
    std::ifstream in(TELVANE_PLUGIN_PATH, std::ios::binary);
    std::ofstream out(copy, std::ios::binary);
    out << in.rdbuf();
  }
  // Where a copy with default settings would publish (on the test's own
  // mock cluster only: on a shared one other clients may use it).
  if (c.is_mock())
    c.create_topic(IC_DEFAULT_TOPIC, 1);
  for (bool duplicate : {false, true}) {
    std::string id = unique(duplicate ? "twocopies-dup" : "twocopies");
    stderr_capture err;
    rd_kafka_conf_t *conf = rd_kafka_conf_new();
    char errstr[512];
    rd_kafka_conf_set(conf, "bootstrap.servers", c.bootstrap().c_str(), nullptr, 0);
    // The order decides which copy is active: the original is listed first, and the message
    // checked below must name the second path.
    ASSERT_EQ(rd_kafka_conf_set(conf, "plugin.library.paths",
                                (std::string(TELVANE_PLUGIN_PATH) + ";" + copy).c_str(), errstr,
                                sizeof errstr),
              RD_KAFKA_CONF_OK)
        << errstr;
    for (const auto &[k, v] : plugin_props(id, 300))
      ASSERT_EQ(rd_kafka_conf_set(conf, k.c_str(), v.c_str(), errstr, sizeof errstr),
                RD_KAFKA_CONF_OK)
          << k << ": " << errstr;
    // The duplicate replaces the original, which is destroyed before the client exists, so nothing
    // the client uses may depend on the original configuration.
    if (duplicate) {
      rd_kafka_conf_t *dup = rd_kafka_conf_dup(conf);
      rd_kafka_conf_destroy(conf);
      conf = dup;
    }
    produce_state st;
    rd_kafka_t *rk = new_producer(conf, &st);
    delivered d = produce_all(rk, st, data, {{0, 1, 10, 0}, {1, 1, 10, 0}, {1, 1, 10, 0}});
    rd_kafka_destroy(rk);
    std::string text = err.take();

    EXPECT_NE(text.find("Another copy of the plug-in is already loaded for this configuration: "
                        "this copy (" + copy + ") steps aside"),
              std::string::npos)
        << text;
    std::vector<mon_record> all = read_monitoring(c, mon);
    std::vector<mon_record> recs = of_client(all, id);
    ASSERT_FALSE(recs.empty());
    int64_t count = 0;
    for (const auto &r : recs) {
      count += r.m.count();
      EXPECT_EQ(r.m.publish_interval_ms(), 300) << "the application's interval";
    }
    // If both copies counted, the three messages would show up as six.
    EXPECT_EQ(count, d.total) << "counted once";
    check_sequences(recs, true);
    // The monitoring producer's client id is the application's with this prefix, so records under
    // that name would mean that it was itself being monitored.
    EXPECT_TRUE(of_client(all, "tessarine.telvane." + id).empty())
        << "the monitoring producer was monitored";
    if (c.is_mock()) {
      for (const auto &r : read_monitoring(c, IC_DEFAULT_TOPIC)) {
        EXPECT_NE(r.m.client_id(), id) << "a copy published to the default topic";
        EXPECT_NE(r.m.client_id(), "tessarine.telvane." + id) << "a monitoring producer monitored";
      }
    }
  }
  remove(copy.c_str());
}

TEST_F(plugin, transactional_producers_get_their_records) {
  // The monitoring producer is a plain producer whatever the client is: a
  // transactional one would have every record refused. What the records
  // count is what the delivery reports told the application, also for an
  // aborted transaction whose messages the broker had acknowledged.
  for (bool commit : {true, false}) {
    std::string id = unique(commit ? "tx-commit" : "tx-abort");
    props pp = plugin_props(id);
    pp.push_back({"transactional.id", id});
    produce_state st;
    rd_kafka_t *rk = new_producer(client_conf(c, pp), &st);
    // The transaction calls return null on success and an error object otherwise, hence the
    // comparisons with nullptr.
    rd_kafka_error_t *err = rd_kafka_init_transactions(rk, 10000);
    ASSERT_EQ(err, nullptr) << rd_kafka_error_string(err);
    ASSERT_EQ(rd_kafka_begin_transaction(rk), nullptr);
    // The three messages must be delivered before the transaction ends: an abort purges whatever
    // is still queued, and the total of 3 expected below would not be reached.
    delivered d = produce_all(rk, st, data, {{0, 1, 10, 0}, {1, 1, 10, 0}, {2, 2, 20, 0}});
    err = commit ? rd_kafka_commit_transaction(rk, 10000) : rd_kafka_abort_transaction(rk, 10000);
    ASSERT_EQ(err, nullptr) << rd_kafka_error_string(err);
    // Two intervals let timed passes run after the transaction has ended, before the final pass at
    // destroy.
    sleep_ms(PUBLISH_MS * 2);
    rd_kafka_destroy(rk);

    std::vector<mon_record> recs = of_client(read_monitoring(c, mon), id);
    ASSERT_FALSE(recs.empty()) << (commit ? "commit" : "abort") << ": no record reached the topic";
    int64_t count = 0, size = 0, want_size = 0;
    for (const auto &r : recs) {
      count += r.m.count();
      size += r.m.size();
    }
    for (const auto &[p, b] : d.bytes)
      want_size += b;
    EXPECT_EQ(d.total, 3) << (commit ? "commit" : "abort");
    EXPECT_EQ(count, d.total) << (commit ? "commit" : "abort");
    EXPECT_EQ(size, want_size);
    check_sequences(recs, true);
  }
}

namespace {

// A log callback as applications write them: it reads its opaque.
struct log_state {
  // Atomic because librdkafka may log from its own threads.
  std::atomic<int> lines{0};
};
// There is no null check on purpose of the test: a client that took over the callback but not its
// opaque would crash here.
void counting_log_cb(const rd_kafka_t *rk, int, const char *, const char *) {
  static_cast<log_state *>(rd_kafka_opaque(rk))->lines++;
}

}  // namespace

TEST_F(plugin, application_callbacks_never_run_for_the_monitoring_producer) {
  // Against a port where nothing listens both clients log connection
  // failures at level 3. The application's log callback, which dereferences
  // its opaque, must see only its own client's lines; set before loading
  // and after, by the dedicated function and its opaque.
  for (bool before : {true, false}) {
    log_state st;
    rd_kafka_conf_t *conf = rd_kafka_conf_new();
    if (before) {
      rd_kafka_conf_set_log_cb(conf, counting_log_cb);
      rd_kafka_conf_set_opaque(conf, &st);
    }
    char errstr[512];
    rd_kafka_conf_set(conf, "bootstrap.servers", "127.0.0.1:1", nullptr, 0);
    ASSERT_EQ(rd_kafka_conf_set(conf, "plugin.library.paths", TELVANE_PLUGIN_PATH, errstr,
                                sizeof errstr),
              RD_KAFKA_CONF_OK);
    for (const auto &[k, v] : plugin_props(unique("logcb"), 100))
      rd_kafka_conf_set(conf, k.c_str(), v.c_str(), nullptr, 0);
    if (!before) {
      rd_kafka_conf_set_log_cb(conf, counting_log_cb);
      rd_kafka_conf_set_opaque(conf, &st);
    }
    rd_kafka_t *rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, errstr, sizeof errstr);
    ASSERT_NE(rk, nullptr) << errstr;
    // Long enough for the monitoring producer to fail to connect too.
    for (int i = 0; i < 12; i++)
      rd_kafka_poll(rk, 100);
    // st is the callback's opaque and ends with this round, so the client has to go first.
    rd_kafka_destroy(rk);
    // A count above zero shows only that the callback was kept; that it never ran for the other
    // client shows in the dereference not crashing.
    EXPECT_GT(st.lines.load(), 0) << "the client's own lines reach its callback";
  }
}

TEST_F(plugin, ids_that_are_not_utf8_or_too_long_still_give_records_every_decoder_takes) {
  // The ids are protobuf strings: a record with invalid UTF-8 in one is
  // refused whole by the reference decoder (read_monitoring checks every
  // record). Invalid bytes arrive as U+FFFD, long ids cut at a character.
  const std::string R = "\xEF\xBF\xBD";
  std::string long_id;
  for (int i = 0; i < 350; i++)
    long_id += "\xC3\xA9";  // 700 bytes of two-byte characters
  const std::string bad = unique("bad");
  // 0xFF, 0xFE and the lone 0xE9 are each invalid by themselves and each become one U+FFFD. For
  // the long id, 510 bytes are 255 whole characters, while a cut at 511 would split the next one.
  struct {
    std::string client_id, want;
  } producers[] = {
      {bad + "-\xFF\xFE-latin1-\xE9", bad + "-" + R + R + "-latin1-" + R},
      {long_id, long_id.substr(0, 510)},
  };
  for (const auto &p : producers) {
    produce_state st;
    rd_kafka_t *rk = new_producer(client_conf(c, plugin_props(p.client_id)), &st);
    produce_all(rk, st, data, {{0, 1, 10, 0}, {1, 1, 10, 0}});
    rd_kafka_destroy(rk);
  }

  std::string group = unique("group") + "-\xE9";
  std::string consumer_id = unique("consumer");
  props pp = plugin_props(consumer_id);
  pp.push_back({"group.id", group});
  pp.push_back({"auto.offset.reset", "earliest"});
  rd_kafka_t *rk = subscribed_consumer(c, pp, data);
  ASSERT_NE(rk, nullptr);
  // Two producers sent two messages each.
  EXPECT_EQ(consume_messages(rk, 4), 4u);
  rd_kafka_consumer_close(rk);
  rd_kafka_destroy(rk);

  std::vector<mon_record> all = read_monitoring(c, mon);
  for (const auto &p : producers) {
    std::vector<mon_record> recs = of_client(all, p.want);
    ASSERT_FALSE(recs.empty()) << "no record decodes with client id " << p.want;
    int64_t count = 0;
    for (const auto &r : recs)
      count += r.m.count();
    EXPECT_EQ(count, 2);
  }
  EXPECT_EQ(producers[1].want.size(), 510u);
  std::vector<mon_record> cons = of_client(all, consumer_id);
  ASSERT_FALSE(cons.empty());
  // The group id ends in a lone 0xE9: dropping that byte and adding U+FFFD gives the expected
  // form.
  for (const auto &r : cons)
    EXPECT_EQ(r.m.group_id(), group.substr(0, group.size() - 1) + R);
}

TEST_F(plugin, latency_histograms_only_when_asked) {
  // Written as librdkafka's booleans (the refused forms: ic_config_test).
  struct {
    const char *value;
    bool on;
  } cases[] = {{"true", true}, {"FaLsE", false}, {"1", true}};
  for (const auto &cs : cases) {
    std::string id = unique("hist");
    props pp = plugin_props(id);
    pp.push_back({"tessarine.telvane.histogram", cs.value});
    produce_state st;
    rd_kafka_t *rk = new_producer(client_conf(c, pp), &st);
    std::vector<message_spec> msgs;
    for (int i = 0; i < 50; i++)
      msgs.push_back({i % 3, 1, 10, 0});
    delivered d = produce_all(rk, st, data, msgs);
    // Nothing waits for a timed pass here, so the final pass has to publish, histograms included,
    // whatever is still unsent.
    rd_kafka_destroy(rk);
    std::vector<mon_record> recs = of_client(read_monitoring(c, mon), id);
    ASSERT_FALSE(recs.empty()) << cs.value;
    int64_t total = 0;
    for (const auto &r : recs) {
      total += r.m.count();
      bool window = r.m.record_kind() == 0;
      // Fields 100 and 102 belong to the histogram. Even with the option on, an empty record must
      // not carry them.
      EXPECT_EQ(r.has(100), cs.on && window) << cs.value;
      EXPECT_EQ(r.has(102), cs.on && window) << cs.value;
      if (!cs.on || !window)
        continue;
      EXPECT_EQ(r.m.latency_hist_scheme(), 1u);
      uint64_t sum = 0;
      for (uint64_t n : r.m.latency_hist_counts())
        sum += n;
      EXPECT_EQ(sum, static_cast<uint64_t>(r.m.count())) << "the buckets add up to count";
      // The extremes in ms and the occupied buckets in µs agree.
      uint32_t first = r.m.latency_hist_first();
      // The counts cover consecutive buckets from first on, so first 40 with three counts ends at
      // bucket 42. This needs at least one count.
      uint32_t last = first + static_cast<uint32_t>(r.m.latency_hist_counts_size()) - 1;
      // Milliseconds are cut down from finer values: a minimum of 3 ms stands for 3000 to 3999 µs,
      // so the first bucket must begin below 4000. Likewise a maximum of 7 ms needs a last bucket
      // that ends above 7000.
      EXPECT_LT(lathist_low(first), static_cast<uint64_t>(r.m.latency_min() + 1) * 1000);
      EXPECT_GT(lathist_high(last), static_cast<uint64_t>(r.m.latency_max()) * 1000);
    }
    EXPECT_EQ(total, d.total) << cs.value;
  }
}

// With tessarine.telvane.key=topic-partition every record carries the key
// of the topic-partition it describes, so the monitoring producer's
// partitioner puts all records of one data partition, of every client, on
// one monitoring partition: a reader handed that partition alone sees
// whole sequences and session ends. Without the key, records spread.
TEST_F(plugin, keyed_records_of_a_topic_partition_share_one_monitoring_partition) {
  const int MON_PARTITIONS = 8;
  std::string kmon = unique("monitoring"), data2 = unique("data");
  c.create_topic(kmon, MON_PARTITIONS);
  c.create_topic(data2, 3);
  auto with = [&](const std::string &id, props extra) {
    props pp = plugin_props(id);
    pp[1].second = kmon;
    pp.insert(pp.end(), extra.begin(), extra.end());
    return pp;
  };
  const props keyed = {{"tessarine.telvane.key", "topic-partition"}};
  std::string a = unique("keyed-a"), b = unique("keyed-b"), m = unique("keyed-murmur"),
              off = unique("unkeyed"), cons = unique("keyed-consumer");
  props pa = with(a, keyed), pb = with(b, keyed), pm = with(m, keyed), poff = with(off, {});
  pb.push_back({"tessarine.telvane.sessiondurationms", "400"});  // several sessions
  pm.push_back({"tessarine.telvane.partitioner", "murmur2_random"});
  props pc = with(cons, keyed);
  pc.push_back({"group.id", unique("group")});

  struct app {
    rd_kafka_t *rk;
    produce_state st;
  } apps[4];
  const props *pps[] = {&pa, &pb, &pm, &poff};
  for (int i = 0; i < 4; i++)
    apps[i].rk = new_producer(client_conf(c, *pps[i]), &apps[i].st);
  std::vector<message_spec> to_data, to_data2;
  for (int i = 0; i < 40; i++) {
    to_data.push_back({i % 4, 1, 10, 0});
    to_data2.push_back({i % 3, 1, 10, 0});
  }
  // Side by side: each producer's first delivery to a topic waits for its
  // metadata.
  std::vector<std::thread> producing;
  for (auto &ap : apps)
    producing.emplace_back([&] {
      produce_all(ap.rk, ap.st, data, to_data);
      produce_all(ap.rk, ap.st, data2, to_data2);
    });
  for (auto &t : producing)
    t.join();
  rd_kafka_t *crk = assigned_consumer(c, pc, data, 4);
  ASSERT_NE(crk, nullptr);
  EXPECT_EQ(consume_messages(crk, 4 * to_data.size()), 4 * to_data.size());
  // Idle passes: empty records, and the short sessions' ends.
  for (int i = 0; i < 6; i++) {
    for (auto &ap : apps)
      rd_kafka_poll(ap.rk, 0);
    if (rd_kafka_message_t *msg = rd_kafka_consumer_poll(crk, PUBLISH_MS / 2))
      rd_kafka_message_destroy(msg);
  }
  rd_kafka_consumer_close(crk);
  rd_kafka_destroy(crk);
  for (auto &ap : apps)
    rd_kafka_destroy(ap.rk);

  std::vector<mon_record> all = read_monitoring(c, kmon, MON_PARTITIONS, true);
  using tp_key = std::pair<std::string, int32_t>;
  std::map<tp_key, std::set<int32_t>> by_tp;  // clients with the default partitioner
  std::set<int32_t> used;
  for (const std::string &id : {a, b, m, cons}) {
    std::vector<mon_record> recs = of_client(all, id);
    ASSERT_FALSE(recs.empty()) << id;
    std::map<tp_key, std::set<int32_t>> of_this;
    int empties = 0, ends = 0;
    for (const auto &r : recs) {
      tp_key tp{r.m.topic(), r.m.partition()};
      ASSERT_TRUE(r.key.has_value()) << id;
      EXPECT_EQ(*r.key, tp.first + std::string(1, '\0') + std::to_string(tp.second)) << id;
      of_this[tp].insert(r.mon_partition);
      if (id != m) {
        by_tp[tp].insert(r.mon_partition);
        used.insert(r.mon_partition);
      }
      empties += r.m.record_kind() == 2;
      ends += r.m.session_end();
    }
    EXPECT_EQ(of_this.size(), id == cons ? 4u : 7u) << id;
    for (const auto &[tp, parts] : of_this)
      EXPECT_EQ(parts.size(), 1u) << id << " " << tp.first << " [" << tp.second << "]";
    EXPECT_GT(empties, 0) << id;
    EXPECT_GE(ends, static_cast<int>(of_this.size())) << id;
    // What a reader handed one monitoring partition sees of the client:
    // every sequence and every session end of its data partitions.
    for (int p = 0; p < MON_PARTITIONS; p++) {
      std::vector<mon_record> part;
      for (const auto &r : recs)
        if (r.mon_partition == p)
          part.push_back(r);
      check_sequences(without_retries(part), true);
    }
  }
  for (const auto &[tp, parts] : by_tp)
    EXPECT_EQ(parts.size(), 1u) << "all clients of " << tp.first << " [" << tp.second << "]";
  EXPECT_GT(used.size(), 1u) << "7 topic-partitions hashed onto 8 monitoring partitions";

  // Without the key: no key, and a topic-partition's records spread.
  std::vector<mon_record> plain = of_client(all, off);
  ASSERT_FALSE(plain.empty());
  std::map<tp_key, std::set<int32_t>> spread;
  for (const auto &r : plain) {
    EXPECT_FALSE(r.key.has_value());
    spread[{r.m.topic(), r.m.partition()}].insert(r.mon_partition);
  }
  size_t most = 0;
  for (const auto &[tp, parts] : spread)
    most = std::max(most, parts.size());
  EXPECT_GT(most, 1u) << "records without key are placed at random";
  int64_t total = 0;
  for (const auto &r : of_client(all, a))
    total += r.m.count();
  EXPECT_EQ(total, apps[0].st.d.total);
}

namespace {

// The offsets of the messages an application saw, per (partition,
// window); negative where it was told none.
using offsets_seen = std::map<std::pair<int32_t, int64_t>, std::vector<int64_t>>;

// With offsets on: every record carries the client's flag (tag 122 for a
// producer, 123 for a consumer) with its value; each window record's
// offsets are offsets of its window's messages, and a window's records
// together count its messages and span exactly their known offsets; a
// window without a known offset has none.
void check_offsets(const std::vector<mon_record> &recs, const offsets_seen &want, uint32_t flag_tag,
                   bool flag, const std::string &what) {
  ASSERT_FALSE(recs.empty()) << what;
  std::map<std::pair<int32_t, int64_t>, std::pair<int64_t, int64_t>> span;
  std::map<std::pair<int32_t, int64_t>, int64_t> count;
  for (const auto &r : recs) {
    EXPECT_TRUE(r.has(flag_tag)) << what << ": every record says it";
    EXPECT_FALSE(r.has(flag_tag == 122 ? 123 : 122)) << what;
    EXPECT_EQ(flag_tag == 122 ? r.m.transactional() : r.m.read_committed(), flag) << what;
    const auto key = std::make_pair(r.m.partition(), r.m.window());
    if (r.m.record_kind() != 0) {
      EXPECT_FALSE(r.m.has_offset_first() || r.m.has_offset_last()) << what << ": empty record";
      continue;
    }
    count[key] += r.m.count();
    auto it = want.find(key);
    ASSERT_NE(it, want.end()) << what << ": a window of no message " << key.first << "/"
                              << key.second;
    std::set<int64_t> known;
    for (int64_t o : it->second)
      if (o >= 0)
        known.insert(o);
    EXPECT_EQ(r.m.has_offset_first(), !known.empty()) << what;
    EXPECT_EQ(r.m.has_offset_last(), !known.empty()) << what;
    if (known.empty())
      continue;
    EXPECT_TRUE(known.count(r.m.offset_first())) << what << ": offset_first " << r.m.offset_first();
    EXPECT_TRUE(known.count(r.m.offset_last())) << what << ": offset_last " << r.m.offset_last();
    auto [at, fresh] = span.try_emplace(key, r.m.offset_first(), r.m.offset_last());
    if (!fresh)
      at->second = {std::min(at->second.first, r.m.offset_first()),
                    std::max(at->second.second, r.m.offset_last())};
  }
  for (const auto &[key, offsets] : want) {
    EXPECT_EQ(count[key], static_cast<int64_t>(offsets.size()))
        << what << ": messages of window " << key.first << "/" << key.second;
    int64_t lo = -1, hi = -1;
    for (int64_t o : offsets)
      if (o >= 0) {
        lo = lo < 0 ? o : std::min(lo, o);
        hi = std::max(hi, o);
      }
    if (hi >= 0) {
      EXPECT_EQ(span[key], std::make_pair(lo, hi))
          << what << ": window " << key.first << "/" << key.second;
    } else {
      EXPECT_EQ(span.count(key), 0u) << what << ": window " << key.first << "/" << key.second;
    }
  }
}

}  // namespace

TEST_F(plugin, offsets_say_where_each_windows_messages_are) {
  // Create times around window edges a minute back, so that a window's
  // offsets interleave with its neighbours'.
  const int64_t base = (std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count() /
                        PUBLISH_MS - 300) * PUBLISH_MS;
  const int64_t shifts[] = {-1, 0, 1, PUBLISH_MS - 1, PUBLISH_MS, 2 * PUBLISH_MS + 50};
  auto messages = [&](int n, int first_shift) {
    std::vector<message_spec> msgs;
    for (int i = 0; i < n; i++)
      msgs.push_back({i % 3, 1, 10, base + shifts[(i + first_shift) % 6]});
    return msgs;
  };

  // A transactional producer: a committed and an aborted transaction, both
  // acknowledged, so both in its records. Every client's last records come
  // with its destruction.
  std::string tx_id = unique("offsets-tx");
  props pp = plugin_props(tx_id);
  pp.push_back({"tessarine.telvane.offsets", "true"});
  pp.push_back({"transactional.id", tx_id});
  produce_state st;
  rd_kafka_t *rk = new_producer(client_conf(c, pp), &st);
  rd_kafka_error_t *err = rd_kafka_init_transactions(rk, 10000);
  ASSERT_EQ(err, nullptr) << rd_kafka_error_string(err);
  ASSERT_EQ(rd_kafka_begin_transaction(rk), nullptr);
  produce_all(rk, st, data, messages(60, 0));
  err = rd_kafka_commit_transaction(rk, 10000);
  ASSERT_EQ(err, nullptr) << rd_kafka_error_string(err);
  ASSERT_EQ(rd_kafka_begin_transaction(rk), nullptr);
  delivered d = produce_all(rk, st, data, messages(30, 2));
  err = rd_kafka_abort_transaction(rk, 10000);
  ASSERT_EQ(err, nullptr) << rd_kafka_error_string(err);
  rd_kafka_destroy(rk);
  offsets_seen produced;
  for (const auto &[p, ts] : d.timestamps)
    for (size_t i = 0; i < ts.size(); i++)
      produced[{p, ts[i] - ts[i] % PUBLISH_MS}].push_back(d.offsets[p][i]);

  // A plain producer with acks=0: librdkafka reports no offsets.
  std::string acks0_id = unique("offsets-acks0");
  pp = plugin_props(acks0_id);
  pp.push_back({"tessarine.telvane.offsets", "1"});
  pp.push_back({"acks", "0"});
  produce_state st0;
  rk = new_producer(client_conf(c, pp), &st0);
  std::vector<message_spec> to3 = messages(12, 0);
  for (auto &m : to3)
    m.partition = 3;
  delivered d0 = produce_all(rk, st0, data, to3);
  rd_kafka_destroy(rk);
  offsets_seen unknown;
  for (const auto &[p, ts] : d0.timestamps)
    for (size_t i = 0; i < ts.size(); i++) {
      EXPECT_LT(d0.offsets[p][i], 0) << "acks=0 reports an offset";
      unknown[{p, ts[i] - ts[i] % PUBLISH_MS}].push_back(d0.offsets[p][i]);
    }

  // Consumers, with librdkafka's default isolation.level (read_committed)
  // and with read_uncommitted: what each consumed, until nothing comes for
  // half a second.
  struct consumer_case {
    const char *isolation;
    bool read_committed;
  } consumers[] = {{nullptr, true}, {"read_uncommitted", false}};
  std::vector<std::pair<std::string, offsets_seen>> consumed;
  for (const auto &cc : consumers) {
    std::string id = unique("offsets-consumer");
    pp = plugin_props(id);
    pp.push_back({"tessarine.telvane.offsets", "true"});
    pp.push_back({"group.id", unique("group")});
    if (cc.isolation)
      pp.push_back({"isolation.level", cc.isolation});
    rd_kafka_t *cons = assigned_consumer(c, pp, data, 4);
    ASSERT_NE(cons, nullptr);
    offsets_seen seen;
    size_t got = 0;
    for (int64_t quiet = mono_ms() + 5000, deadline = mono_ms() + 30000;
         mono_ms() < quiet && mono_ms() < deadline;) {
      rd_kafka_message_t *m = rd_kafka_consumer_poll(cons, 50);
      if (!m)
        continue;
      if (!m->err) {
        const int64_t ts = rd_kafka_message_timestamp(m, nullptr);
        seen[{m->partition, ts - ts % PUBLISH_MS}].push_back(m->offset);
        got++;
        quiet = mono_ms() + 500;
      }
      rd_kafka_message_destroy(m);
    }
    EXPECT_GE(got, 90u) << "the transactional producer's messages at least";
    rd_kafka_consumer_close(cons);
    rd_kafka_destroy(cons);
    consumed.push_back({id, seen});
  }

  std::vector<mon_record> all = read_monitoring(c, mon);
  check_offsets(of_client(all, tx_id), produced, 122, true, "transactional producer");
  check_offsets(of_client(all, acks0_id), unknown, 122, false, "acks=0 producer");
  for (size_t i = 0; i < consumed.size(); i++)
    check_offsets(of_client(all, consumed[i].first), consumed[i].second, 123,
                  consumers[i].read_committed,
                  consumers[i].read_committed ? "read_committed consumer" : "read_uncommitted consumer");
}
