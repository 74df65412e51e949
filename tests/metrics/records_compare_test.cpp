// The records of a table of message streams, fed through the real recording
// path (qvic_record_facts) and passes (qvic_send_metrics) on a hand-built
// instance and captured through the produce seam, checked two ways:
//
//  (a) against a reference written here from the window rules
//      (docs/records.md): window = ts - ts mod publish_ms; count, size and
//      latency min/max/sum (the sum stops at 2^63 - 1); the histogram
//      buckets; one record per window per pass, an empty record for a known
//      topic-partition without windows; sequences per topic-partition and
//      session; window_min/window_max over the last 10 window starts sent
//      since the last pass with windows; session_end on the last record of
//      each topic-partition in a pass that ends the session;
//  (b) against a digest of the records the code gave when it was recorded
//      (records_compare.golden beside this file: per stream its name, the
//      record count and a hash of the normalised records), so that a new
//      way of recording that changes any field of any record fails, naming
//      the stream.
//
// Regenerate the digest, after a change of the records that is meant, with
//   TELVANE_RECORDS_GOLDEN_WRITE=1 build-*/tests/records_compare_test
// It is written only when every stream also agrees with the reference; a
// normal run only compares.
//
// Normalised: session ids become their order of appearance, the pass
// timestamp the pass number (both checked first: one of each per pass).
// docs/records.md promises no order of the records within a pass, so the
// comparisons take each pass's records as a multiset sorted by (topic,
// partition, window). The fields that follow from that order (sequence,
// window_min, window_max, session_end) are checked by the rules against the
// order the records came in, and enter the digest only as what every order
// gives: a topic-partition's first sequence and record count in the pass,
// and whether one of its records ended the session. A redesign may thus
// change the order within a pass and nothing else.
//
// Streams recorded from several threads interleave differently in every
// run: for them only the totals per (topic, partition, window) are compared
// with the reference and hashed; the rules on sequences, rings and
// session_end still hold record by record.
#include "metrics/recording.h"
#include "support/test_qvic.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <deque>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

constexpr int64_t MAX = INT64_MAX;

// Topic-partition k: TOPICS[k % 3], PARTITIONS[k / 3]. One name longer than
// an entry keeps inline, partitions up to the largest.
const char *const TOPICS[] = {"orders", "t",
                              "a-topic-name-long-enough-to-live-outside-the-entry-itself-0123456789"};
const int32_t PARTITIONS[] = {0, 7, 2147483647, 1};
constexpr int MAX_TPS = 12;

const char *topic_of(int tp) { return TOPICS[tp % 3]; }
int32_t partition_of(int tp) { return PARTITIONS[tp / 3]; }

// ---------------------------------------------------------------------------
// The streams.

enum class near { one, two_62, max, wallclock };
// forward: runs in a window, now and then the next one (wrapping round) or
// a few back; back_forth: any of the windows at every message or two;
// history: each window in turn for a run of 1 to 4, then over again.
enum class walk { forward, back_forth, history };
// small: ms to seconds; wide: up to 2^40 µs (or ms); saturating: latencies
// whose sum passes 2^63 - 1 within a window.
enum class lat { small, wide, saturating };
enum class ending { terminate, expire, plain };

struct stream_def {
  const char *name;
  int client_type;  // 1 producer, 0 consumer
  int32_t publish_ms;
  bool histogram;
  near where;
  walk how;
  int windows;      // distinct windows the stream draws from
  int64_t stride;   // windows apart of two neighbouring ones
  int tps;          // topic-partitions
  int messages;
  int pass_every;   // a pass after a message with odds 1 in this
  int expire_every; // a pass ends the session with odds 1 in this (0 never)
  lat latency;
  int invalid_per_mille;  // messages without a valid timestamp
  ending last;
  uint32_t seed;
};

// Bounded so that the whole table runs in a few seconds under the
// sanitizers. "Many windows" streams hold far more than 8 windows of a
// topic-partition in one pass (the lookup, and the log of runs without
// histograms).
const stream_def STREAMS[] = {
    {"p1_producer_near_one_forward", 1, 1, false, near::one, walk::forward, 40, 1, 3, 2500, 150, 4,
     lat::small, 0, ending::terminate, 1},
    {"p1_consumer_near_max_back_forth_hist", 0, 1, true, near::max, walk::back_forth, 12, 1, 4, 2500,
     200, 5, lat::small, 20, ending::expire, 2},
    {"p1_producer_near_max_saturating", 1, 1, false, near::max, walk::forward, 2, 1, 1, 6000, 3000,
     0, lat::saturating, 0, ending::plain, 3},
    {"p7_producer_near_2_62_back_forth_hist", 1, 7, true, near::two_62, walk::back_forth, 20, 1, 5,
     3000, 250, 6, lat::wide, 10, ending::terminate, 4},
    {"p7_consumer_near_one_history", 0, 7, false, near::one, walk::history, 200, 3, 3, 3000, 1500, 3,
     lat::wide, 5, ending::terminate, 5},
    {"p1000_producer_near_2_62_many_windows", 1, 1000, false, near::two_62, walk::history, 300, 7919,
     2, 4000, 3000, 0, lat::small, 0, ending::terminate, 6},
    {"p1000_producer_near_2_62_many_windows_hist", 1, 1000, true, near::two_62, walk::history, 300,
     7919, 2, 4000, 3000, 0, lat::wide, 0, ending::terminate, 6},
    {"p1000_consumer_near_max_many_windows", 0, 1000, false, near::max, walk::history, 150, 311, 4,
     3000, 1200, 4, lat::wide, 15, ending::expire, 7},
    {"p1000_consumer_near_max_many_windows_hist", 0, 1000, true, near::max, walk::history, 150, 311,
     4, 3000, 1200, 4, lat::wide, 15, ending::expire, 7},
    {"p15000_producer_wallclock_forward_expiries", 1, 15000, false, near::wallclock, walk::forward,
     30, 1, 12, 3000, 100, 3, lat::small, 30, ending::terminate, 8},
    {"p15000_consumer_wallclock_back_forth_hist", 0, 15000, true, near::wallclock, walk::back_forth,
     12, 1, 6, 3000, 300, 5, lat::small, 30, ending::terminate, 9},
    // Back and forth among a few windows, many times over in one pass.
    {"p15000_producer_back_forth_one_pass", 1, 15000, false, near::wallclock, walk::back_forth, 12,
     1, 1, 6000, 1000000, 0, lat::small, 0, ending::terminate, 10},
    {"p15000_producer_near_one_history", 1, 15000, false, near::one, walk::history, 60, 1, 3, 2500,
     800, 0, lat::wide, 0, ending::plain, 11},
    {"p86400000_producer_near_max_saturating_hist", 1, 86400000, true, near::max, walk::forward, 2,
     1, 1, 6000, 3000, 3, lat::saturating, 10, ending::terminate, 12},
    {"p86400000_consumer_near_one_saturating", 0, 86400000, false, near::one, walk::back_forth, 6, 1,
     3, 3000, 700, 4, lat::saturating, 10, ending::expire, 13},
    {"p86400000_consumer_near_one_saturating_hist", 0, 86400000, true, near::one, walk::back_forth, 6,
     1, 3, 3000, 700, 4, lat::saturating, 10, ending::expire, 13},
    {"p86400000_consumer_near_2_62_forward", 0, 86400000, false, near::two_62, walk::forward, 25, 13,
     5, 2500, 120, 0, lat::small, 0, ending::terminate, 14},
};

struct message_ev {
  int tp;
  int64_t ts;
  rd_kafka_timestamp_type_t type;
  int64_t size, latency_us, now;
};
struct event {
  bool pass;
  message_ev m;
  bool expire, terminate;
};

// Unsigned draws, identical on every standard library.
struct rng {
  std::mt19937_64 g;
  explicit rng(uint64_t seed) : g(seed) {}
  uint64_t below(uint64_t n) { return g() % n; }
  int64_t range(int64_t lo, int64_t hi) {  // lo..hi, both included
    return lo + static_cast<int64_t>(below(static_cast<uint64_t>(hi - lo) + 1));
  }
  int64_t log_wide(int bits) {  // spread over magnitudes up to 2^bits
    const uint64_t b = below(static_cast<uint64_t>(bits) + 1);
    return static_cast<int64_t>(b == 0 ? 0 : g() & ((uint64_t{1} << b) - 1));
  }
};

int64_t add_sat(int64_t a, int64_t b) {
  int64_t r;
  return __builtin_add_overflow(a, b, &r) ? (b > 0 ? MAX : INT64_MIN) : r;
}

// Start of the stream's window k, k in 0 .. windows - 1.
int64_t window_start(const stream_def &s, int k) {
  const int64_t p = s.publish_ms, span = static_cast<int64_t>(s.windows - 1) * s.stride;
  const int64_t off = static_cast<int64_t>(k) * s.stride;
  switch (s.where) {
    case near::one:
      return off * p;
    case near::two_62:
      return ((int64_t{1} << 62) / p - span / 2 + off) * p;
    case near::max:
      return (MAX / p - span + off) * p;
    case near::wallclock:
      break;
  }
  return (1700000000000 / p + off) * p;
}

std::vector<event> generate(const stream_def &s) {
  rng r(0x5eed0000ull + s.seed);
  std::vector<event> out;
  auto pass = [&](bool expire, bool terminate) { out.push_back({true, {}, expire, terminate}); };
  pass(false, false);  // no entry yet: nothing is sent
  int w = 0, run = 0;
  for (int i = 0; i < s.messages; i++) {
    switch (s.how) {
      case walk::forward: {
        const uint64_t x = r.below(100);
        if (x >= 70 && x < 95)
          w = (w + 1) % s.windows;
        else if (x >= 95)
          w = std::max(0, w - 1 - static_cast<int>(r.below(3)));
        break;
      }
      case walk::back_forth:
        if (r.below(2))
          w = static_cast<int>(r.below(static_cast<uint64_t>(s.windows)));
        break;
      case walk::history:
        if (run-- <= 0) {
          w = (w + 1) % s.windows;
          run = static_cast<int>(r.below(4));
        }
        break;
    }
    message_ev m{};
    // Half the messages to one topic-partition per stretch of about a
    // hundred events, so that the others get empty records; the rest to
    // any of those seen so far and the next one.
    const int seen = std::min(s.tps, 1 + i * s.tps * 2 / s.messages);
    m.tp = r.below(2) ? static_cast<int>(out.size() / 97 % static_cast<size_t>(seen))
                      : static_cast<int>(r.below(static_cast<uint64_t>(seen)));
    const int64_t start = window_start(s, w), p = s.publish_ms;
    // The edges of a window as often as its inside.
    const uint64_t edge = r.below(4);
    const int64_t in = edge == 0 ? 0 : edge == 1 ? p - 1 : r.range(0, p - 1);
    m.ts = std::max<int64_t>(1, add_sat(start, in));
    m.type = r.below(2) ? RD_KAFKA_TIMESTAMP_CREATE_TIME : RD_KAFKA_TIMESTAMP_LOG_APPEND_TIME;
    if (static_cast<int>(r.below(1000)) < s.invalid_per_mille) {
      switch (r.below(4)) {
        case 0: m.ts = 0; break;
        case 1: m.ts = -1; break;
        case 2: m.ts = INT64_MIN; break;
        default: m.type = RD_KAFKA_TIMESTAMP_NOT_AVAILABLE; break;
      }
    }
    m.size = r.below(8) == 0 ? 0 : r.range(1, 5000);
    if (s.client_type != 0) {
      m.now = 0;
      switch (s.latency) {
        case lat::small: m.latency_us = r.range(0, 3000000); break;
        case lat::wide: m.latency_us = r.log_wide(40); break;
        case lat::saturating: m.latency_us = r.range(MAX / 2, MAX); break;
      }
      if (r.below(20) == 0)
        m.latency_us = -1;  // librdkafka knows none
    } else {
      m.latency_us = -1;
      int64_t delta = 0;
      switch (s.latency) {
        case lat::small: delta = r.range(-3, 5000); break;  // some ahead of the clock
        case lat::wide: delta = r.log_wide(40) - 2; break;
        case lat::saturating: break;  // the clock is near 2^63 instead
      }
      m.now = s.latency == lat::saturating ? MAX - r.range(0, 1000)
                                           : std::max<int64_t>(0, add_sat(m.ts, delta));
    }
    // A clock near 2^63 only serves latencies: the hourly line of messages
    // without timestamp adds an hour to the clock it last saw. One clock
    // for them all, so that each stream writes that line once.
    if (m.ts <= 0 || m.type == RD_KAFKA_TIMESTAMP_NOT_AVAILABLE)
      m.now = 1700000000000;
    out.push_back({false, m, false, false});
    if (r.below(static_cast<uint64_t>(s.pass_every)) == 0) {
      pass(s.expire_every && r.below(static_cast<uint64_t>(s.expire_every)) == 0, false);
      if (r.below(8) == 0)
        pass(false, false);  // one right after the other: empty records only
    }
  }
  pass(s.last == ending::expire, s.last == ending::terminate);
  return out;
}

// ---------------------------------------------------------------------------
// Records as captured, and the reference.

struct record {
  size_t pass;
  int session;  // order of appearance of the session id
  std::string topic;
  int32_t partition;
  uint32_t kind;
  int64_t window, count, size, sum, min, max;
  int64_t sequence, wmin, wmax;
  bool end;
  uint32_t client_type;
  std::string client_id, group_id, cluster_id;
  int32_t publish_ms;
  uint32_t hist_scheme, hist_first;
  std::vector<uint64_t> hist;
  std::vector<uint32_t> tags;
};

auto sort_key(const record &r) { return std::tie(r.topic, r.partition, r.window, r.kind); }

// The bucket of a latency in µs, from docs/records.md: one per µs below 8,
// then 8 per power of two.
uint32_t bucket_of(int64_t us) {
  if (us < 8)
    return us < 0 ? 0 : static_cast<uint32_t>(us);
  int e = 3;
  while (e < 62 && (us >> (e + 1)) != 0)
    e++;
  const int64_t sub = (us >> (e - 3)) - 8;  // 0..7
  return static_cast<uint32_t>(8 + 8 * (e - 3) + sub);
}

struct ref_window {
  int64_t count = 0, size = 0, sum = 0, min = 0, max = 0;
  std::map<uint32_t, uint64_t> hist;
  void add(int64_t latency, uint32_t bucket, int64_t sz) {
    min = count == 0 ? latency : std::min(min, latency);
    max = count == 0 ? latency : std::max(max, latency);
    count++;
    size += sz;
    sum = add_sat(sum, latency);  // latencies are never negative
    hist[bucket]++;
  }
};

struct reference {
  reference(int type, int32_t ms, bool hist) : client_type(type), publish_ms(ms), histogram(hist) {}
  int client_type;
  int32_t publish_ms;
  bool histogram;
  std::map<int, std::map<int64_t, ref_window>> pending;  // known tps and their windows
  int64_t ignored = 0;
  int raw_session = 0;
  std::map<int, int> session_rank;  // raw session -> order of appearance

  // What the window rules make of one message.
  void message(const message_ev &m) {
    if (m.ts <= 0 || m.type == RD_KAFKA_TIMESTAMP_NOT_AVAILABLE) {
      ignored++;
      return;
    }
    int64_t latency = client_type != 0 ? m.latency_us / 1000 : m.now - m.ts;
    latency = std::max<int64_t>(latency, 0);
    const int64_t us = client_type != 0 ? m.latency_us
                       : latency < MAX / 1000 ? latency * 1000
                                              : MAX;
    const int64_t window = m.ts - m.ts % publish_ms;
    pending[m.tp][window].add(latency, bucket_of(us), m.size);
  }

  // The records of a pass, sorted; sequence, ring and end are left to the
  // rules on the order the records come in.
  std::vector<record> pass(size_t number, bool expire) {
    std::vector<record> out;
    for (auto &[tp, windows] : pending) {
      auto base = [&, tp = tp] {
        record r{};
        r.pass = number;
        r.topic = topic_of(tp);
        r.partition = partition_of(tp);
        r.client_type = static_cast<uint32_t>(client_type);
        r.client_id = "app";
        r.group_id = client_type == 0 ? "cmp-group" : "";
        r.cluster_id = "cmp-cluster";
        r.publish_ms = publish_ms;
        return r;
      };
      if (windows.empty()) {
        record r = base();
        r.kind = 2;
        out.push_back(r);
      }
      for (auto &[window, w] : windows) {
        record r = base();
        r.window = window;
        r.count = w.count;
        r.size = w.size;
        r.sum = w.sum;
        r.min = w.min;
        r.max = w.max;
        if (histogram) {
          r.hist_scheme = 1;
          r.hist_first = w.hist.begin()->first;
          r.hist.assign(w.hist.rbegin()->first - r.hist_first + 1, 0);
          for (auto [b, n] : w.hist)
            r.hist[b - r.hist_first] = n;
        }
        out.push_back(r);
      }
      windows.clear();
    }
    if (!out.empty() && !session_rank.count(raw_session))
      session_rank[raw_session] = static_cast<int>(session_rank.size());
    for (record &r : out)
      r.session = session_rank.count(raw_session) ? session_rank[raw_session] : -1;
    if (expire)
      raw_session++;
    std::sort(out.begin(), out.end(),
              [](const record &a, const record &b) { return sort_key(a) < sort_key(b); });
    return out;
  }
};

// The tags a record must carry: proto3 sends a field when it is not zero.
std::vector<uint32_t> tags_of(const record &r) {
  std::vector<uint32_t> t;
  auto on = [&](uint32_t tag, bool present) {
    if (present)
      t.push_back(tag);
  };
  on(1, r.client_type != 0);
  on(2, !r.client_id.empty());
  on(3, !r.group_id.empty());
  on(4, true);
  on(5, r.sequence != 0);
  on(6, r.window != 0);
  on(7, true);
  on(8, true);
  on(9, r.partition != 0);
  on(10, r.count != 0);
  on(11, r.size != 0);
  on(13, r.sum != 0);
  on(14, r.min != 0);
  on(15, r.max != 0);
  on(16, r.publish_ms != 0);
  on(17, r.kind != 0);
  on(18, r.end);
  on(19, r.wmin != 0);
  on(20, r.wmax != 0);
  on(22, !r.cluster_id.empty());
  on(100, r.hist_scheme != 0);
  on(101, r.hist_first != 0);
  on(102, !r.hist.empty());
  return t;
}

// Takes the records captured since the last call as the records of pass
// `number`, normalising its timestamp and session id.
struct capture {
  std::vector<std::vector<record>> passes;  // in the order they came
  std::map<std::string, int> sessions;

  void take(size_t number) {
    std::vector<record> out;
    int64_t stamp = 0;
    std::string session;
    for (size_t i = 0; i < captured.size(); i++) {
      const monitoring::MonitoringMessage &m = captured[i].msg;
      if (i == 0) {
        stamp = m.timestamp();
        session = m.session_id();
        EXPECT_EQ(session.size(), 32u);
        EXPECT_EQ(session.find_first_not_of("0123456789abcdef"), std::string::npos) << session;
      }
      EXPECT_EQ(m.timestamp(), stamp) << "pass " << number << ": one timestamp per pass";
      EXPECT_EQ(m.session_id(), session) << "pass " << number << ": one session per pass";
      if (!sessions.count(m.session_id()))
        sessions[m.session_id()] = static_cast<int>(sessions.size());
      record r{};
      r.pass = number;
      r.session = sessions[m.session_id()];
      r.topic = m.topic();
      r.partition = m.partition();
      r.kind = m.record_kind();
      r.window = m.window();
      r.count = m.count();
      r.size = m.size();
      r.sum = m.latency_sum();
      r.min = m.latency_min();
      r.max = m.latency_max();
      r.sequence = m.sequence();
      r.wmin = m.window_min();
      r.wmax = m.window_max();
      r.end = m.session_end();
      r.client_type = m.client_type();
      r.client_id = m.client_id();
      r.group_id = m.group_id();
      r.cluster_id = m.cluster_id();
      r.publish_ms = m.publish_interval_ms();
      r.hist_scheme = m.latency_hist_scheme();
      r.hist_first = m.latency_hist_first();
      r.hist.assign(m.latency_hist_counts().begin(), m.latency_hist_counts().end());
      r.tags = captured[i].tags;
      out.push_back(std::move(r));
    }
    captured.clear();
    passes.push_back(std::move(out));
  }
};

// The rules that depend on the order the records of a pass came in, over
// all passes of a run: sequences from 0 per topic-partition and session,
// the ring of the last 10 window starts since the last pass with windows,
// session_end on the last record of each topic-partition of a pass that
// ends the session, a topic-partition once known in every later pass, and
// a window at most once per pass. Returns failures counted.
struct pass_kind {
  bool expire, terminate;
};
int check_order_rules(const std::string &name, const std::vector<std::vector<record>> &passes,
                      const std::vector<pass_kind> &kinds) {
  int failures = 0;
  auto fail = [&](const std::string &what) {
    if (failures++ < 10)
      ADD_FAILURE() << name << ": " << what;
  };
  std::map<std::pair<std::string, int32_t>, int64_t> next_seq;
  std::map<std::pair<std::string, int32_t>, std::deque<int64_t>> ring;
  std::set<std::pair<std::string, int32_t>> known;
  for (size_t p = 0; p < passes.size(); p++) {
    const bool end = kinds[p].expire || kinds[p].terminate;
    std::map<std::pair<std::string, int32_t>, size_t> last_of;
    std::set<std::tuple<std::string, int32_t, int64_t>> windows;
    std::set<std::pair<std::string, int32_t>> with_windows, in_pass;
    for (size_t i = 0; i < passes[p].size(); i++) {
      const record &r = passes[p][i];
      const auto key = std::make_pair(r.topic, r.partition);
      const std::string where = "pass " + std::to_string(p) + " " + r.topic + "/" +
                                std::to_string(r.partition) + " window " +
                                std::to_string(r.window) + ": ";
      in_pass.insert(key);
      if (r.sequence != next_seq[key])
        fail(where + "sequence " + std::to_string(r.sequence) + ", want " +
             std::to_string(next_seq[key]));
      next_seq[key] = r.sequence + 1;
      int64_t lo = -1, hi = -1;
      for (int64_t v : ring[key]) {
        lo = lo == -1 || v < lo ? v : lo;
        hi = hi == -1 || v > hi ? v : hi;
      }
      if (r.wmin != lo || r.wmax != hi)
        fail(where + "window_min/max " + std::to_string(r.wmin) + "/" + std::to_string(r.wmax) +
             ", want " + std::to_string(lo) + "/" + std::to_string(hi));
      ring[key].push_back(r.window);
      if (ring[key].size() > 10)
        ring[key].pop_front();
      if (r.kind == 0) {
        with_windows.insert(key);
        if (!windows.insert({r.topic, r.partition, r.window}).second)
          fail(where + "a window twice in one pass");
      }
      last_of[key] = i;
    }
    for (size_t i = 0; i < passes[p].size(); i++) {
      const record &r = passes[p][i];
      const auto key = std::make_pair(r.topic, r.partition);
      const bool want = end && last_of[key] == i;
      if (r.end != want)
        fail("pass " + std::to_string(p) + " " + r.topic + "/" + std::to_string(r.partition) +
             " window " + std::to_string(r.window) + ": session_end " + std::to_string(r.end));
      if (r.kind == 2 && with_windows.count(key))
        fail("pass " + std::to_string(p) + " " + r.topic + ": an empty record beside windows");
    }
    for (const auto &k : known)
      if (!in_pass.count(k))
        fail("pass " + std::to_string(p) + ": " + k.first + "/" + std::to_string(k.second) +
             " known but not reported");
    known.insert(in_pass.begin(), in_pass.end());
    for (const auto &k : with_windows)
      ring[k].clear();
    if (kinds[p].expire)
      next_seq.clear();
  }
  return failures;
}

// Field by field, a sorted pass of the reference against one of the code.
int compare_pass(const std::string &name, size_t p, const std::vector<record> &want,
                 std::vector<record> got) {
  std::sort(got.begin(), got.end(),
            [](const record &a, const record &b) { return sort_key(a) < sort_key(b); });
  int failures = 0;
  auto fail = [&](const std::string &what) {
    if (failures++ < 10)
      ADD_FAILURE() << name << ": pass " << p << ": " << what;
  };
  if (got.size() != want.size())
    fail(std::to_string(got.size()) + " records, want " + std::to_string(want.size()));
  for (size_t i = 0; i < std::min(got.size(), want.size()); i++) {
    const record &g = got[i], &w = want[i];
    const std::string at =
        g.topic + "/" + std::to_string(g.partition) + " window " + std::to_string(g.window) + ": ";
    auto field = [&](const char *f, auto a, auto b) {
      if (a != b) {
        std::ostringstream o;
        o << at << f << " " << a << ", want " << b;
        fail(o.str());
      }
    };
    field("topic", g.topic, w.topic);
    field("partition", g.partition, w.partition);
    field("window", g.window, w.window);
    field("record_kind", g.kind, w.kind);
    field("count", g.count, w.count);
    field("size", g.size, w.size);
    field("latency_sum", g.sum, w.sum);
    field("latency_min", g.min, w.min);
    field("latency_max", g.max, w.max);
    field("session", g.session, w.session);
    field("client_type", g.client_type, w.client_type);
    field("client_id", g.client_id, w.client_id);
    field("group_id", g.group_id, w.group_id);
    field("cluster_id", g.cluster_id, w.cluster_id);
    field("publish_interval_ms", g.publish_ms, w.publish_ms);
    field("latency_hist_scheme", g.hist_scheme, w.hist_scheme);
    field("latency_hist_first", g.hist_first, w.hist_first);
    if (g.hist != w.hist)
      fail(at + "latency_hist_counts differ");
    if (g.tags != tags_of(g))
      fail(at + "fields on the wire are not those set");
  }
  return failures;
}

// ---------------------------------------------------------------------------
// The digest.

uint64_t fnv1a(const std::string &s, uint64_t h = 1469598103934665603ull) {
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

std::string hex(uint64_t v) {
  char buf[17];
  snprintf(buf, sizeof buf, "%016" PRIx64, v);
  return buf;
}

// One pass, sorted, the order-dependent fields as every order gives them.
std::string canonical_pass(size_t p, std::vector<record> recs) {
  std::sort(recs.begin(), recs.end(),
            [](const record &a, const record &b) { return sort_key(a) < sort_key(b); });
  std::ostringstream o;
  o << "pass " << p << "\n";
  std::map<std::pair<std::string, int32_t>, std::tuple<int64_t, int, int>> per_tp;
  for (const record &r : recs) {
    o << r.session << " " << r.topic << " " << r.partition << " " << r.kind << " " << r.window
      << " " << r.count << " " << r.size << " " << r.sum << " " << r.min << " " << r.max << " "
      << r.client_type << " " << r.client_id << " " << r.group_id << " " << r.cluster_id << " "
      << r.publish_ms << " " << r.hist_scheme << " " << r.hist_first << " [";
    for (uint64_t n : r.hist)
      o << n << ",";
    o << "] tags";
    for (uint32_t t : r.tags)
      if (t != 5 && t != 18 && t != 19 && t != 20)
        o << " " << t;
    o << "\n";
    auto key = std::make_pair(r.topic, r.partition);
    auto it = per_tp.find(key);
    if (it == per_tp.end())
      per_tp[key] = {r.sequence, 1, static_cast<int>(r.end)};
    else {
      auto &[first, n, ends] = it->second;
      first = std::min(first, r.sequence);
      n++;
      ends += r.end;
    }
  }
  for (const auto &[k, v] : per_tp)
    o << "tp " << k.first << " " << k.second << " first " << std::get<0>(v) << " records "
      << std::get<1>(v) << " ends " << std::get<2>(v) << "\n";
  return o.str();
}

struct golden_line {
  size_t n;
  std::string hash;
};

const char *GOLDEN_HEADER =
    "# Digest of the records of each stream of records_compare_test.cpp, as the\n"
    "# code gave them when recorded: stream, records (totals for threaded\n"
    "# streams), hash of the normalised records. Regenerate with\n"
    "# TELVANE_RECORDS_GOLDEN_WRITE=1 (see the test's first comment).\n";

std::map<std::string, golden_line> &golden() {
  static std::map<std::string, golden_line> g = [] {
    std::map<std::string, golden_line> m;
    std::ifstream in(RECORDS_GOLDEN_PATH);
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#')
        continue;
      std::istringstream ls(line);
      std::string name, hash;
      size_t n = 0;
      if (ls >> name >> n >> hash)
        m[name] = {n, hash};
    }
    return m;
  }();
  return g;
}

// The streams whose digest this run computed.
std::set<std::string> &computed() {
  static std::set<std::string> names;
  return names;
}

bool write_golden() {
  const char *v = getenv("TELVANE_RECORDS_GOLDEN_WRITE");
  return v && std::string(v) == "1";
}

// Compares a stream's digest with its golden line, or, when writing, keeps
// it for the file.
void check_digest(const std::string &name, size_t n, uint64_t hash) {
  computed().insert(name);
  if (write_golden()) {
    golden()[name] = {n, hex(hash)};
    return;
  }
  auto it = golden().find(name);
  if (it == golden().end()) {
    ADD_FAILURE() << name << ": no line in " << RECORDS_GOLDEN_PATH;
    return;
  }
  EXPECT_TRUE(it->second.n == n && it->second.hash == hex(hash))
      << name << ": the records differ from those recorded (golden " << it->second.n << " "
      << it->second.hash << ", now " << n << " " << hex(hash) << ")";
}

void save_golden(const std::vector<std::string> &order) {
  std::ofstream out(RECORDS_GOLDEN_PATH, std::ios::trunc);
  out << GOLDEN_HEADER;
  for (const std::string &name : order)
    if (golden().count(name))
      out << name << " " << golden()[name].n << " " << golden()[name].hash << "\n";
  ASSERT_TRUE(out.good()) << RECORDS_GOLDEN_PATH;
}

// ---------------------------------------------------------------------------
// Running a stream on one thread.

void run_one_thread(const stream_def &s) {
  SCOPED_TRACE(s.name);
  ASSERT_LE(s.tps, MAX_TPS);
  const std::vector<event> events = generate(s);
  test_qvic t(s.client_type, s.publish_ms, s.client_type == 0 ? "cmp-group" : nullptr);
  t.know_cluster("cmp-cluster");
  t.qi->histogram = s.histogram;
  reference ref(s.client_type, s.publish_ms, s.histogram);
  capture got;
  std::vector<std::vector<record>> want;
  std::vector<pass_kind> kinds;
  for (const event &e : events) {
    if (!e.pass) {
      message_facts f{topic_of(e.m.tp), partition_of(e.m.tp), e.m.size, e.m.ts, e.m.type,
                      e.m.latency_us, 1000 + static_cast<int64_t>(kinds.size())};
      qvic_record_facts(t.qi, f, e.m.now);
      ref.message(e.m);
      continue;
    }
    // Sessions end only where the stream says: at once, or never.
    t.qi->session_expiry_ts = e.expire ? 0 : MAX;
    if (e.terminate)
      publish_request_stop(t.qi);
    t.pass();
    got.take(kinds.size());
    want.push_back(ref.pass(kinds.size(), e.expire));
    kinds.push_back({e.expire, e.terminate});
  }

  int failures = check_order_rules(s.name, got.passes, kinds);
  size_t records = 0;
  uint64_t hash = fnv1a(s.name);
  for (size_t p = 0; p < kinds.size(); p++) {
    if (failures < 10)
      failures += compare_pass(s.name, p, want[p], got.passes[p]);
    records += got.passes[p].size();
    hash = fnv1a(canonical_pass(p, got.passes[p]), hash);
  }
  EXPECT_EQ(t.qi->ignored_cnt, ref.ignored) << s.name << ": messages without valid timestamp";
  // Compared whatever (a) found, so that each check names the stream; a
  // digest is written only of records that agree with the rules.
  if (!failures || !write_golden())
    check_digest(s.name, records, hash);
  // What the stream exercised, to see that the table covers what it says.
  size_t most_windows = 0, saturated = 0, ends = 0, empty = 0;
  for (const auto &p : got.passes) {
    std::map<std::pair<std::string, int32_t>, size_t> per_tp;
    for (const record &r : p) {
      most_windows = std::max(most_windows, r.kind == 0 ? ++per_tp[{r.topic, r.partition}] : 0);
      saturated += r.sum == MAX;
      ends += r.end;
      empty += r.kind == 2;
    }
  }
  printf("%s: %zu messages (%lld without timestamp), %zu passes, %zu sessions, %zu records "
         "(%zu empty, %zu session_end, %zu sums at 2^63-1), up to %zu windows of a "
         "topic-partition in a pass\n",
         s.name, events.size() - kinds.size(), static_cast<long long>(ref.ignored), kinds.size(),
         got.sessions.size(), records, empty, ends, saturated, most_windows);
}

// ---------------------------------------------------------------------------
// Streams from several threads, in the shapes of recording_model_test:
// each topic-partition by one thread, all of them by all threads, or all by
// all in phases (every thread's messages of a window before any of the
// next). Passes run at points of their own meanwhile.

enum class shape { disjoint, shared, shared_in_phases };
struct threaded_def {
  const char *name;
  shape how;
  int client_type;
  int32_t publish_ms;
  bool histogram;
  near where;
  int expire_every;  // every n-th pass ends the session (0 never)
  uint32_t seed;
};
const threaded_def THREADED[] = {
    {"mt_disjoint_producer_p15000", shape::disjoint, 1, 15000, false, near::wallclock, 0, 21},
    {"mt_shared_producer_p15000_hist", shape::shared, 1, 15000, true, near::wallclock, 5, 22},
    {"mt_shared_consumer_p7_near_max_hist", shape::shared, 0, 7, true, near::max, 0, 23},
    {"mt_phases_producer_p1000_near_2_62", shape::shared_in_phases, 1, 1000, false, near::two_62, 7,
     24},
    {"mt_phases_consumer_p1_near_one_hist", shape::shared_in_phases, 0, 1, true, near::one, 0, 25},
};
constexpr int THREADS = 8, MT_TPS = 8, MT_WINDOWS = 40, MT_PER_WINDOW = 16;

int thread_of(shape how, int tp, int window, int k) {
  if (how == shape::disjoint)
    return tp % THREADS;
  if (how == shape::shared_in_phases)
    return (k % (THREADS / 2) + window * 3) % THREADS;
  return (k + window) % THREADS;
}

// Totals per (topic, partition, window) over all records of a run.
using totals = std::map<std::tuple<std::string, int32_t, int64_t>, ref_window>;

totals totals_of(const std::vector<std::vector<record>> &passes) {
  totals out;
  for (const auto &pass : passes)
    for (const record &r : pass) {
      if (r.kind != 0)
        continue;
      ref_window &w = out[{r.topic, r.partition, r.window}];
      w.min = w.count == 0 ? r.min : std::min(w.min, r.min);
      w.max = w.count == 0 ? r.max : std::max(w.max, r.max);
      w.count += r.count;
      w.size += r.size;
      w.sum = add_sat(w.sum, r.sum);
      uint64_t in_hist = 0;
      for (size_t i = 0; i < r.hist.size(); i++) {
        if (r.hist[i])
          w.hist[r.hist_first + static_cast<uint32_t>(i)] += r.hist[i];
        in_hist += r.hist[i];
      }
      if (r.hist_scheme) {
        EXPECT_EQ(static_cast<int64_t>(in_hist), r.count) << "a histogram adds up to its count";
      }
    }
  return out;
}

std::string canonical_totals(const totals &t) {
  std::ostringstream o;
  for (const auto &[k, w] : t) {
    o << std::get<0>(k) << " " << std::get<1>(k) << " " << std::get<2>(k) << " " << w.count << " "
      << w.size << " " << w.sum << " " << w.min << " " << w.max;
    for (auto [b, n] : w.hist)
      o << " " << b << ":" << n;
    o << "\n";
  }
  return o.str();
}

void run_threaded(const threaded_def &d) {
  SCOPED_TRACE(d.name);
  // The stream as the window rules see it, one message at a time.
  stream_def s{d.name, d.client_type, d.publish_ms, d.histogram, d.where, walk::forward,
               MT_WINDOWS, 7919, MT_TPS, 0, 1, 0, lat::wide, 0, ending::terminate, d.seed};
  rng r(0x7ead0000ull + d.seed);
  reference ref(d.client_type, d.publish_ms, d.histogram);
  std::vector<std::vector<message_ev>> orders(THREADS);
  std::vector<std::vector<int>> windows_of(THREADS);
  for (int tp = 0; tp < MT_TPS; tp++)
    for (int w = 0; w < MT_WINDOWS; w++)
      for (int k = 0; k < MT_PER_WINDOW; k++) {
        message_ev m{};
        m.tp = tp;
        const uint64_t edge = r.below(4);  // the edges of a window as often as its inside
        const int64_t in = edge == 0 ? 0 : edge == 1 ? d.publish_ms - 1 : r.range(0, d.publish_ms - 1);
        m.ts = std::max<int64_t>(1, add_sat(window_start(s, w), in));
        m.type = RD_KAFKA_TIMESTAMP_CREATE_TIME;
        m.size = r.range(0, 3000);
        m.latency_us = d.client_type != 0 ? r.log_wide(36) : -1;
        m.now = d.client_type != 0 ? 0 : add_sat(m.ts, r.log_wide(30) - 2);
        ref.message(m);
        const auto th = static_cast<size_t>(thread_of(d.how, tp, w, k));
        orders[th].push_back(m);
        windows_of[th].push_back(w);
      }
  // Each thread's messages shuffled (in phases: within each window).
  for (size_t th = 0; th < THREADS; th++) {
    std::vector<size_t> idx(orders[th].size());
    for (size_t i = 0; i < idx.size(); i++)
      idx[i] = i;
    for (size_t i = idx.size(); i > 1; i--)
      std::swap(idx[i - 1], idx[r.below(i)]);
    if (d.how == shape::shared_in_phases)
      std::stable_sort(idx.begin(), idx.end(),
                       [&](size_t a, size_t b) { return windows_of[th][a] < windows_of[th][b]; });
    std::vector<message_ev> o;
    std::vector<int> w;
    for (size_t i : idx) {
      o.push_back(orders[th][i]);
      w.push_back(windows_of[th][i]);
    }
    orders[th] = o;
    windows_of[th] = w;
  }

  test_qvic t(d.client_type, d.publish_ms, d.client_type == 0 ? "cmp-group" : nullptr);
  t.know_cluster("cmp-cluster");
  t.qi->histogram = d.histogram;
  capture got;
  std::vector<pass_kind> kinds;
  std::atomic<int> running{THREADS};
  std::barrier phase(THREADS);
  std::vector<std::thread> threads;
  for (int i = 0; i < THREADS; i++)
    threads.emplace_back([&, i] {
      const auto u = static_cast<size_t>(i);
      int window = 0;
      for (size_t j = 0; j < orders[u].size(); j++) {
        for (; d.how == shape::shared_in_phases && window < windows_of[u][j]; window++)
          phase.arrive_and_wait();
        if (j % 8 == 7)  // now and then a pause, so that passes fall between messages
          std::this_thread::sleep_for(std::chrono::microseconds(100));
        const message_ev &m = orders[u][j];
        message_facts f{topic_of(m.tp), partition_of(m.tp), m.size, m.ts, m.type, m.latency_us,
                        static_cast<int64_t>(j)};
        qvic_record_facts(t.qi, f, m.now);
      }
      for (; d.how == shape::shared_in_phases && window < MT_WINDOWS - 1; window++)
        phase.arrive_and_wait();
      running--;
    });
  auto pass = [&](bool expire, bool terminate) {
    t.qi->session_expiry_ts = expire ? 0 : MAX;
    if (terminate)
      publish_request_stop(t.qi);
    t.pass();
    got.take(kinds.size());
    kinds.push_back({expire, terminate});
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (int n = 1; running > 0 && n < 100000 && std::chrono::steady_clock::now() < deadline; n++) {
    std::this_thread::sleep_for(std::chrono::microseconds(r.below(300)));
    pass(d.expire_every && n % d.expire_every == 0, false);
  }
  for (auto &th : threads)
    th.join();
  pass(false, true);

  check_order_rules(d.name, got.passes, kinds);
  // Every record's identity, and the totals of every window.
  for (const auto &p : got.passes)
    for (const record &rec : p) {
      EXPECT_EQ(rec.client_type, static_cast<uint32_t>(d.client_type));
      EXPECT_EQ(rec.publish_ms, d.publish_ms);
      EXPECT_EQ(rec.cluster_id, "cmp-cluster");
      EXPECT_EQ(rec.hist_scheme != 0, d.histogram && rec.kind == 0);
      EXPECT_EQ(rec.tags, tags_of(rec)) << d.name << ": fields on the wire are not those set";
    }
  std::vector<record> all = ref.pass(0, false);
  totals want;
  for (const record &rec : all) {
    ref_window &w = want[{rec.topic, rec.partition, rec.window}];
    w.count = rec.count;
    w.size = rec.size;
    w.sum = rec.sum;
    w.min = rec.min;
    w.max = rec.max;
    for (size_t i = 0; i < rec.hist.size(); i++)
      if (rec.hist[i])
        w.hist[rec.hist_first + static_cast<uint32_t>(i)] = rec.hist[i];
  }
  const totals have = totals_of(got.passes);
  const std::string want_text = canonical_totals(want), have_text = canonical_totals(have);
  EXPECT_EQ(have.size(), want.size()) << d.name << ": windows";
  const bool agree = have_text == want_text;
  EXPECT_TRUE(agree) << d.name << ": totals per window differ from the window rules";
  if (agree || !write_golden())
    check_digest(d.name, have.size(), fnv1a(have_text, fnv1a(d.name)));
  size_t records = 0;
  for (const auto &p : got.passes)
    records += p.size();
  printf("%s: %d messages, %zu passes, %zu records, %zu windows\n", d.name,
         MT_TPS * MT_WINDOWS * MT_PER_WINDOW, kinds.size(), records, have.size());
}

std::vector<std::string> all_names() {
  std::vector<std::string> names;
  for (const stream_def &s : STREAMS)
    names.push_back(s.name);
  for (const threaded_def &d : THREADED)
    names.push_back(d.name);
  return names;
}

}  // namespace

TEST(records_compare, one_thread_streams_match_the_window_rules_and_the_digest) {
  for (const stream_def &s : STREAMS)
    run_one_thread(s);
}

TEST(records_compare, threaded_streams_match_the_window_rules_and_the_digest) {
  for (const threaded_def &d : THREADED)
    run_threaded(d);
}

// Runs last: writes the digest when asked (and every stream agreed with the
// reference), else checks that the file names each stream once and no other.
TEST(records_compare, digest_file_names_every_stream) {
  const std::vector<std::string> names = all_names();
  if (write_golden()) {
    ASSERT_FALSE(testing::UnitTest::GetInstance()->failed_test_count())
        << "not written: a stream differs from the window rules";
    for (const std::string &n : names)
      ASSERT_TRUE(computed().count(n)) << n << " was not run (a filter?): not written";
    save_golden(names);
    return;
  }
  std::set<std::string> table(names.begin(), names.end());
  EXPECT_EQ(table.size(), names.size()) << "stream names repeat";
  for (const auto &[name, line] : golden()) {
    EXPECT_TRUE(table.count(name)) << RECORDS_GOLDEN_PATH << ": " << name << " is no stream";
  }
  for (const std::string &n : names) {
    EXPECT_TRUE(golden().count(n)) << n << ": no line in " << RECORDS_GOLDEN_PATH;
  }
}
