#include "tools/reader/pipeline.h"

#include <algorithm>
#include <chrono>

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
}

pipeline::~pipeline() { stop_serving(); }

void pipeline::take(const rd_kafka_message_t *m) {
  decode_record(m->payload, m->len, &d_);
  take_decoded(kafka_where{m});
}

void pipeline::take(const void *data, size_t len, const source &where) {
  decode_record(data, len, &d_);
  take_decoded(given_where{where});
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
void pipeline::take_decoded(const Where &where) {
  std::lock_guard<std::mutex> g(lock_);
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
    // Flushed every tick (a second) rather than per record: a write per
    // record would cost more than reading it.
    tail_line_.clear();
    // The topic's name copied only when it changes.
    if (const char *name = where.topic(); tail_where_.topic != name)
      tail_where_.topic = name;
    tail_where_.partition = where.partition();
    tail_where_.offset = where.offset();
    append_tail_json(&tail_line_, d_.m, tail_where_);
    tail_line_ += '\n';
    fwrite(tail_line_.data(), 1, tail_line_.size(), opt_.out);
    return;
  }
  const bool fresh = md_.add(d_.m);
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

void pipeline::take_again(const rd_kafka_message_t *m) {
  decode_record(m->payload, m->len, &d_);
  std::lock_guard<std::mutex> g(lock_);
  if (d_.ok && opt_.filter.passes(d_.m) && reconcile_)
    rc_.add(d_.m, now_);
}

void pipeline::rebuild() {
  std::lock_guard<std::mutex> g(lock_);
  rc_.clear();
}

void pipeline::tick(int64_t now_ms) {
  if (tail_)
    fflush(opt_.out);
  std::lock_guard<std::mutex> g(lock_);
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
  served_status_ = status_;
}

void pipeline::finish(int64_t now_ms) {
  stop_serving();
  health_.lag = status_.lag;
  now_ = now_ms;
  rc_.forget(now_);
  if (metrics_)
    md_.forget(std::min(now_, md_.newest_ts), rc_.look_back_ms, opt_.max_sessions);
}

metrics_options pipeline::exposition(metrics_options base) const {
  base.health = &health_;
  base.recon = &rc_;
  return base;
}

dashboard_inputs pipeline::board_inputs() const {
  return {&md_, recon(), &opt_.filter, &served_status_, &health_, opt_.monitoring_topic, opt_.version};
}

void pipeline::build(http_server &server, const metrics_options &exposition, int64_t start) {
  std::lock_guard<std::mutex> g(lock_);
  // Until the look-back is read, figures would be half built: a scraper
  // gets none rather than counters that seem to go back.
  const bool ready = served_status_.caught_up;
  http_answer a;
  a.content_type = "text/plain; version=0.0.4; charset=utf-8";
  a.status = ready ? 200 : 503;
  a.body = ready ? metrics_text(md_, exposition)
                 : "telvane-reader: catching up with the monitoring topic\n";
  server.publish("/metrics", std::move(a));
  publish_dashboard(server, board_, board_inputs());
  health_.build_ms = mono_ms() - start;
}

void pipeline::serve(http_server &server, const metrics_options &exposition) {
  // Once a second or, when a build takes longer than a third of a second,
  // three times its time after the last one began: the consume loop has
  // the model at least two thirds of the time, whatever the exposition's
  // size, and the reader's lag (telvane_reader_lag_records) shows when it
  // falls behind.
  builder_ = std::thread([this, &server, exposition] {
    int64_t next = 0;
    while (!builder_stop_) {
      const int64_t start = mono_ms();
      if (start >= next) {
        build(server, exposition, start);
        next = start + std::max<int64_t>(1000, 3 * health_.build_ms);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
}

void pipeline::stop_serving() {
  builder_stop_ = true;
  if (builder_.joinable())
    builder_.join();
}

}  // namespace reader
