// Every view of the reader on one generated fleet stream, at a fixed clock,
// against the texts in tests/tools/golden/: a change of the reader's code
// that is not meant to change what it writes must leave each byte as it is.
// The records go in as the reader takes them off the topic (bytes, bad ones
// too), through the same path as the reader's; TELVANE_GOLDEN_WRITE=1
// writes the texts anew (a change meant to change them: read the diff).
#include "tools/reader/check.h"
#include "tools/reader/exposition.h"
#include "tools/reader/pipeline.h"
#include "tools/reader/render.h"
#include "tools/reader/serve.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

using namespace reader;

namespace {

// 2027-01-01T00:00:00Z: passes end here.
constexpr int64_t NOW = 1798761600000;
constexpr int64_t INTERVAL = 15000;

struct raw {
  std::string bytes;
  source where;
};

// A small deterministic generator (no std distributions: their output
// differs between standard libraries).
struct lcg {
  uint64_t s = 12345;
  int64_t next(int64_t lo, int64_t hi) {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    return lo + static_cast<int64_t>((s >> 33) % static_cast<uint64_t>(hi - lo + 1));
  }
};

struct writer {
  std::vector<raw> out;
  int64_t offset = 0;
  void put(const monitoring::MonitoringMessage &m) {
    std::string b = "\x7f" + m.SerializeAsString();
    out.push_back({b, {"_tessarine-monitoring", static_cast<int32_t>(offset % 3), offset}});
    offset++;
  }
  void put_bytes(const std::string &b) {
    out.push_back({b, {"_tessarine-monitoring", static_cast<int32_t>(offset % 3), offset}});
    offset++;
  }
};

struct client {
  bool producer;
  std::string id, session, group;
  bool histograms;
  std::vector<std::pair<std::string, int32_t>> tps;
  std::map<std::pair<std::string, int32_t>, int64_t> sequence;  // per topic-partition
};

monitoring::MonitoringMessage base(const client &c, const std::string &topic, int32_t partition,
                                   int64_t window, int64_t ts) {
  monitoring::MonitoringMessage m;
  m.set_client_type(c.producer ? 1 : 0);
  m.set_client_id(c.id);
  m.set_group_id(c.group);
  m.set_session_id(c.session);
  m.set_window(window);
  m.set_timestamp(ts);
  m.set_topic(topic);
  m.set_partition(partition);
  m.set_publish_interval_ms(INTERVAL);
  m.set_window_min(window);
  m.set_window_max(window + INTERVAL - 1);
  return m;
}

void figures(monitoring::MonitoringMessage *m, int64_t count, bool histogram, lcg &r) {
  m->set_count(count);
  m->set_size(count * r.next(10, 900));
  if (count == 0) {
    m->set_record_kind(2);
    return;
  }
  const int64_t lo = r.next(1, 40), hi = lo + r.next(0, 2000);
  m->set_latency_min(lo);
  m->set_latency_max(hi);
  m->set_latency_sum(count * (lo + hi) / 2);
  if (!histogram)
    return;
  // Buckets 60.. (about 1 ms up), adding up to the count.
  m->set_latency_hist_scheme(1);
  m->set_latency_hist_first(60);
  int64_t left = count;
  for (int k = 0; k < 12 && left > 0; k++) {
    const int64_t n = k == 11 ? left : std::min(left, r.next(0, count / 3 + 1));
    m->add_latency_hist_counts(static_cast<uint64_t>(n));
    left -= n;
  }
  if (left > 0)
    m->add_latency_hist_counts(static_cast<uint64_t>(left));
}

// The fleet: producers to orders (3 partitions), payments (2) and an
// audit log nobody reads; group g1 consumes all it should, g2 is short on
// orders [1] and behind at the end, "team \"b\"\\é" reads payments, a
// consumer of group idle sends empty records only. One producer is killed
// (no end, quiet since its second pass), one is live; a session skips a sequence
// number, a record comes twice, one comes late, three are bad, and one pass
// lies beyond the look-back.
std::vector<raw> fleet() {
  lcg r;
  writer w;
  std::vector<client> producers;
  for (int i = 0; i < 6; i++) {
    client c{true, "app-producer-" + std::to_string(i), "p-session-" + std::to_string(i), "",
             i % 2 == 0, {}, {}};
    for (int32_t p = 0; p < 3; p++)
      c.tps.emplace_back("orders", p);
    if (i < 3)
      c.tps.emplace_back("payments", i % 2);
    if (i == 5)
      c.tps.emplace_back("audit-log", 0);
    producers.push_back(c);
  }
  constexpr int PASSES = 6;
  const int64_t first = NOW / INTERVAL * INTERVAL - PASSES * INTERVAL;
  // Produced per (topic, partition, window), for the consumers.
  std::map<std::tuple<std::string, int32_t, int64_t>, int64_t> produced;
  auto producer_pass = [&](client &c, int64_t window, int64_t ts, bool end) {
    for (const auto &[topic, partition] : c.tps) {
      auto m = base(c, topic, partition, window, ts);
      m.set_sequence(c.sequence[{topic, partition}]++);
      const int64_t n = r.next(0, 3) == 0 ? 0 : r.next(1, 60);
      figures(&m, n, c.histograms, r);
      m.set_session_end(end);
      produced[{topic, partition, window}] += n;
      w.put(m);
    }
  };
  // A pass long before the look-back, by a session of its own.
  client old{true, "app-producer-old", "p-session-old", "", false, {{"orders", 0}}, {}};
  producer_pass(old, first - 2 * 3600000, first - 2 * 3600000 + INTERVAL + 10, true);
  std::vector<client> consumers = {
      {false, "app-consumer-0", "c-session-0", "g1", true, {{"orders", 0}, {"orders", 1}}, {}},
      {false, "app-consumer-1", "c-session-1", "g1", false, {{"orders", 2}, {"payments", 0}, {"payments", 1}}, {}},
      {false, "app-consumer-2", "c-session-2", "g2", true, {{"orders", 0}, {"orders", 1}, {"orders", 2}}, {}},
      {false, "app-consumer-3", "c-session-3", "team \"b\"\\\xc3\xa9", false, {{"payments", 0}, {"payments", 1}}, {}},
      {false, "app-consumer-4", "c-session-4", "idle", false, {{"orders", 0}}, {}},
  };
  std::string late;
  // Consumers report a window a pass after it was produced, so one more
  // pass of theirs ends the run.
  for (int pass = 0; pass <= PASSES; pass++) {
    const int64_t window = first + pass * INTERVAL;
    const int64_t ts = window + INTERVAL + 7 * pass;
    for (size_t i = 0; pass < PASSES && i < producers.size(); i++) {
      if (i == 4 && pass >= 2)
        continue;  // killed: its passes end here, without the end marker
      producer_pass(producers[i], window, ts + static_cast<int64_t>(i), pass == PASSES - 1 && i != 3);
    }
    if (pass == 0)
      continue;
    const int64_t cw = window - INTERVAL;
    for (size_t i = 0; i < consumers.size(); i++) {
      client &c = consumers[i];
      for (const auto &[topic, partition] : c.tps) {
        auto m = base(c, topic, partition, cw, ts + 100 + static_cast<int64_t>(i));
        int64_t n = produced[{topic, partition, cw}];
        if (c.group == "g2" && partition == 1 && pass == 2)
          n = std::max<int64_t>(0, n - 5);  // short, long enough ago to be missing
        if (c.group == "g2" && pass == PASSES)
          n = 0;  // behind
        if (c.group == "idle")
          n = 0;
        if (i == 1 && topic == "payments" && partition == 0 && pass == 3)
          n += 4;  // a surplus
        if (i == 0 && partition == 0 && pass == 3)
          n += 7;  // what the killed producer's lost pass held: unreported
        auto &seq = c.sequence[{topic, partition}];
        if (i == 0 && partition == 0 && pass == 4)
          seq++;  // a record lost on the monitoring topic
        m.set_sequence(seq++);
        figures(&m, n, c.histograms, r);
        m.set_session_end(pass == PASSES && i != 2);
        if (i == 1 && pass == 2 && partition == 2) {
          late = "\x7f" + m.SerializeAsString();  // written two passes later
          continue;
        }
        w.put(m);
        if (i == 3 && pass == 5)
          w.put(m);  // a retried produce: the same record twice
      }
    }
    if (pass == 4)
      w.put_bytes(late);
    if (pass == 3) {
      w.put_bytes("");
      w.put_bytes("\x01nope");
      w.put_bytes("\x7f\xff\xff\xff");
    }
  }
  // The live producer: no end marker, heard of two seconds ago.
  client live{true, "app-producer-live", "p-session-live", "", true, {{"payments", 1}}, {}};
  producer_pass(live, NOW / INTERVAL * INTERVAL - INTERVAL, NOW - 2000, false);
  return w.out;
}

std::string golden_dir() { return TELVANE_GOLDEN_DIR; }

// Compares with the committed text, or writes it anew.
void same_as(const std::string &name, const std::string &got) {
  const std::string path = golden_dir() + "/" + name;
  if (const char *wr = std::getenv("TELVANE_GOLDEN_WRITE"); wr && std::string(wr) == "1") {
    std::ofstream(path, std::ios::binary) << got;
    return;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << path << " missing: TELVANE_GOLDEN_WRITE=1 writes it";
  std::stringstream want;
  want << in.rdbuf();
  if (want.str() == got)
    return;
  const std::string actual = ::testing::TempDir() + "golden-" + name;
  std::ofstream(actual, std::ios::binary) << got;
  size_t at = 0;
  while (at < got.size() && at < want.str().size() && got[at] == want.str()[at])
    at++;
  ADD_FAILURE() << name << " differs from byte " << at << " on; written to " << actual << ": diff "
                << path << " " << actual;
}

std::string lines(const std::vector<std::string> &v) {
  std::string out;
  for (const std::string &s : v)
    out += s + "\n";
  return out;
}

// A reader of the view, given the fleet as it reads the topic from its
// beginning (--from-beginning), its clock at NOW.
struct run {
  model m;
  reconciler rc;
  char *tail = nullptr;
  size_t tail_size = 0;
  FILE *out = open_memstream(&tail, &tail_size);
  pipeline p;
  explicit run(const std::string &view, const std::string &labels = "topic,group",
               record_filter filter = {}, bool served = false)
      : p(options(view, filter, served, out), setup(view, labels, filter), rc, NOW) {
    p.status().lag = {{0, 0}, {1, 0}, {2, 0}};
    p.status().caught_up = true;
    for (const raw &r : fleet())
      p.take(r.bytes.data(), r.bytes.size(), r.where);
    p.tick(NOW);
    p.finish(NOW);
    fflush(out);
  }
  ~run() {
    fclose(out);
    free(tail);
  }
  run(const run &) = delete;
  run &operator=(const run &) = delete;
  static pipeline_options options(const std::string &view, const record_filter &filter,
                                  bool served, FILE *out) {
    pipeline_options o;
    o.view = view;
    o.filter = filter;
    o.served = served;
    o.monitoring_topic = "_tessarine-monitoring";
    o.version = "golden";
    o.out = out;
    return o;
  }
  // As the command line sets them up.
  model &setup(const std::string &view, const std::string &labels, const record_filter &filter) {
    m.keep_windows = view == "audit";
    m.keep_totals = view == "audit";
    m.keep_series = view == "metrics";
    m.sessions_from_start = true;
    EXPECT_TRUE(m.labels.parse(labels));
    m.scope = filter;
    rc.grace_ms = 30000;  // --grace 30s: windows of the first passes are judged
    return m;
  }
  const model &md() const { return p.md(); }
  const reconciler *recon() const { return p.recon(); }
  std::string tail_text() const { return std::string(tail, tail_size); }
  std::string metrics(int64_t now, bool shared = false, int per_power = 4) {
    metrics_options o;
    o.now_ms = now;
    o.per_power = per_power;
    o.recon_shared = shared;
    return metrics_text(p.md(), p.exposition(o));
  }
  std::string state(int64_t now) { return p.board().state_json(p.board_inputs(), now); }
};

}  // namespace

TEST(golden, tail) {
  run t("tail");
  same_as("tail.jsonl", t.tail_text());
}

TEST(golden, audit_text_json_and_check) {
  run a("audit");
  same_as("audit.txt", audit_text(a.md(), a.recon(), NOW));
  same_as("audit.json", audit_json(a.md(), a.recon(), NOW));
  same_as("audit-check.txt", lines(check_problems(a.md(), true, {"app-producer-0", "nobody"},
                                                  {"g1", "nogroup"}, NOW, a.recon())));
  record_filter g2;
  g2.group = "g2";
  run by_group("audit", "topic,group", g2);
  same_as("audit-group.txt", audit_text(by_group.md(), by_group.recon(), NOW));
  same_as("audit-group-check.txt", lines(check_problems(by_group.md(), true, NOW, by_group.recon())));
}

TEST(golden, sessions) {
  run s("sessions");
  same_as("sessions.txt", sessions_text(s.md(), NOW));
  same_as("sessions.json", sessions_json(s.md(), NOW));
  same_as("sessions-check.txt", lines(check_problems(s.md(), false, NOW)));
}

TEST(golden, metrics_with_every_label_choice) {
  // Beyond the default, with one histogram bound per power of two: the
  // bounds are the same code whatever their number.
  for (const char *labels : {"topic,group", "topic", "group", "partition", "client",
                             "topic,group,partition,client"}) {
    run m("metrics", labels);
    std::string name = labels;
    for (char &c : name)
      c = c == ',' ? '-' : c;
    same_as("metrics-" + name + ".txt", m.metrics(NOW, false, name == "topic-group" ? 4 : 1));
  }
  run shared("metrics");
  same_as("metrics-reader-group.txt", shared.metrics(NOW, true, 1));
}

TEST(golden, api_state) {
  run m("metrics", "topic,group", {}, true);
  same_as("api-state.json", m.state(NOW));
}
