// Produced against consumed per topic-partition, consumer group and window,
// over the windows of a rolling look-back, each produced message in one
// state: consumed, behind (the group has not reached it: lag), skipped (the
// group moved past it without it: lost to the group), aborted (its
// transaction was aborted, and the group reads committed messages only),
// unreported (consumed, but its producer died before reporting it) or
// before_group (produced before the group first read the partition); and
// surplus, consumed beyond what was produced where nothing of that
// explains it. Every view takes these answers from here. Built from the
// records alone, so a reader started late or restarted that reads the
// look-back again comes to the same answers.
#pragma once

#include "tools/reader/model.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

namespace reader {

struct recon_figures {
  int64_t produced = 0, consumed = 0;
  // The states of the messages not consumed, each message in one.
  int64_t behind = 0, skipped = 0, aborted = 0, before_group = 0;
  // Consumed beyond produced, in windows older than the grace period: of a
  // producer session that ended without its end marker (its last pass never
  // came), and what nothing explains.
  int64_t unreported = 0, surplus = 0;
  // Age of the oldest window the group has not reached (behind it, not
  // past it); 0 caught up.
  int64_t lag_ms = 0;
  // "offsets": by the offsets the records carry (the group's start and
  // position against each window's); "windows": by window and grace period,
  // reason saying why.
  const char *judged = "offsets";
  const char *reason = "";
  // The one word for it: the first of "skipped", "surplus", "behind",
  // "unreported", "aborted", "before_group" that applies, else "ok".
  const char *state = "ok";
};

struct recon_row {
  std::string topic, group;
  recon_figures all;  // over the partitions: sums, the greatest lag
  std::map<int32_t, recon_figures> partitions;
};

class reconciler {
 public:
  // Windows that start before now - look_back_ms, or before start_ms, are
  // not reconciled: a reader that starts reading there has seen only part
  // of them.
  int64_t look_back_ms = 3600000;
  int64_t start_ms = INT64_MIN;
  int64_t grace_ms = 300000;
  // Topic-partitions, and topics x groups, reconciled at most (what one
  // writer naming ever more topics can make the reader hold).
  size_t max_entries = 200000;

  // Takes one decoded record; a record seen already (same session,
  // topic-partition and sequence: a retried produce, or one read again)
  // is counted once.
  void add(const monitoring::MonitoringMessage &m, int64_t now_ms);
  // The same for a record the caller knows to be new (the model told).
  // hint: a pointer the caller keeps per session and topic-partition, to
  // find the topic-partition's entry without a lookup.
  void add_new(const monitoring::MonitoringMessage &m, int64_t now_ms, cached_ptr *hint = nullptr);
  // Asks for what the records with these hints add to, the one after
  // next's entry first: see model::prefetch_ahead.
  void prefetch_ahead(const cached_ptr *next, const cached_ptr *after) const;
  // Forgets windows and clients older than the look-back.
  void forget(int64_t now_ms);
  void clear();

  // Per topic and consumer group that has records of it.
  std::vector<recon_row> rows(int64_t now_ms) const;
  // Produced per topic, consumed or not; and per topic-partition.
  std::map<std::string, int64_t> produced() const;
  std::map<tp_key, int64_t> produced_by_partition() const;
  // The start of what is reconciled now.
  int64_t since_ms(int64_t now_ms) const { return std::max(start_ms, sat_sub(now_ms, look_back_ms)); }
  bool empty() const { return cells_.empty() && groups_.empty(); }
  // Records left out by max_entries.
  int64_t overflow_records() const { return overflow_; }

 private:
  static constexpr uint32_t NO_GROUP = UINT32_MAX;
  // A window's produced, and consumed per group (by its number in
  // group_names_): the first group inline, as most windows have one.
  struct cell {
    int64_t produced = 0;
    uint32_t group0 = NO_GROUP;
    int64_t consumed0 = 0;
    std::vector<std::pair<uint32_t, int64_t>> more;
    int64_t &consumed(uint32_t group);
    int64_t consumed_of(uint32_t group) const;
  };
  // What a caller's hint points at: a partition's entry, or the entry of
  // one of its producer sessions, which names its partition.
  struct hinted {
    bool producer_session = false;
  };
  struct part;
  // A producer session of a partition, to find those that ended without
  // their end marker.
  struct sender : hinted {
    sender() { producer_session = true; }
    part *owner = nullptr;
    int64_t last_window = INT64_MIN, last_ts = INT64_MIN, interval_ms = 0;
    bool ended = false;
  };
  struct part : hinted {
    // By window start; for a partition whose producer windows are broker
    // stamps (librdkafka's mock cluster stamps 1234) produced messages are
    // keyed by the pass that reported them instead, and the partition is
    // reconciled by its sums rather than window by window.
    window_array<cell> cells;  // by window start, or pass time
    // The least and greatest offset of the producers' messages, by the
    // same keys, for the windows whose records had them (kept apart: the
    // records of clients without offsets pay nothing for them).
    struct offset_range {
      int64_t first = INT64_MAX, last = INT64_MIN;
    };
    window_array<offset_range> offsets;
    bool broker_stamped = false;
    int64_t interval_ms = 0;  // the greatest publish interval of its records
    // The least common multiple of the publish intervals of its records:
    // each client's windows are multiples of its own interval, so windows
    // of this length hold whole windows of every client.
    int64_t grid_ms = 1;
    int64_t last_ts = INT64_MIN;
    bool transactional = false;  // a producer of it has a transactional.id
    // Where each group that has records of the partition began and is.
    struct group_pos {
      uint32_t group;
      int64_t first = INT64_MAX;  // least offset consumed
      int64_t next = INT64_MIN;   // greatest offset consumed, plus one
      // Its first window consumed; INT64_MIN after an empty record.
      int64_t start = INT64_MAX;
      bool read_committed = false;
    };
    std::vector<group_pos> groups;
    group_pos &group(uint32_t number);
    const group_pos *group_of(uint32_t number) const;
    std::unordered_map<std::string, sender> producers;  // by session id
    size_t producers_kept = 0;  // after forget() last dropped those of the past
  };
  struct seen {
    sequence_set seqs;
    int64_t last_ts = INT64_MIN;
  };
  // topic_start: the group's earliest start on any partition of the
  // topic, for a partition it has no record of.
  recon_figures figures(const part &p, uint32_t group, int64_t topic_start, int64_t now_ms) const;
  // figures()' steps: the partition's windows on its grid against the
  // group's, judged by sums (broker stamps) or window by window.
  struct bucket;
  struct grid {
    std::vector<std::pair<int64_t, bucket>> buckets;
    int64_t reached = INT64_MIN;   // the newest window the group consumed of
    bool produced_offsets = true;  // every producer record had offsets
  };
  static grid grid_of(const part &p, uint32_t group);
  // The windows where the partition's producer sessions without their end
  // marker may have sent what they never reported, found on the first
  // question.
  struct unreported_windows {
    const part &p;
    int64_t now_ms;
    std::vector<std::pair<int64_t, int64_t>> cut;
    bool made = false;
    bool at(int64_t key);
  };
  void judge_by_sums(recon_figures *out, const grid &gr, unreported_windows &unreported, int64_t now_ms) const;
  void judge_by_windows(recon_figures *out, const part &p, const part::group_pos *gp, const grid &gr,
                        unreported_windows &unreported, int64_t topic_start, int64_t now_ms) const;
  // add_new()'s lookups, when the hint and the last group do not answer:
  // the record's partition entry (the hint set to it), null if
  // max_entries leaves it out; its consumer group's entry made the last
  // group, false if max_entries leaves it out.
  part *find_entry(const monitoring::MonitoringMessage &m, cached_ptr *hint);
  bool find_group(const monitoring::MonitoringMessage &m);
  // The number of a consumer group's name, made on its first record.
  uint32_t group_number(const std::string &name);
  // Numbers the groups anew once most names are of groups forgotten.
  void renumber_groups();

  std::map<tp_key, part> cells_;
  // Renewed whenever entries of cells_ are erased.
  uint64_t generation_ = fresh_generation();
  map_index<tp_key, part, tp_hash> cells_index_;
  // The groups of each topic, those with empty records only included.
  std::map<std::string, std::map<std::string, int64_t>> groups_;  // topic -> group -> last ts
  size_t group_entries_ = 0;
  int64_t overflow_ = 0;
  // The entry of the last consumer record's topic and group (cleared with
  // whatever erases from groups_).
  owned_ptr<int64_t> last_group_;
  std::string last_topic_, last_group_name_;
  uint32_t last_group_number_ = NO_GROUP;
  std::vector<std::string> group_names_;
  std::unordered_map<std::string, uint32_t> group_numbers_;
  std::map<std::tuple<std::string, std::string, int32_t>, seen> seen_;  // session, topic, partition
};

}  // namespace reader
