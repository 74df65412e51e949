// telvane-reader: reads the monitoring topic and shows what the plug-in
// reported. Subcommands tail, audit, sessions and metrics.
#include "tools/reader/check.h"
#include "tools/reader/consume.h"
#include "tools/reader/model.h"
#include "tools/reader/render.h"
#include "tools/reader/serve.h"

#include <unistd.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <atomic>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::atomic<bool> stop_requested{false};
void on_signal(int) {
  stop_requested = true;
}

}  // namespace

// Exit status: 0 done; 1 the topic could not be read (or --listen not
// served); 2 a wrong command line; 3 with --check, the audit or the
// sessions found something wrong.
constexpr int EXIT_READ = 1, EXIT_USAGE = 2, EXIT_CHECK = 3;

int main(int argc, char **argv) {
  reader::consume_options opt;
  std::string command, listen;
  std::vector<std::string> props;
  bool json = false, check = false;

  CLI::App app{"telvane-reader: reads the monitoring topic and shows what the plug-in reported",
               "telvane-reader"};
  app.set_version_flag("--version", std::string("telvane-reader ") + TELVANE_VERSION);
  app.add_option("-b,--bootstrap", opt.bootstrap, "brokers")
      ->type_name("HOST:PORT")
      ->capture_default_str();
  app.add_option("-t,--monitoring-topic", opt.topic, "monitoring topic")
      ->type_name("TOPIC")
      ->capture_default_str();
  app.add_option("-X", props, "librdkafka property, e.g. security settings (repeatable)")
      ->type_name("KEY=VALUE")
      ->allow_extra_args(false)
      ->check([](const std::string &v) {
        size_t eq = v.find('=');
        return eq == std::string::npos || eq == 0 ? std::string("-X wants key=value") : std::string();
      });
  app.add_option("--reader-group", opt.reader_group,
                 "share the topic with the other readers of this consumer group: counters "
                 "resume from the group's committed positions and add up across the readers; "
                 "each hand-out reads the look-back again")
      ->type_name("NAME");
  app.add_flag("--from-beginning", opt.from_beginning,
               "read the topic from its start (default: the look-back)");
  std::string look_back_text = "1h", grace_text = "5m";
  auto *look_back_opt =
      app.add_option("--look-back", look_back_text,
                     "start at the records published in this last DURATION (0: at new records, "
                     "reconciled from then on; tail starts at new records unless given), and "
                     "reconcile produced against consumed over the windows of the last DURATION, "
                     "so that a reader started late or restarted gives the same answers")
          ->type_name("DURATION")
          ->capture_default_str();
  app.add_option("--grace", grace_text,
                 "messages a group has not consumed this long after their window are missing")
      ->type_name("DURATION")
      ->capture_default_str();
  app.add_flag("--exit", opt.exit_at_end, "stop at the end of the topic");
  app.add_option("--duration", opt.duration_s, "stop after S seconds")
      ->type_name("S")
      ->check(CLI::PositiveNumber);
  app.add_flag("--json", json, "audit and sessions: one JSON document");
  std::string since_text, last_text;
  reader::record_filter filter;
  app.add_option("--client", filter.client, "only records of this client id")->type_name("ID");
  app.add_option("--group", filter.group,
                 "only consumer records of this group (producer records stay, to compare)")
      ->type_name("GROUP");
  app.add_option("--topic", filter.topic, "only records of this topic (the data topic)")
      ->type_name("TOPIC");
  auto *since_opt = app.add_option("--since", since_text,
                                   "audit: only records published from TIME on (UTC "
                                   "2026-12-22T10:00:00Z, or ms since the epoch)")
                        ->type_name("TIME");
  std::string horizon_text;
  app.add_option("--horizon", horizon_text,
                 "audit: keep per-window rows for this long before the newest window "
                 "(totals keep everything), so that a long run stays small (e.g. 6h)")
      ->type_name("DURATION");
  app.add_option("--last", last_text,
                 "audit: only records published in the last DURATION (30s, 15m, 2h, 7d)")
      ->type_name("DURATION")
      ->excludes(since_opt);
  app.add_flag("--check", check,
               "audit and sessions: exit with 3 when no record of the selection was read, or "
               "sequence gaps, missing session ends, duplicate records or an unbalanced group "
               "are found");
  std::vector<std::string> expect_clients, expect_groups;
  app.add_option("--expect-client", expect_clients,
                 "with --check: fail unless this client id has records (repeatable)")
      ->type_name("ID")
      ->allow_extra_args(false);
  app.add_option("--expect-group", expect_groups,
                 "with --check: fail unless this consumer group has records (repeatable)")
      ->type_name("GROUP")
      ->allow_extra_args(false);
  reader::metrics_options mopt;
  app.add_option("--buckets-per-power", mopt.per_power,
                 "metrics: histogram bounds per power of two, 1, 2, 4 or 8 (a histogram series "
                 "has 28 N + 2 buckets)")
      ->type_name("N")
      ->capture_default_str()
      ->check(CLI::IsMember({1, 2, 4, 8}));
  std::string labels_text = "topic,group";
  app.add_option("--labels", labels_text,
                 "metrics: the labels of the messaging series, from topic, group, partition and "
                 "client (a fleet's exposition grows with what is chosen)")
      ->type_name("LIST")
      ->capture_default_str();
  size_t max_sessions = 100000;
  app.add_option("--max-sessions", max_sessions,
                 "metrics: sessions kept at most (ended and silent ones are forgotten after the "
                 "look-back; beyond this, those heard of least recently)")
      ->type_name("N")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  size_t max_label_sets = 200000;
  app.add_option("--max-label-sets", max_label_sets,
                 "label sets of the messaging series, and topic-partitions and groups "
                 "reconciled, kept at most, and ten times as many topic-partitions of sessions "
                 "(records beyond count under telvane_overflow=\"true\")")
      ->type_name("N")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  std::string max_window_text = "1m";
  app.add_option("--max-window", max_window_text,
                 "metrics: the latency maximum gauges cover the passes published in this last "
                 "DURATION")
      ->type_name("DURATION")
      ->capture_default_str();
  app.add_option("--listen", listen,
                 "metrics: serve /metrics and the dashboard (/) over HTTP until stopped "
                 "([IPV6]:PORT too; :PORT for every interface)")
      ->type_name("HOST:PORT");
  app.add_option("view", command,
                 "tail: one JSON object per record; audit: produced against consumed per topic, "
                 "partition and window; sessions: per client session, records, sequence gaps, "
                 "end marker; metrics: the figures in Prometheus text format")
      ->required()
      ->check(CLI::IsMember({"tail", "audit", "sessions", "metrics"}));
  app.footer("Exit status: 0 done, 1 the topic could not be read, 2 a wrong command line, 3 "
             "--check found something wrong.");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError &e) {
    int rc = app.exit(e);
    return rc == 0 ? 0 : EXIT_USAGE;
  }
  for (const std::string &v : props) {
    size_t eq = v.find('=');
    opt.props.emplace_back(v.substr(0, eq), v.substr(eq + 1));
  }
  std::string bad;
  if (!since_text.empty() && !reader::parse_time_ms(since_text, &filter.since_ms))
    bad = "--since wants a UTC time such as 2026-12-22T10:00:00Z or ms since the epoch (got \"" +
          since_text + "\")";
  int64_t last_ms = 0;
  if (!last_text.empty()) {
    if (!reader::parse_duration_ms(last_text, &last_ms))
      bad = "--last wants a duration such as 30s, 15m, 2h or 7d (got \"" + last_text + "\")";
    else
      filter.since_ms = reader::now_ms() - last_ms;
  }
  if (bad.empty() && filter.since_ms != INT64_MIN && command != "audit")
    bad = "--since and --last go with audit";
  // The model and the reconciler are left to the end of the process rather
  // than freed entry by entry: a fleet's are millions of entries, freed in
  // a tenth of the reader's time. Kept reachable for leak checkers.
  static reader::model *const model_kept = new reader::model;
  static reader::reconciler *const recon_kept = new reader::reconciler;
  reader::model &md = *model_kept;
  // Only the audit shows windows; the other views keep none.
  md.keep_windows = command == "audit";
  md.keep_totals = command == "audit";
  md.keep_series = command == "metrics";
  md.max_label_sets = max_label_sets;
  md.max_partition_entries = max_label_sets > SIZE_MAX / 10 ? SIZE_MAX : max_label_sets * 10;
  if (bad.empty() && !reader::parse_duration_ms(max_window_text, &md.recent_max_ms))
    bad = "--max-window wants a duration such as 30s, 15m, 2h or 7d (got \"" + max_window_text +
          "\")";
  reader::reconciler &recon = *recon_kept;
  recon.max_entries = max_label_sets;
  if (bad.empty() && look_back_text != "0" &&
      !reader::parse_duration_ms(look_back_text, &recon.look_back_ms))
    bad = "--look-back wants a duration such as 30s, 15m, 2h or 7d, or 0 (got \"" +
          look_back_text + "\")";
  if (look_back_text == "0") {
    // New records only: windows from now on are reconciled, and forgotten
    // after the default look-back.
    if (!opt.from_beginning)
      recon.start_ms = reader::now_ms();
  } else if (command != "tail" || look_back_opt->count() > 0) {
    opt.look_back_ms = recon.look_back_ms;
  }
  // Sequence gaps count from 0 only when every session is read from its
  // first record.
  md.sessions_from_start = opt.from_beginning;
  if (bad.empty() && !md.labels.parse(labels_text))
    bad = "--labels wants names from topic, group, partition and client, separated by commas "
          "(got \"" + labels_text + "\")";
  if (bad.empty() && !reader::parse_duration_ms(grace_text, &recon.grace_ms))
    bad = "--grace wants a duration such as 30s, 15m, 2h or 7d (got \"" + grace_text + "\")";
  if (bad.empty() && !horizon_text.empty() &&
      !reader::parse_duration_ms(horizon_text, &md.horizon_ms))
    bad = "--horizon wants a duration such as 30s, 15m, 2h or 7d (got \"" + horizon_text + "\")";
  if (!bad.empty()) {
    fprintf(stderr, "telvane-reader: %s\n", bad.c_str());
    return EXIT_USAGE;
  }
  if (check && command != "audit" && command != "sessions") {
    fprintf(stderr, "telvane-reader: --check goes with audit or sessions\n");
    return EXIT_USAGE;
  }
  if (!check && (!expect_clients.empty() || !expect_groups.empty())) {
    fprintf(stderr, "telvane-reader: --expect-client and --expect-group go with --check\n");
    return EXIT_USAGE;
  }
  md.scope = filter;

  signal(SIGINT, on_signal);
  signal(SIGTERM, on_signal);

  reader::http_server server;
  reader::dashboard board;
  std::string error;
  if (!listen.empty()) {
    if (command != "metrics") {
      fprintf(stderr, "telvane-reader: --listen goes with metrics\n");
      return EXIT_USAGE;
    }
    if (!server.start(listen, &error)) {
      fprintf(stderr, "telvane-reader: %s\n", error.c_str());
      return EXIT_READ;
    }
    reader::publish_page(server);
    fprintf(stderr, "telvane-reader: serving http://%s/metrics and the dashboard at /\n",
            listen.c_str());
  }
  bool live = command == "audit" && !json && isatty(STDOUT_FILENO);

  reader::consume_status status;
  reader::reader_health health;
  health.version = TELVANE_VERSION;
  health.monitoring_topic = opt.topic;
  opt.status = &status;
  mopt.health = &health;
  mopt.recon = &recon;
  mopt.recon_shared = !opt.reader_group.empty();
  const int64_t look_back_start = opt.look_back_ms > 0 && !opt.from_beginning && opt.reader_group.empty()
                                      ? reader::now_ms() - opt.look_back_ms
                                      : INT64_MIN;
  // Reconciled answers need both sides of the exchange: one client's
  // records show one.
  const bool reconcile = filter.client.empty() && command != "tail";
  // The clock of the answers, read once a tick rather than per record.
  int64_t recon_now = reader::now_ms();
  reader::decoded d;  // reused: its strings keep their room
  // tail's lines go out a megabyte at a time (and at every tick).
  static char tail_buffer[1 << 20];
  if (command == "tail")
    setvbuf(stdout, tail_buffer, _IOFBF, sizeof tail_buffer);
  // The model and what is built from it, between the consume loop and the
  // thread that builds what is served.
  std::mutex state_lock;
  reader::consume_status served_status;  // the status as of the last tick
  std::string tail_line;  // one line of tail, its room kept
  reader::source tail_where;
  auto on_message = [&](const rd_kafka_message_t *m) {
    // Where the record was read, made only for what prints it (a topic
    // name such as _tessarine-monitoring is too long to be kept without
    // an allocation).
    auto where = [m] { return reader::source{rd_kafka_topic_name(m->rkt), m->partition, m->offset}; };
    reader::decode_record(m->payload, m->len, &d);
    std::lock_guard<std::mutex> g(state_lock);
    health.last_read_ms = recon_now;
    if (!d.ok) {
      // Counted and skipped; reported once per kind.
      const reader::bad_record *first = md.add_bad(d.bad_kind, where());
      if (first)
        fprintf(stderr,
                "telvane-reader: skipping bad record (%s) at %s [%d] offset %lld; further ones "
                "are only counted\n",
                first->kind.c_str(), first->where.topic.c_str(), first->where.partition,
                static_cast<long long>(first->where.offset));
      return;
    }
    if (!filter.passes(d.m))
      return;
    // Read from the look-back: what a cluster that cannot look offsets up
    // by time gives from before it is left out (a reader group counts from
    // its committed positions instead).
    if (d.m.timestamp() < look_back_start)
      return;
    // tail prints and forgets: nothing per record is kept, however long it runs.
    if (command == "tail") {
      // Flushed every tick (a second) rather than per record: a write per
      // record would cost more than reading it.
      tail_line.clear();
      // The topic's name copied only when it changes.
      if (const char *name = rd_kafka_topic_name(m->rkt); tail_where.topic != name)
        tail_where.topic = name;
      tail_where.partition = m->partition;
      tail_where.offset = m->offset;
      reader::append_tail_json(&tail_line, d.m, tail_where);
      tail_line += '\n';
      fwrite(tail_line.data(), 1, tail_line.size(), stdout);
      return;
    }
    const bool fresh = md.add(d.m);
    if (fresh && reconcile)
      recon.add_new(d.m, recon_now, md.last_partition ? &md.last_partition->recon : nullptr);
    const reader::partition_seq *next, *after;
    md.prefetch_ahead(&next, &after);
    if (reconcile)
      recon.prefetch_ahead(next ? &next->recon : nullptr, after ? &after->recon : nullptr);
    // A writer making a session per record is held to --max-sessions
    // between ticks too (forgetting once an eighth more came: a few
    // comparisons per record).
    if (command == "metrics" && md.sessions.size() > max_sessions + max_sessions / 8)
      md.forget(std::min(recon_now, md.newest_ts), recon.look_back_ms, max_sessions);
    if (fresh && server.running())
      board.add(d.m, recon_now);
  };
  // Records read again to rebuild the answers after a hand-out of the
  // reader group: counted already, by this reader or another.
  opt.on_reread = [&](const rd_kafka_message_t *m) {
    reader::decode_record(m->payload, m->len, &d);
    std::lock_guard<std::mutex> g(state_lock);
    if (d.ok && filter.passes(d.m) && reconcile)
      recon.add(d.m, recon_now);
  };
  opt.on_rebuild = [&] {
    std::lock_guard<std::mutex> g(state_lock);
    recon.clear();
  };
  auto on_tick = [&] {
    if (command == "tail")
      fflush(stdout);
    std::lock_guard<std::mutex> g(state_lock);
    recon_now = reader::now_ms();
    recon.forget(recon_now);
    if (command == "metrics")
      md.forget(std::min(recon_now, md.newest_ts), recon.look_back_ms, max_sessions);
    if (live) {
      std::string screen = "\033[H\033[2J" + reader::audit_text(md);
      fwrite(screen.data(), 1, screen.size(), stdout);
      fflush(stdout);
    }
    health.lag = status.lag;
    served_status = status;
  };
  on_tick();

  // What is served is built off the consume loop, on a thread of its own,
  // once a second or, when a build takes longer than a third of a second,
  // three times its time after the last one began: the loop has the model
  // at least two thirds of the time, whatever the exposition's size, and
  // the reader's lag (telvane_reader_lag_records) shows when it falls
  // behind.
  std::atomic<bool> builder_stop{false};
  std::thread builder;
  if (server.running())
    builder = std::thread([&] {
      int64_t next = 0;
      while (!builder_stop) {
        const int64_t start = reader::mono_ms();
        if (start >= next) {
          std::lock_guard<std::mutex> g(state_lock);
          // Until the look-back is read, figures would be half built: a
          // scraper gets none rather than counters that seem to go back.
          const bool ready = served_status.caught_up;
          reader::http_answer a;
          a.content_type = "text/plain; version=0.0.4; charset=utf-8";
          a.status = ready ? 200 : 503;
          a.body = ready ? reader::metrics_text(md, mopt)
                         : "telvane-reader: catching up with the monitoring topic\n";
          server.publish("/metrics", std::move(a));
          reader::publish_dashboard(server, board,
                                    {&md, reconcile ? &recon : nullptr, &filter, &served_status,
                                     &health, opt.topic, TELVANE_VERSION});
          health.build_ms = reader::mono_ms() - start;
          next = start + std::max<int64_t>(1000, 3 * health.build_ms);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  const int rc = reader::consume(opt, on_message, on_tick, &stop_requested, &error);
  builder_stop = true;
  if (builder.joinable())
    builder.join();
  if (rc != 0) {
    fprintf(stderr, "telvane-reader: %s\n", error.c_str());
    return EXIT_READ;
  }

  health.lag = status.lag;
  recon_now = reader::now_ms();
  recon.forget(recon_now);
  if (command == "metrics")
    md.forget(std::min(recon_now, md.newest_ts), recon.look_back_ms, max_sessions);
  // A fleet's document is written as it is made, not held whole.
  const auto to_stdout = [](const std::string &part) { fwrite(part.data(), 1, part.size(), stdout); };
  std::string out;
  if (command == "audit")
    out = json ? reader::audit_json(md, reconcile ? &recon : nullptr, INT64_MIN, to_stdout)
               : (live ? "\033[H\033[2J" : "") + reader::audit_text(md);
  else if (command == "sessions")
    out = json ? reader::sessions_json(md) : reader::sessions_text(md);
  else if (command == "metrics" && !server.running()) {
    mopt.sink = to_stdout;
    out = reader::metrics_text(md, mopt);
  }
  fwrite(out.data(), 1, out.size(), stdout);
  if (check) {
    const std::vector<std::string> problems =
        reader::check_problems(md, command == "audit", expect_clients, expect_groups);
    for (const std::string &p : problems)
      fprintf(stderr, "telvane-reader: check: %s\n", p.c_str());
    if (!problems.empty())
      return EXIT_CHECK;
  }
  return 0;
}
