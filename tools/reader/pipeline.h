// One record's way through the reader: decoded, filtered, then into the
// model, the reconciler (joined to the model's entry of its session and
// topic-partition) and the dashboard's store, or printed (tail). Ticks
// forget what is too old and build what is served, between batches.
#pragma once

#include "tools/reader/board.h"
#include "tools/reader/consume.h"
#include "tools/reader/exposition.h"
#include "tools/reader/model.h"
#include "tools/reader/reconcile.h"
#include "tools/reader/render.h"
#include "tools/reader/serve.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace reader {

struct pipeline_options {
  std::string view;  // tail, audit, sessions or metrics
  record_filter filter;
  // Records published before this are left out (a look-back read from a
  // cluster that cannot look offsets up by time).
  int64_t look_back_start = INT64_MIN;
  size_t max_sessions = 100000;  // metrics: sessions kept at most
  bool live_audit = false;       // audit: the table redrawn at every tick
  bool served = false;           // the dashboard's store is kept
  // One of a reader group: a record without the key of its topic-partition
  // counts, but its session's gaps and state are not given (its other
  // records may be on other readers), nor, while the look-back holds one,
  // the reconciled figures that need every record of a partition.
  bool reader_group = false;
  std::string monitoring_topic, version;
  FILE *out = stdout;  // tail's lines and the live audit
};

class pipeline {
 public:
  // The model and reconciler are the caller's (a reader leaves them to the
  // end of the process rather than freeing millions of entries); now_ms
  // is the clock until the first tick.
  pipeline(const pipeline_options &opt, model &md, reconciler &rc, int64_t now_ms);
  ~pipeline();
  pipeline(const pipeline &) = delete;
  pipeline &operator=(const pipeline &) = delete;

  // A record as read from the topic.
  void take(const rd_kafka_message_t *m);
  // The same from bytes (tests, replays).
  void take(const void *data, size_t len, const source &where);
  // A record read again after a hand-out of the reader group: counted
  // already, it goes to its session and the reconciler only.
  void take_again(const rd_kafka_message_t *m);
  // A record the topic held when this reader started (a served reader's
  // look-back, read again at every start): into every answer but the
  // exposition's counters, which count from the process's start.
  void take_history(const rd_kafka_message_t *m);
  void take_history(const void *data, size_t len, const source &where);
  // A hand-out of the reader group: sessions and reconciled figures are
  // rebuilt (from_start: from every partition's first record).
  void rebuild(bool from_start);
  // About once a second: the clock, forgetting, the live audit, the status
  // served and, when serving and due, the build of what is served.
  void tick(int64_t now_ms);
  // At the end of the run, before the views are written.
  void finish(int64_t now_ms);

  // Builds /metrics and /api/state at ticks from now on, until stopped.
  void serve(http_server &server, const metrics_options &exposition);
  void stop_serving();

  const model &md() const { return md_; }
  // Null when nothing is reconciled (one client's records).
  const reconciler *recon() const { return reconcile_ ? &rc_ : nullptr; }
  consume_status &status() { return status_; }
  // A reader of a group with records without their key in the look-back.
  bool partial() const { return health_.partial; }
  reader_health &health() { return health_; }
  // What the exposition is built with besides the caller's options.
  metrics_options exposition(metrics_options base) const;
  dashboard &board() { return board_; }
  dashboard_inputs board_inputs() const;

 private:
  // Where the record was read, made only for what prints it.
  template <typename Where>
  void take_decoded(const Where &where, bool keyed = true);
  template <typename Where>
  void take_before_start(const Where &where, bool keyed);
  template <typename Where>
  bool take_tail_view(const void *data, size_t len, const Where &where);
  template <typename R, typename Where>
  void print_tail(const R &r, const Where &where);
  cached_ptr *hint(const partition_seq *ps);
  // Whether the record just decoded may be counted as keyed: a reader
  // alone reads every partition, and a bad record has no topic-partition.
  bool keyed_or_alone(const rd_kafka_message_t *m) const;
  // Whether records without their key are in the look-back (a group's).
  void note_partial();
  // A record read without its key by a reader of a group.
  void note_unkeyed();
  // start: when the build was due (mono_ms), for how long it took.
  void build(http_server &server, const metrics_options &exposition, int64_t start);

  pipeline_options opt_;
  model &md_;
  reconciler &rc_;
  dashboard board_;
  const bool reconcile_;  // both sides of the exchange are read
  const bool tail_, metrics_;
  decoded d_;  // reused: its strings keep their room
  // The clock of the answers, read once a tick rather than per record.
  int64_t now_;
  // The reconciler's entry of each of the model's session entries, by the
  // entry's id; kept when the array grows (a cached_ptr copied starts
  // empty, and a fleet's entries would all be looked up again).
  struct hint_slot {
    cached_ptr hint;
    hint_slot() = default;
    hint_slot(hint_slot &&o) noexcept { hint.set(o.hint.owner, o.hint.gen, o.hint.p); }
    hint_slot &operator=(hint_slot &&o) noexcept {
      hint.set(o.hint.owner, o.hint.gen, o.hint.p);
      return *this;
    }
  };
  std::vector<hint_slot> hints_;
  // The newest publishing time of a record read without its key (a
  // reader group's), since the last hand-out.
  int64_t unkeyed_last_ = INT64_MIN;
  std::string tail_line_;
  source tail_where_;
  record_view tail_view_;
  consume_status status_;
  consume_status served_status_;  // the status as of the last tick
  reader_health health_;
  // What is served, built by the consume loop's thread: the model has one
  // thread and no lock, and librdkafka goes on fetching into its queue
  // during a build.
  http_server *server_ = nullptr;
  metrics_options exposition_;
  int64_t next_build_ = 0;  // mono_ms()
  bool served_whole_ = false;  // a complete exposition was published
};

}  // namespace reader
