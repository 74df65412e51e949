#include "tools/reader/pipeline.h"

#include "proto/record_key.h"

#include <algorithm>
#include <cstring>

namespace reader {

namespace {

// Where a record of the topic was read, asked for only when printed (a
// topic name such as _tessarine-monitoring is too long to be kept without
// an allocation).
struct kafka_where {
  const rd_kafka_message_t *m;
  const char *topic() const { return rd_kafka_topic_name(m->rkt); }
  int32_t partition() const { return m->partition; }
  int64_t offset() const { return m->offset; }
};
struct given_where {
  const source &s;
  const char *topic() const { return s.topic.c_str(); }
  int32_t partition() const { return s.partition; }
  int64_t offset() const { return s.offset; }
};

// Whether a record carries the key of the topic-partition it describes:
// then the monitoring producer put every record of that topic-partition on
// the partition it was read from.
bool keyed(const rd_kafka_message_t *m, const monitoring::MonitoringMessage &r) {
  char key[RECORD_KEY_MAX];
  const size_t n = record_key(key, sizeof key, r.topic().c_str(), r.partition());
  return n <= sizeof key && m->key && m->key_len == n && memcmp(m->key, key, n) == 0;
}

}  // namespace

pipeline::pipeline(const pipeline_options &opt, model &md, reconciler &rc, int64_t now_ms)
    : opt_(opt),
      md_(md),
      rc_(rc),
      // Reconciled answers need both sides of the exchange: one client's
      // records show one.
      reconcile_(opt.filter.client.empty() && opt.view != "tail"),
      tail_(opt.view == "tail"),
      metrics_(opt.view == "metrics"),
      now_(now_ms) {
  health_.version = opt.version;
  health_.monitoring_topic = opt.monitoring_topic;
  health_.reader_group = opt.reader_group;
}

pipeline::~pipeline() { stop_serving(); }

bool pipeline::keyed_or_alone(const rd_kafka_message_t *m) const {
  return !opt_.reader_group || !d_.ok || keyed(m, d_.m);
}

void pipeline::take(const rd_kafka_message_t *m) {
  if (tail_ && take_tail_view(m->payload, m->len, kafka_where{m}))
    return;
  decode_record(m->payload, m->len, &d_);
  take_decoded(kafka_where{m}, keyed_or_alone(m));
}

void pipeline::take(const void *data, size_t len, const source &where) {
  // Bytes come without their key: to a reader of a group, as unkeyed.
  if (tail_ && take_tail_view(data, len, given_where{where}))
    return;
  decode_record(data, len, &d_);
  take_decoded(given_where{where}, !opt_.reader_group);
}

cached_ptr *pipeline::hint(const partition_seq *ps) {
  if (!ps)
    return nullptr;
  if (ps->id >= hints_.size())
    hints_.resize(std::max<size_t>(md_.partition_ids(), 2 * hints_.size()));
  cached_ptr &h = hints_[ps->id].hint;
  if (md_.last_partition_made)
    h = cached_ptr();  // the id was another entry's
  return &h;
}

template <typename Where>
bool pipeline::take_tail_view(const void *data, size_t len, const Where &where) {
  // A record tail can use is printed from the bytes it was read in, its
  // strings not copied. A bad one, one the schema's fields do not cover,
  // and filters on strings take the whole decoding.
  const record_filter &f = opt_.filter;
  if (!f.client.empty() || !f.group.empty() || !f.topic.empty() || !decode_view(data, len, &tail_view_))
    return false;
  health_.last_read_ms = now_;
  if (tail_view_.timestamp() >= f.since_ms && tail_view_.timestamp() >= opt_.look_back_start)
    print_tail(tail_view_, where);
  return true;
}

template <typename R, typename Where>
void pipeline::print_tail(const R &r, const Where &where) {
  // Flushed every tick (a second) rather than per record: a write per
  // record would cost more than reading it.
  tail_line_.clear();
  // The topic's name copied only when it changes.
  if (const char *name = where.topic(); tail_where_.topic != name)
    tail_where_.topic = name;
  tail_where_.partition = where.partition();
  tail_where_.offset = where.offset();
  append_tail_json(&tail_line_, r, tail_where_);
  tail_line_ += '\n';
  fwrite(tail_line_.data(), 1, tail_line_.size(), opt_.out);
}

template <typename Where>
void pipeline::take_decoded(const Where &where, bool keyed) {
  health_.last_read_ms = now_;
  if (!d_.ok) {
    // Counted and skipped; reported once per kind.
    const bad_record *first =
        md_.add_bad(d_.bad_kind, source{where.topic(), where.partition(), where.offset()});
    if (first)
      fprintf(stderr,
              "telvane-reader: skipping bad record (%s) at %s [%d] offset %lld; further ones "
              "are only counted\n",
              first->kind.c_str(), first->where.topic.c_str(), first->where.partition,
              static_cast<long long>(first->where.offset));
    return;
  }
  if (!opt_.filter.passes(d_.m))
    return;
  // Read from the look-back: what a cluster that cannot look offsets up by
  // time gives from before it is left out (a reader group counts from its
  // committed positions instead).
  if (d_.m.timestamp() < opt_.look_back_start)
    return;
  // tail prints and forgets: nothing per record is kept, however long it runs.
  if (tail_) {
    print_tail(d_.m, where);
    return;
  }
  const bool fresh = md_.add(d_.m);
  if (!keyed)
    note_unkeyed();
  if (fresh && reconcile_)
    rc_.add_new(d_.m, now_, hint(md_.last_partition.p));
  const partition_seq *next, *after;
  md_.prefetch_ahead(&next, &after);
  if (reconcile_) {
    const cached_ptr *hn = next && next->id < hints_.size() ? &hints_[next->id].hint : nullptr;
    const cached_ptr *ha = after && after->id < hints_.size() ? &hints_[after->id].hint : nullptr;
    rc_.prefetch_ahead(hn, ha);
  }
  // A writer making a session per record is held to --max-sessions
  // between ticks too (forgetting once an eighth more came: a few
  // comparisons per record).
  if (metrics_ && md_.sessions.size() > opt_.max_sessions + opt_.max_sessions / 8)
    md_.forget(std::min(now_, md_.newest_ts), rc_.look_back_ms, opt_.max_sessions);
  if (fresh && opt_.served)
    board_.add(d_.m, now_);
}

void pipeline::take_history(const rd_kafka_message_t *m) {
  decode_record(m->payload, m->len, &d_);
  take_before_start(kafka_where{m}, keyed_or_alone(m));
}

void pipeline::take_history(const void *data, size_t len, const source &where) {
  decode_record(data, len, &d_);
  take_before_start(given_where{where}, !opt_.reader_group);
}

template <typename Where>
void pipeline::take_before_start(const Where &where, bool keyed) {
  // What it adds to the record counters is noted, to be left out.
  const model::tallies was{md_.records, md_.empty_records, md_.overflow_records,
                           md_.overflow_sequences, rc_.overflow_records(), {}};
  md_.history = true;
  if (!d_.ok)
    md_.before_start.bad[d_.bad_kind]++;
  take_decoded(where, keyed);
  md_.history = false;
  model::tallies &b = md_.before_start;
  b.records += md_.records - was.records;
  b.empty_records += md_.empty_records - was.empty_records;
  b.overflow_records += md_.overflow_records - was.overflow_records;
  b.overflow_sequences += md_.overflow_sequences - was.overflow_sequences;
  b.overflow_reconciled += rc_.overflow_records() - was.overflow_reconciled;
}

void pipeline::take_again(const rd_kafka_message_t *m) {
  decode_record(m->payload, m->len, &d_);
  if (tail_ || !d_.ok || !opt_.filter.passes(d_.m))
    return;
  md_.add(d_.m, model::use::session);
  if (!keyed(m, d_.m))
    note_unkeyed();
  if (reconcile_)
    rc_.add(d_.m, now_);
}

void pipeline::rebuild(bool from_start) {
  rc_.clear();
  // Sessions too: those of partitions now another reader's would go
  // silent here, and those of the partitions this one now has are read
  // again from the look-back.
  md_.clear_sessions();
  md_.sessions_from_start = from_start;
  hints_.clear();
  unkeyed_last_ = INT64_MIN;
}

void pipeline::tick(int64_t now_ms) {
  if (tail_)
    fflush(opt_.out);
  now_ = now_ms;
  rc_.forget(now_);
  if (metrics_)
    md_.forget(std::min(now_, md_.newest_ts), rc_.look_back_ms, opt_.max_sessions);
  if (opt_.live_audit) {
    std::string screen = "\033[H\033[2J" + audit_text(md_, recon(), now_);
    fwrite(screen.data(), 1, screen.size(), opt_.out);
    fflush(opt_.out);
  }
  health_.lag = status_.lag;
  note_partial();
  served_status_ = status_;
  // Once a second or, when a build takes longer than a third of a second,
  // three times its time after the last one began: the consume loop has
  // at least two thirds of the time, whatever the exposition's size, and
  // the reader's lag (telvane_reader_lag_records) shows when it falls
  // behind. Built here rather than on a thread beside the consume loop:
  // that one held the model's lock through every build, so the loop
  // waited for it anyway, and every record took the lock (30 to 105
  // instructions a record, callgrind).
  if (const int64_t start = mono_ms(); server_ && start >= next_build_) {
    build(*server_, exposition_, start);
    next_build_ = start + std::max<int64_t>(1000, 3 * health_.build_ms);
  }
}

void pipeline::finish(int64_t now_ms) {
  stop_serving();
  health_.lag = status_.lag;
  now_ = now_ms;
  note_partial();
  rc_.forget(now_);
  if (metrics_)
    md_.forget(std::min(now_, md_.newest_ts), rc_.look_back_ms, opt_.max_sessions);
}

metrics_options pipeline::exposition(metrics_options base) const {
  base.health = &health_;
  base.recon = &rc_;
  return base;
}

void pipeline::note_unkeyed() {
  unkeyed_last_ = std::max(unkeyed_last_, d_.m.timestamp());
  if (md_.last_session)
    md_.last_session->unkeyed = true;
}

void pipeline::note_partial() {
  health_.partial = opt_.reader_group && unkeyed_last_ != INT64_MIN && unkeyed_last_ >= rc_.since_ms(now_);
}

dashboard_inputs pipeline::board_inputs() const {
  // A reader group's share of records without their key reconciles
  // nothing whole: none rather than false figures.
  return {&md_, health_.partial ? nullptr : recon(), &opt_.filter, &served_status_, &health_,
          opt_.monitoring_topic, opt_.version};
}

void pipeline::build(http_server &server, const metrics_options &exposition, int64_t start) {
  // Until the look-back is read, figures would be half built. After a
  // reader group's hand-out the last complete exposition stays served; at
  // the start there is none, and the reader's health alone is served: up
  // and catching up (telvane_reader_lag_records) for Prometheus, with no
  // half-built series, whose gauges would mislead and counters go back.
  const bool ready = served_status_.caught_up;
  if (ready || !served_whole_) {
    http_answer a;
    a.content_type = "text/plain; version=0.0.4; charset=utf-8";
    a.status = 200;
    a.body = ready ? metrics_text(md_, exposition) : health_text(health_);
    server.publish("/metrics", std::move(a));
    served_whole_ = served_whole_ || ready;
  }
  publish_dashboard(server, board_, board_inputs());
  health_.build_ms = mono_ms() - start;
}

void pipeline::serve(http_server &server, const metrics_options &exposition) {
  server_ = &server;
  exposition_ = exposition;
  // The first answers at once ("catching up" until the look-back is read).
  const int64_t start = mono_ms();
  build(server, exposition, start);
  next_build_ = start + 1000;
}

void pipeline::stop_serving() { server_ = nullptr; }

}  // namespace reader
