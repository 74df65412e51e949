// The figures the reader derives from the records: per window (audit), per
// topic-partition totals, per session, per series (metrics), and what an
// audit finds in them.
#pragma once

#include "tools/reader/records.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

namespace reader {

// Counts by latency bucket, held apart and only once a histogram came: most
// fleets send none, and a window's flows are kept by the hundred thousand.
class bucket_counts {
 public:
  using map = std::map<uint32_t, uint64_t>;
  bucket_counts() = default;
  bucket_counts(const bucket_counts &o) : p_(o.p_ ? std::make_unique<map>(*o.p_) : nullptr) {}
  bucket_counts(bucket_counts &&) noexcept = default;
  bucket_counts &operator=(const bucket_counts &o) {
    p_ = o.p_ ? std::make_unique<map>(*o.p_) : nullptr;
    return *this;
  }
  bucket_counts &operator=(bucket_counts &&) noexcept = default;
  operator const map &() const { return p_ ? *p_ : none(); }
  uint64_t &operator[](uint32_t bucket) {
    if (!p_)
      p_ = std::make_unique<map>();
    return (*p_)[bucket];
  }
  map::const_iterator begin() const { return static_cast<const map &>(*this).begin(); }
  map::const_iterator end() const { return static_cast<const map &>(*this).end(); }
  bool empty() const { return !p_ || p_->empty(); }
  friend bool operator==(const bucket_counts &a, const bucket_counts &b) {
    return static_cast<const map &>(a) == static_cast<const map &>(b);
  }
  friend bool operator==(const map &a, const bucket_counts &b) { return a == static_cast<const map &>(b); }

 private:
  static const map &none() {
    static const map empty;
    return empty;
  }
  std::unique_ptr<map> p_;
};

struct latency {
  int64_t count = 0, sum = 0, min = INT64_MAX, max = INT64_MIN;
  // Merged histograms (adding counts), and how many messages they cover.
  bucket_counts hist;
  int64_t hist_count = 0;
  int64_t hist_sum = 0;  // latency summed over the messages the histograms cover
  void add(const monitoring::MonitoringMessage &m);
  bool any() const { return count > 0; }
  double avg() const { return count ? static_cast<double>(sum) / static_cast<double>(count) : 0; }
  // Percentiles only where every message counted came with a histogram: a
  // part would misstate them.
  bool has_percentiles() const { return hist_count > 0 && hist_count == count; }
};

struct flow {
  int64_t messages = 0, bytes = 0;
  latency lat;
  void add(const monitoring::MonitoringMessage &m) {
    messages = sat_add(messages, m.count());
    bytes = sat_add(bytes, m.size());
    lat.add(m);
  }
};

// A series of the exposition: its flow, and the greatest latency per
// publishing pass over recent passes (record timestamp by the second -> max
// in ms, in order), for a maximum that can go down; only passes within the
// model's recent_max_ms of the series' newest are kept.
struct series_flow : flow {
  std::vector<std::pair<int64_t, int64_t>> recent_max;
  // Notes a pass's maximum, and forgets passes older than keep_ms before
  // the newest.
  void note_max(int64_t ts, int64_t max, int64_t keep_ms);
};

// Produced (all producer clients together) and consumed (per group).
struct exchange {
  flow produced;
  std::map<std::string, flow> consumed;
};

using tp_key = std::pair<std::string, int32_t>;

struct tp_hash {
  size_t operator()(const tp_key &k) const {
    return std::hash<std::string>()(k.first) * 31 + static_cast<size_t>(k.second);
  }
};

// A hash index in front of a std::map (ordered, for output): every record
// looks several entries up. It points into the map, so a copy starts empty
// and it must be cleared whenever entries of the map are erased.
template <typename K, typename V, typename H>
struct map_index : std::unordered_map<K, V *, H> {
  map_index() = default;
  map_index(const map_index &) : std::unordered_map<K, V *, H>() {}
  map_index &operator=(const map_index &) {
    this->clear();
    return *this;
  }
};

template <typename K, typename V, typename H>
V &indexed(std::map<K, V> &m, map_index<K, V, H> &index, const K &k) {
  auto it = index.find(k);
  if (it != index.end())
    return *it->second;
  V &v = m[k];
  index.emplace(k, &v);
  return v;
}

// The sequence numbers seen, as ranges: a session that runs for months in
// order keeps one range, not one entry per record. The highest range is
// kept apart, as most inserts extend it.
class sequence_set {
 public:
  // False when seq was seen already.
  bool insert(int64_t seq);
  int64_t size() const { return count_; }
  int64_t first() const { return !below_.empty() ? below_.begin()->first : count_ ? top_first_ : 0; }
  size_t ranges() const { return below_.size() + (count_ ? 1 : 0); }

 private:
  bool insert_below(int64_t seq);
  int64_t top_first_ = 0, top_last_ = 0;  // the highest range, once count_ > 0
  std::map<int64_t, int64_t> below_;      // first -> last, disjoint, not adjacent
  int64_t count_ = 0;
};

// A topic-partition's figures by window start, in order: arrays, as records
// come in window order but for some late ones (a monitoring topic's
// partitions are read in turns); the starts apart, so that finding a window
// reads a line or two, and the last start beside them, as a record's window
// is most often the last.
template <typename V>
class window_array {
 public:
  // The window's figures, made when it has none.
  V &operator[](int64_t window) {
    if (!starts_.empty() && last_ == window)
      return figures_.back();
    if (starts_.empty() || last_ < window) {
      starts_.push_back(window);
      last_ = window;
      return figures_.emplace_back();
    }
    auto at = std::lower_bound(starts_.begin(), starts_.end(), window);
    const auto i = at - starts_.begin();
    if (*at != window) {
      starts_.insert(at, window);
      figures_.emplace(figures_.begin() + i);
    }
    return figures_[static_cast<size_t>(i)];
  }
  const V &at(int64_t window) const {
    auto at = std::lower_bound(starts_.begin(), starts_.end(), window);
    if (at == starts_.end() || *at != window)
      throw std::out_of_range("window_array::at");
    return figures_[static_cast<size_t>(at - starts_.begin())];
  }
  // Drops the windows that start before window.
  void erase_before(int64_t window) {
    const auto n = std::lower_bound(starts_.begin(), starts_.end(), window) - starts_.begin();
    starts_.erase(starts_.begin(), starts_.begin() + n);
    figures_.erase(figures_.begin(), figures_.begin() + n);
  }
  bool empty() const { return starts_.empty(); }
  size_t size() const { return starts_.size(); }
  int64_t first_window() const { return starts_.front(); }
  int64_t last_window() const { return last_; }
  // The figures alone, in order of start.
  std::vector<V> &figures() { return figures_; }
  const std::vector<V> &figures() const { return figures_; }
  // The newest window, and where the next one goes.
  void prefetch_newest() const {
    const char *newest = reinterpret_cast<const char *>(&figures_.back());
    for (size_t at = 0; at < sizeof(V); at += 64)
      __builtin_prefetch(newest + at);
    if (figures_.size() < figures_.capacity())
      for (size_t at = 0; at < sizeof(V); at += 64)
        __builtin_prefetch(newest + sizeof(V) + at, 1);
  }

  // (start, figures) in order of start.
  struct const_iterator {
    const window_array *m;
    size_t i;
    std::pair<const int64_t &, const V &> operator*() const { return {m->starts_[i], m->figures_[i]}; }
    const_iterator &operator++() {
      i++;
      return *this;
    }
    bool operator!=(const const_iterator &o) const { return i != o.i; }
  };
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, starts_.size()}; }

 private:
  std::vector<int64_t> starts_;
  std::vector<V> figures_;
  int64_t last_ = 0;  // starts_.back(), once there is one
};

using window_map = window_array<exchange>;

// A pointer into a container of its owner: a copy of the owner starts
// without it.
template <typename T>
struct owned_ptr {
  T *p = nullptr;
  owned_ptr() = default;
  owned_ptr(const owned_ptr &) {}
  owned_ptr &operator=(const owned_ptr &) {
    p = nullptr;
    return *this;
  }
  owned_ptr &operator=(T *q) {
    p = q;
    return *this;
  }
  T *operator->() const { return p; }
  T &operator*() const { return *p; }
  explicit operator bool() const { return p != nullptr; }
};

// A pointer found once and kept while its owner's generation stays the
// same (the owner bumps it whenever it erases what such pointers point to);
// a copy starts without it.
struct cached_ptr {
  const void *owner = nullptr;
  uint64_t gen = 0;
  void *p = nullptr;
  cached_ptr() = default;
  cached_ptr(const cached_ptr &) {}
  cached_ptr &operator=(const cached_ptr &) {
    owner = nullptr;
    p = nullptr;
    return *this;
  }
  void *get(const void *o, uint64_t g) const { return owner == o && gen == g ? p : nullptr; }
  void set(const void *o, uint64_t g, void *q) {
    owner = o;
    gen = g;
    p = q;
  }
};


// What one session's records of one topic-partition add to in the model,
// found on its first record: a fleet's records come by the million, each
// of a (session, topic-partition) seen every pass. By whether the record
// carries a histogram (its series are apart unless per client).
struct series_flow;
struct route {
  uint64_t gen = 0;  // the model's generation it was found in; 0 none
  series_flow *series[2] = {};
  bool overflow[2] = {};  // the series is the overflow series
  flow *total = nullptr;  // the topic-partition's produced, or its consumed by the group
  window_map *windows = nullptr;
  bool group_noted = false;
  route() = default;
  explicit route(uint64_t g) : gen(g) {}
  // Points into its model: a copy (of a model) starts without it.
  route(const route &) {}
  route &operator=(const route &) {
    *this = route(0);
    return *this;
  }
  route &operator=(route &&) = default;
};

// Generations of models and reconcilers come from one counter, so that a
// pointer kept for one never matches another made at the same address.
uint64_t fresh_generation();

struct partition_seq {
  sequence_set seen;
  int64_t max_seq = -1;
  bool end_on_max = false;
  // Gaps count from the least sequence seen rather than from 0: the reader
  // may have come in after the session began (a look-back shorter than
  // the session, or a session forgotten and heard of again).
  bool from_first = false;
  // Sequence numbers missing from 0 (or the first seen) to the highest.
  int64_t gaps() const {
    return max_seq < 0 ? 0
                       : sat_add(sat_sub(sat_sub(max_seq, from_first ? seen.first() : 0), seen.size()), 1);
  }
  // The session's topic-partition whose record came after this one's last
  // time: a client's passes list its topic-partitions in the same order.
  owned_ptr<partition_seq> next;
  // The key of its entry in the session's partitions, to check a guess.
  owned_ptr<const std::string> key_topic;
  int32_t key_partition = 0;
  route to;
  cached_ptr recon;  // the reconciler's entry of the topic-partition
};


struct session_info {
  std::string client_id, session_id, group_id;
  uint32_t client_type = 0;
  int64_t first_ts = INT64_MAX, last_ts = INT64_MIN, records = 0;
  int64_t duplicates = 0;  // records seen again (same topic-partition and sequence)
  int64_t interval_ms = 0;  // publish_interval_ms of its latest record
  int64_t order = 0;  // its place in the order the model first read sessions
  std::map<tp_key, partition_seq> partitions;
  owned_ptr<partition_seq> last_partition;  // of its newest record
  // Counts a record of the session that is not a duplicate.
  void heard(const monitoring::MonitoringMessage &m);
  bool ended() const;
  int64_t gaps() const;
};

// A session ended (its end marker on every partition's last record), live
// (records coming), or silent: no end marker and no record for more than
// SILENT_INTERVALS of its publish intervals (at least 1 s each) before
// now_ms, so killed or cut off.
inline constexpr int64_t SILENT_INTERVALS = 3;
enum class session_state { ended, live, silent };
session_state state_of(const session_info &s, int64_t now_ms);
const char *state_name(session_state st);

// Per series, for metrics: (client type, client id, group, topic,
// partition), with "" and -1 where the chosen labels leave one out; and,
// where the series are not per client, whether its records carry
// histograms: the clients that send them have series of their own, so that
// a percentile and the maximum it is kept under describe the same messages.
using client_key = std::tuple<uint32_t, std::string, std::string, std::string, int32_t, bool>;
// The overflow series of a side: what records beyond the model's
// max_label_sets add to, every other label empty, so that totals still add
// up. Keyed by a client type no record has (the reader refuses types other
// than 0 and 1): OVERFLOW_TYPE plus the side's type.
inline constexpr uint32_t OVERFLOW_TYPE = 2;
inline bool is_overflow(const client_key &k) { return std::get<0>(k) >= OVERFLOW_TYPE; }
inline bool is_producer_key(const client_key &k) { return std::get<0>(k) % OVERFLOW_TYPE == 1; }

// The labels of the messaging series: by default topic and consumer group,
// so that a fleet's exposition is bounded by its topics and groups, not by
// its clients and partitions.
struct label_choice {
  bool topic = true, group = true, partition = false, client = false;
  // "topic,group,partition,client" or part of it; false on anything else.
  bool parse(const std::string &list);
};

struct bad_record {
  std::string kind;
  source where;
};

// Which records a view takes: by client id, by consumer group (producer
// records always pass, as the audit compares against them), by topic, and
// from a publishing time on. Empty and INT64_MIN mean any.
struct record_filter {
  std::string client, group, topic;
  int64_t since_ms = INT64_MIN;
  bool passes(const monitoring::MonitoringMessage &m) const {
    return (client.empty() || m.client_id() == client) &&
           (group.empty() || m.client_type() == 1 || m.group_id() == group) &&
           (topic.empty() || m.topic() == topic) && m.timestamp() >= since_ms;
  }
};

class model {
 public:
  // Keep per-window figures and per topic-partition totals (the audit's;
  // per-window ones need the totals); metrics, sessions and tail need
  // neither: a fleet's topic-partitions are not held by a service.
  bool keep_windows = true;
  bool keep_totals = true;
  // Keep the messaging series (metrics' only).
  bool keep_series = true;
  label_choice labels;
  // With keep_windows, windows that start more than this before the newest
  // record's window are dropped (their figures stay in the totals); 0 keeps
  // them all.
  int64_t horizon_ms = 0;

  // Adds one record; a bad one is counted and its first occurrence per kind
  // given back, so the caller can report it once.
  const bad_record *add(const void *data, size_t len, const source &where);
  // False when the record was seen already (a duplicate).
  bool add(const monitoring::MonitoringMessage &m);
  // Counts a record that decode_record refused, by its kind.
  const bad_record *add_bad(const std::string &kind, const source &where);

  std::map<tp_key, window_map> windows;
  std::map<tp_key, exchange> totals;
  std::map<std::pair<std::string, std::string>, session_info> sessions;
  int64_t sessions_made = 0;  // numbers the sessions in the order they were first read
  std::map<client_key, series_flow> clients;

  std::map<std::string, int64_t> bad_counts;
  std::map<std::string, bad_record> bad_first;
  int64_t records = 0, empty_records = 0;
  int64_t newest_ts = INT64_MIN;  // the greatest publishing time read
  // Records of a session, topic-partition and sequence already seen, as a
  // retried produce of the monitoring producer makes them: counted here
  // and nowhere else.
  int64_t duplicates = 0;
  bool producer_broker_stamped = false;
  // How far back a series' recent maximum reaches.
  int64_t recent_max_ms = 60000;
  // What one writer can make the model hold: label sets of the messaging
  // series, and topics per consumer group (both grow with the topics named
  // in records). Records of further label sets count under the overflow
  // series; further topics of a group are not noted (the audit's --group
  // scope then misses them).
  size_t max_label_sets = 200000;
  int64_t overflow_records = 0;   // records counted under an overflow series
  // The topic-partitions of sessions kept at most, all sessions together
  // (each keeps its sequence numbers): records of further ones are counted
  // without them, so neither their duplicates nor their gaps are found.
  size_t max_partition_entries = 2000000;
  size_t partition_entries = 0;
  int64_t overflow_sequences = 0;  // records of those
  size_t group_topic_count = 0;  // entries of group_topics
  // The topics each consumer group has records of, empty ones included: a
  // group subscribed to a topic but stuck has only those.
  std::map<std::string, std::set<std::string>> group_topics;
  // The session of the last record: a pass's records come in a row.
  owned_ptr<session_info> last_session;
  // The entry of the last record's session and topic-partition, whose
  // cached pointers the reconciler may use.
  owned_ptr<partition_seq> last_partition;
  // Bumped whenever series, totals or windows are erased: the routes
  // found before point nowhere.
  uint64_t generation = fresh_generation();
  // Whether every session is read from its first record: false when the
  // reader starts at a look-back, or once a live session was forgotten.
  bool sessions_from_start = true;
  // The filter the records passed: what the audit may judge. One client's
  // records do not show the other side of the exchange; one group's are
  // judged on the topics it consumed only.
  record_filter scope;
  // The sessions in the order of their first record's timestamp.
  std::vector<const session_info *> sessions_by_time() const;
  // Per client id: the state of its newest session and when that session
  // last published.
  std::map<std::string, std::pair<session_state, int64_t>> client_states(int64_t now_ms) const;

  // Asks for what the next records most likely add to, so that it is in
  // the cache when they come: a session's records follow the order of its
  // last pass, and each record's figures lie in several places that would
  // otherwise be waited for one after the other. Gives the next two
  // topic-partitions of the last record's session (or null).
  void prefetch_ahead(const partition_seq **next, const partition_seq **after) const;

  // For a reader that runs for months: forgets sessions that ended or went
  // silent more than keep_ms before now_ms (the newest record's time, for a
  // stream read long after it was written) and, beyond max_sessions, those
  // heard of least recently (a writer that makes a session per record
  // cannot make the reader hold them all); the series of a client whose
  // sessions are all forgotten go with them.
  void forget(int64_t now_ms, int64_t keep_ms, size_t max_sessions);
  int64_t forgotten_sessions = 0;

 private:
  // What a record adds beyond its session (rt: its route, or null).
  bool add_figures(const monitoring::MonitoringMessage &m, route *rt);
  void add_series(const monitoring::MonitoringMessage &m, route *rt);
  void add_totals(const monitoring::MonitoringMessage &m, route *rt);
};

// What an audit finds per topic-partition and group, over the totals: a
// group that consumed fewer messages than were produced (short) or more
// (surplus), and topic-partitions produced to that no consumer group read.
// A consumer without a group counts under the group "". More consumed
// than produced where a producer session has no end marker (killed, or its
// final pass lost) is "unreported": that session's last pass never came,
// so its missing figures are not a consumer surplus.
struct finding {
  enum kind_t { short_by, surplus, no_group, unreported } kind;
  tp_key tp;
  std::string group;
  int64_t messages = 0;
};
std::vector<finding> audit_findings(const model &md);

// The --check line of an audit finding.
std::string finding_text(const finding &f);

}  // namespace reader
