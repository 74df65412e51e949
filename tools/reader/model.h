// The figures the reader derives from the records: per window (audit), per
// topic-partition totals, per session, per series (metrics), and what an
// audit finds in them.
#pragma once

#include "tools/reader/containers.h"
#include "tools/reader/records.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

namespace reader {

struct latency {
  int64_t count = 0, sum = 0, min = INT64_MAX, max = INT64_MIN;
  // Merged histograms (adding counts), and how many messages they cover.
  bucket_counts hist;
  int64_t hist_count = 0;
  int64_t hist_sum = 0;  // latency summed over the messages the histograms cover
  void add(const monitoring::MonitoringMessage &m);
  // Adds another's figures, as if its records had come here.
  void merge(const latency &o);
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
  void merge(const flow &o) {
    messages = sat_add(messages, o.messages);
    bytes = sat_add(bytes, o.bytes);
    lat.merge(o.lat);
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

// Flows by consumer group, in order of group: as a map of them, but a
// topic-partition's window nearly always has one group, and that one is
// kept in place (a tree's node for it was an allocation a window).
class group_flows {
 public:
  using value_type = std::pair<std::string, flow>;
  using iterator = value_type *;
  using const_iterator = const value_type *;
  group_flows() = default;
  group_flows(const group_flows &o)
      : one_(o.one_), more_(o.more_ ? std::make_unique<std::vector<value_type>>(*o.more_) : nullptr) {}
  group_flows &operator=(const group_flows &o) {
    if (this != &o)
      *this = group_flows(o);
    return *this;
  }
  group_flows(group_flows &&) noexcept = default;
  group_flows &operator=(group_flows &&) noexcept = default;
  flow &operator[](const std::string &group) {
    if (one_ && one_->first == group)
      return one_->second;
    if (!one_ && !more_) {
      one_.emplace(group, flow{});
      return one_->second;
    }
    return add(group);
  }
  const_iterator find(const std::string &group) const {
    const_iterator at = std::lower_bound(begin(), end(), group, before);
    return at != end() && at->first == group ? at : end();
  }
  const flow &at(const std::string &group) const {
    const_iterator it = find(group);
    if (it == end())
      throw std::out_of_range("group_flows::at");
    return it->second;
  }
  iterator begin() { return one_ ? &*one_ : more_ ? more_->data() : nullptr; }
  iterator end() { return one_ ? &*one_ + 1 : more_ ? more_->data() + more_->size() : nullptr; }
  const_iterator begin() const { return const_cast<group_flows *>(this)->begin(); }
  const_iterator end() const { return const_cast<group_flows *>(this)->end(); }
  bool empty() const { return begin() == end(); }
  size_t size() const { return static_cast<size_t>(end() - begin()); }

 private:
  static bool before(const value_type &v, const std::string &g) { return v.first < g; }
  // A further group: all of them in more_ from then on, in order.
  flow &add(const std::string &group) {
    if (!more_) {
      more_ = std::make_unique<std::vector<value_type>>();
      if (one_)
        more_->push_back(std::move(*one_));
      one_.reset();
    }
    auto at = std::lower_bound(more_->begin(), more_->end(), group, before);
    if (at == more_->end() || at->first != group)
      at = more_->emplace(at, group, flow{});
    return at->second;
  }
  std::optional<value_type> one_;
  std::unique_ptr<std::vector<value_type>> more_;
};

// Produced (all producer clients together) and consumed (per group).
template <typename Groups>
struct basic_exchange {
  flow produced;
  Groups consumed;
};
// A topic-partition's window.
using exchange = basic_exchange<group_flows>;
// A topic-partition's figures over the observed time: a session's route
// points at its group's flow there, which a tree's node keeps in place.
using total_exchange = basic_exchange<std::map<std::string, flow>>;

using tp_key = std::pair<std::string, int32_t>;

struct tp_hash {
  size_t operator()(const tp_key &k) const {
    return std::hash<std::string>()(k.first) * 31 + static_cast<size_t>(k.second);
  }
};

using window_map = window_list<exchange>;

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
  // Its number among the model's entries, dense (a forgotten entry's
  // number is given again): what keeps something beside each entry keys
  // an array by it.
  uint32_t id = 0;
};


struct session_info {
  std::string client_id, session_id, group_id;
  uint32_t client_type = 0;
  int64_t first_ts = INT64_MAX, last_ts = INT64_MIN, records = 0;
  int64_t duplicates = 0;  // records seen again (same topic-partition and sequence)
  int64_t interval_ms = 0;  // publish_interval_ms of its latest record
  int64_t order = 0;  // its place in the order the model first read sessions
  std::map<tp_key, partition_seq> partitions;
  // A record of it came without the key of its topic-partition to a reader
  // of a group: the session's other records may be on other readers, so
  // its gaps and state are not this reader's to give.
  bool unkeyed = false;
  owned_ptr<partition_seq> last_partition;
  // Whether that entry was made for the last record: its id may have been
  // another's, forgotten, and what was kept beside it is not its own.
  bool last_partition_made = false;  // of its newest record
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

// What the sessions of one client id say. Ids are not unique: instances
// left at librdkafka's default client.id ("rdkafka") share one, each with
// a session of its own. A session is replaced once it is no longer live
// and a later session of its id began after its last record (the client
// restarted); the others are current, each with its own state, so that one
// of two instances killed shows as silent beside the live one.
struct client_summary {
  int64_t last_ts = INT64_MIN;  // the newest record of any of its sessions
  int64_t current[3] = {};      // its current sessions by state (session_state)
  int64_t silent = 0;           // its sessions that stopped without their end marker, replaced or not
  std::vector<const session_info *> silent_current;  // the current silent ones, by session id
  int64_t latest_start = INT64_MIN;  // when its latest session began
  // Whether a session of this client, in state st, was replaced.
  bool replaced(const session_info &s, session_state st) const {
    return st != session_state::live && s.last_ts < latest_start;
  }
  // Silent when one of its current sessions is, else live when one is,
  // else ended.
  session_state state() const;
  // More than one current session has not ended: instances share the id.
  bool shared() const {
    return current[static_cast<int>(session_state::live)] + current[static_cast<int>(session_state::silent)] > 1;
  }
};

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
  // What a record is taken for: all of it, or its session only (a reader
  // of a reader group reading it again after a hand-out: counted already).
  enum class use { all, session };
  // False when the record was seen already (a duplicate).
  bool add(const monitoring::MonitoringMessage &m, use u = use::all);
  // Forgets every session (a reader group's hand-out: they are read again
  // from the look-back of the partitions this reader now has).
  void clear_sessions();
  // Counts a record that decode_record refused, by its kind.
  const bad_record *add_bad(const std::string &kind, const source &where);

  std::map<tp_key, window_map> windows;
  std::map<tp_key, total_exchange> totals;
  std::map<std::pair<std::string, std::string>, session_info> sessions;
  int64_t sessions_made = 0;  // numbers the sessions in the order they were first read
  std::map<client_key, series_flow> clients;

  std::map<std::string, int64_t> bad_counts;
  std::map<std::string, bad_record> bad_first;
  int64_t records = 0, empty_records = 0;
  // Set while a served reader reads again what the topic held when it
  // started: such a record adds to everything but the messaging series'
  // counts (the series are made, at 0), so that the exposition's counters
  // start at 0 with the process. before_start tallies what it added to the
  // record counters, which the exposition leaves out.
  bool history = false;
  struct tallies {
    int64_t records = 0, empty_records = 0, overflow_records = 0, overflow_sequences = 0;
    int64_t overflow_reconciled = 0;  // the reconciler's
    std::map<std::string, int64_t> bad;
  } before_start;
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
  // One more than the greatest partition_seq::id given.
  uint32_t partition_ids() const { return next_id_; }
  int64_t overflow_sequences = 0;  // records of those
  size_t group_topic_count = 0;  // entries of group_topics
  // The topics each consumer group has records of, empty ones included: a
  // group subscribed to a topic but stuck has only those.
  std::map<std::string, std::set<std::string>> group_topics;
  // The session of the last record: a pass's records come in a row.
  owned_ptr<session_info> last_session;
  // The entry of the last record's session and topic-partition (null
  // when it has none): what is kept beside it is found by its id.
  owned_ptr<partition_seq> last_partition;
  // Whether that entry was made for the last record: its id may have been
  // another's, forgotten, and what was kept beside it is not its own.
  bool last_partition_made = false;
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
  // Per client id: what its sessions say (see client_summary).
  std::map<std::string, client_summary> clients_by_id(int64_t now_ms) const;
  // Per client id: its state (client_summary::state) and when it last
  // published.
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
  // Forgets a session's entries (their ids are given again).
  void release(const session_info &s);
  uint32_t next_id_ = 0;
  std::vector<uint32_t> free_ids_;
  // What a record adds beyond its session (rt: its route, or null).
  bool add_figures(const monitoring::MonitoringMessage &m, route *rt);
  void add_series(const monitoring::MonitoringMessage &m, route *rt);
  void add_totals(const monitoring::MonitoringMessage &m, route *rt);
};

}  // namespace reader
