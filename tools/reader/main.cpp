// telvane-reader: reads the monitoring topic and shows what the plug-in
// reported. Subcommands tail, audit, sessions and metrics.
#include "tools/reader/check.h"
#include "tools/reader/consume.h"
#include "tools/reader/exposition.h"
#include "tools/reader/model.h"
#include "tools/reader/pipeline.h"
#include "tools/reader/render.h"
#include "tools/reader/serve.h"

#include <unistd.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <atomic>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

std::atomic<bool> stop_requested{false};
void on_signal(int) {
  stop_requested = true;
}

// Exit status: 0 done; 1 the topic could not be read (or --listen not
// served); 2 a wrong command line; 3 with --check, the audit or the
// sessions found something wrong.
constexpr int EXIT_READ = 1, EXIT_USAGE = 2, EXIT_CHECK = 3;

// The command line as given, before it is checked.
struct settings {
  reader::consume_options consume;
  std::vector<std::string> props;
  std::string view, listen;
  bool json = false, check = false;
  std::string look_back_text = "1h", grace_text = "5m";
  CLI::Option *look_back_opt = nullptr, *grace_opt = nullptr;
  std::string since_text, last_text, horizon_text;
  reader::record_filter filter;
  std::vector<std::string> expect_clients, expect_groups;
  int per_power = 4;
  std::string labels_text = "topic,group";
  size_t max_sessions = 100000;
  size_t max_label_sets = 200000;
  std::string max_window_text = "1m";
};

// Where and how the topic is read.
void reading_options(CLI::App &app, settings &s) {
  app.add_option("-b,--bootstrap", s.consume.bootstrap, "brokers")
      ->type_name("HOST:PORT")
      ->capture_default_str();
  app.add_option("-t,--monitoring-topic", s.consume.topic, "monitoring topic")
      ->type_name("TOPIC")
      ->capture_default_str();
  app.add_option("-X", s.props, "librdkafka property, e.g. security settings (repeatable)")
      ->type_name("KEY=VALUE")
      ->allow_extra_args(false)
      ->check([](const std::string &v) {
        size_t eq = v.find('=');
        return eq == std::string::npos || eq == 0 ? std::string("-X wants key=value") : std::string();
      });
  app.add_option("--reader-group", s.consume.reader_group,
                 "share the topic with the other readers of this consumer group: counters "
                 "resume from the group's committed positions and add up across the readers; "
                 "each hand-out reads the look-back again")
      ->type_name("NAME");
  app.add_flag("--from-beginning", s.consume.from_beginning,
               "read the topic from its start (default: the look-back)");
  s.look_back_opt =
      app.add_option("--look-back", s.look_back_text,
                     "start at the records published in this last DURATION (0: at new records, "
                     "reconciled from then on; tail starts at new records unless given), and "
                     "reconcile produced against consumed over the windows of the last DURATION, "
                     "so that a reader started late or restarted gives the same answers")
          ->type_name("DURATION")
          ->capture_default_str();
  s.grace_opt = app.add_option("--grace", s.grace_text,
                 "messages a group moved past without consuming them this long after their window "
                 "are skipped, and only windows this old are surplus (audit: 0 unless given, as it "
                 "reads every record there is)")
      ->type_name("DURATION")
      ->capture_default_str();
  app.add_flag("--exit", s.consume.exit_at_end, "stop at the end of the topic");
  app.add_option("--duration", s.consume.duration_s, "stop after S seconds")
      ->type_name("S")
      ->check(CLI::PositiveNumber);
}

// What each view shows, and what the check expects.
void view_options(CLI::App &app, settings &s) {
  app.add_flag("--json", s.json, "audit and sessions: one JSON document");
  app.add_option("--client", s.filter.client, "only records of this client id")->type_name("ID");
  app.add_option("--group", s.filter.group,
                 "only consumer records of this group (producer records stay, to compare)")
      ->type_name("GROUP");
  app.add_option("--topic", s.filter.topic, "only records of this topic (the data topic)")
      ->type_name("TOPIC");
  auto *since_opt = app.add_option("--since", s.since_text,
                                   "audit: only records published from TIME on (UTC "
                                   "2026-12-22T10:00:00Z, or ms since the epoch)")
                        ->type_name("TIME");
  app.add_option("--horizon", s.horizon_text,
                 "audit: keep per-window rows for this long before the newest window "
                 "(totals keep everything), so that a long run stays small (e.g. 6h)")
      ->type_name("DURATION");
  app.add_option("--last", s.last_text,
                 "audit: only records published in the last DURATION (30s, 15m, 2h, 7d)")
      ->type_name("DURATION")
      ->excludes(since_opt);
  app.add_flag("--check", s.check,
               "audit and sessions: exit with 3 when no record of the selection was read (with "
               "--group: no consumer record of the group), or sequence gaps, missing session "
               "ends, duplicate records or, for the audit, messages a group skipped, has not "
               "consumed yet (behind) or consumed beyond those produced are found; ends at the end "
               "of the topic, as --exit does");
  app.add_option("--expect-client", s.expect_clients,
                 "with --check: fail unless this client id has records (repeatable)")
      ->type_name("ID")
      ->allow_extra_args(false);
  app.add_option("--expect-group", s.expect_groups,
                 "with --check: fail unless this consumer group has records (repeatable)")
      ->type_name("GROUP")
      ->allow_extra_args(false);
  app.add_option("--buckets-per-power", s.per_power,
                 "metrics: histogram bounds per power of two, 1, 2, 4 or 8 (a histogram series "
                 "has 28 N + 2 buckets)")
      ->type_name("N")
      ->capture_default_str()
      ->check(CLI::IsMember({1, 2, 4, 8}));
  app.add_option("--labels", s.labels_text,
                 "metrics: the labels of the messaging series, from topic, group, partition and "
                 "client (a fleet's exposition grows with what is chosen)")
      ->type_name("LIST")
      ->capture_default_str();
  app.add_option("--max-sessions", s.max_sessions,
                 "metrics: sessions kept at most (ended and silent ones are forgotten after the "
                 "look-back; beyond this, those heard of least recently)")
      ->type_name("N")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  app.add_option("--max-label-sets", s.max_label_sets,
                 "label sets of the messaging series, and topic-partitions and groups "
                 "reconciled, kept at most, and ten times as many topic-partitions of sessions "
                 "(records beyond count under telvane_overflow=\"true\")")
      ->type_name("N")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  app.add_option("--max-window", s.max_window_text,
                 "metrics: the latency maximum gauges cover the passes published in this last "
                 "DURATION")
      ->type_name("DURATION")
      ->capture_default_str();
  app.add_option("--listen", s.listen,
                 "metrics: serve /metrics and the dashboard (/) over HTTP until stopped "
                 "([IPV6]:PORT too; :PORT for every interface)")
      ->type_name("HOST:PORT");
  app.add_option("view", s.view,
                 "tail: one JSON object per record; audit: produced against consumed per topic, "
                 "partition and window; sessions: per client session, records, sequence gaps, "
                 "end marker; metrics: the figures in Prometheus text format")
      ->required()
      ->check(CLI::IsMember({"tail", "audit", "sessions", "metrics"}));
}

std::string duration_wanted(const char *option, const std::string &got) {
  return std::string(option) + " wants a duration such as 30s, 15m, 2h or 7d (got \"" + got + "\")";
}

// The settings into the model, the reconciler and the consumer; a reason
// when one is wrong.
std::string apply(settings &s, reader::model &md, reader::reconciler &recon) {
  for (const std::string &v : s.props) {
    size_t eq = v.find('=');
    s.consume.props.emplace_back(v.substr(0, eq), v.substr(eq + 1));
  }
  std::string bad;
  if (!s.since_text.empty() && !reader::parse_time_ms(s.since_text, &s.filter.since_ms))
    bad = "--since wants a UTC time such as 2026-12-22T10:00:00Z or ms since the epoch (got \"" +
          s.since_text + "\")";
  int64_t last_ms = 0;
  if (!s.last_text.empty()) {
    if (!reader::parse_duration_ms(s.last_text, &last_ms))
      bad = duration_wanted("--last", s.last_text);
    else
      s.filter.since_ms = reader::now_ms() - last_ms;
  }
  if (bad.empty() && s.filter.since_ms != INT64_MIN && s.view != "audit")
    bad = "--since and --last go with audit";
  // Only the audit shows windows; the other views keep none.
  md.keep_windows = s.view == "audit";
  md.keep_totals = s.view == "audit";
  md.keep_series = s.view == "metrics";
  md.max_label_sets = s.max_label_sets;
  md.max_partition_entries = s.max_label_sets > SIZE_MAX / 10 ? SIZE_MAX : s.max_label_sets * 10;
  if (bad.empty() && !reader::parse_duration_ms(s.max_window_text, &md.recent_max_ms))
    bad = duration_wanted("--max-window", s.max_window_text);
  recon.max_entries = s.max_label_sets;
  if (bad.empty() && s.look_back_text != "0" &&
      !reader::parse_duration_ms(s.look_back_text, &recon.look_back_ms))
    bad = "--look-back wants a duration such as 30s, 15m, 2h or 7d, or 0 (got \"" +
          s.look_back_text + "\")";
  if (s.look_back_text == "0") {
    // New records only: windows from now on are reconciled, and forgotten
    // after the default look-back.
    if (!s.consume.from_beginning)
      recon.start_ms = reader::now_ms();
  } else if (s.view != "tail" || s.look_back_opt->count() > 0) {
    s.consume.look_back_ms = recon.look_back_ms;
  }
  // An audit of the whole topic judges all of it, not its last hour only.
  if (s.view == "audit" && s.consume.from_beginning && s.look_back_opt->count() == 0)
    recon.look_back_ms = INT64_MAX;
  // Sequence gaps count from 0 only when every session is read from its
  // first record.
  md.sessions_from_start = s.consume.from_beginning;
  if (bad.empty() && !md.labels.parse(s.labels_text))
    bad = "--labels wants names from topic, group, partition and client, separated by commas "
          "(got \"" + s.labels_text + "\")";
  if (bad.empty() && !reader::parse_duration_ms(s.grace_text, &recon.grace_ms))
    bad = duration_wanted("--grace", s.grace_text);
  // The grace period waits for the records still to come; an audit judges
  // those there are.
  if (s.view == "audit" && s.grace_opt->count() == 0)
    recon.grace_ms = 0;
  if (bad.empty() && !s.horizon_text.empty() &&
      !reader::parse_duration_ms(s.horizon_text, &md.horizon_ms))
    bad = duration_wanted("--horizon", s.horizon_text);
  if (bad.empty() && s.check && s.view != "audit" && s.view != "sessions")
    bad = "--check goes with audit or sessions";
  if (bad.empty() && !s.check && (!s.expect_clients.empty() || !s.expect_groups.empty()))
    bad = "--expect-client and --expect-group go with --check";
  // A check judges what was there when it began: it ends at the end of the
  // topic, as a CI step must.
  if (s.check)
    s.consume.exit_at_end = true;
  md.scope = s.filter;
  return bad;
}

// The view, written once the topic is read; its --check.
int write_view(const settings &s, reader::pipeline &p, reader::metrics_options mopt, bool live,
               bool served) {
  // A fleet's document is written as it is made, not held whole.
  const auto to_stdout = [](const std::string &part) { fwrite(part.data(), 1, part.size(), stdout); };
  const reader::model &md = p.md();
  std::string out;
  if (s.view == "audit") {
    if (live && !s.json)
      to_stdout("\033[H\033[2J");
    out = s.json ? reader::audit_json(md, p.recon(), INT64_MIN, to_stdout)
                 : reader::audit_text(md, p.recon(), INT64_MIN, to_stdout);
  }
  else if (s.view == "sessions")
    out = s.json ? reader::sessions_json(md) : reader::sessions_text(md);
  else if (s.view == "metrics" && !served) {
    mopt.sink = to_stdout;
    out = reader::metrics_text(md, p.exposition(mopt));
  }
  fwrite(out.data(), 1, out.size(), stdout);
  if (!s.check)
    return 0;
  const std::vector<std::string> problems =
      reader::check_problems(md, s.view == "audit", s.expect_clients, s.expect_groups, INT64_MIN,
                             p.recon());
  for (const std::string &problem : problems)
    fprintf(stderr, "telvane-reader: check: %s\n", problem.c_str());
  return problems.empty() ? 0 : EXIT_CHECK;
}

// On a terminal, while the one-shot views catch up: one line on standard
// error, rewritten in place, cleared once caught up. *shown: whether a line
// is there now.
void show_progress(const reader::consume_status &st, bool *shown) {
  const auto &c = st.catch_up;
  std::string line = "\r\033[K";
  if (!st.caught_up && c.to_read > 0) {
    char text[160];
    const int64_t left = c.seconds_left(reader::mono_ms());
    snprintf(text, sizeof text, "telvane-reader: read %lld of %lld records (%.1f %%)",
             static_cast<long long>(std::min(c.read, c.to_read)), static_cast<long long>(c.to_read),
             c.percent());
    line += text;
    if (left >= 0)
      line += ", about " + std::to_string(left) + " s left";
  } else if (!*shown) {
    return;
  }
  *shown = line.size() > 4;
  fputs(line.c_str(), stderr);
  fflush(stderr);
}

}  // namespace

int main(int argc, char **argv) {
  settings s;
  CLI::App app{"telvane-reader: reads the monitoring topic and shows what the plug-in reported",
               "telvane-reader"};
  app.set_version_flag("--version", std::string("telvane-reader ") + TELVANE_VERSION);
  reading_options(app, s);
  view_options(app, s);
  app.footer("Exit status: 0 done, 1 the topic could not be read, 2 a wrong command line, 3 "
             "--check found something wrong.");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError &e) {
    int rc = app.exit(e);
    return rc == 0 ? 0 : EXIT_USAGE;
  }
  // The model and the reconciler are left to the end of the process rather
  // than freed entry by entry: a fleet's are millions of entries, freed in
  // a tenth of the reader's time. Kept reachable for leak checkers.
  static reader::model *const model_kept = new reader::model;
  static reader::reconciler *const recon_kept = new reader::reconciler;
  if (const std::string bad = apply(s, *model_kept, *recon_kept); !bad.empty()) {
    fprintf(stderr, "telvane-reader: %s\n", bad.c_str());
    return EXIT_USAGE;
  }

  signal(SIGINT, on_signal);
  signal(SIGTERM, on_signal);

  reader::http_server server;
  std::string error;
  if (!s.listen.empty()) {
    if (s.view != "metrics") {
      fprintf(stderr, "telvane-reader: --listen goes with metrics\n");
      return EXIT_USAGE;
    }
    if (!server.start(s.listen, &error)) {
      fprintf(stderr, "telvane-reader: %s\n", error.c_str());
      return EXIT_READ;
    }
    reader::publish_page(server);
    fprintf(stderr, "telvane-reader: serving http://%s/metrics and the dashboard at /\n",
            s.listen.c_str());
  }
  reader::pipeline_options po;
  po.view = s.view;
  po.filter = s.filter;
  po.max_sessions = s.max_sessions;
  po.live_audit = s.view == "audit" && !s.json && isatty(STDOUT_FILENO);
  po.served = server.running();
  po.monitoring_topic = s.consume.topic;
  po.reader_group = !s.consume.reader_group.empty();
  po.version = TELVANE_VERSION;
  reader::consume_options &opt = s.consume;
  po.look_back_start = opt.look_back_ms > 0 && !opt.from_beginning && opt.reader_group.empty()
                           ? reader::now_ms() - opt.look_back_ms
                           : INT64_MIN;
  reader::pipeline p(po, *model_kept, *recon_kept, reader::now_ms());
  // tail's lines go out a megabyte at a time (and at every tick).
  static char tail_buffer[1 << 20];
  if (s.view == "tail")
    setvbuf(stdout, tail_buffer, _IOFBF, sizeof tail_buffer);
  opt.status = &p.status();
  opt.on_reread = [&p](const rd_kafka_message_t *m) { p.take_again(m); };
  opt.on_rebuild = [&p](bool from_start) { p.rebuild(from_start); };
  // A served reader's counters count from its start: what the topic held
  // then (the look-back, read again at every start) goes into every answer
  // but them.
  if (server.running())
    opt.on_history = [&p](const rd_kafka_message_t *m) { p.take_history(m); };
  // Progress where a terminal would otherwise show nothing until the end.
  const bool progress = s.view != "tail" && !server.running() && !po.live_audit && isatty(STDERR_FILENO);
  bool progress_shown = false;
  const auto on_tick = [&p, progress, &progress_shown] {
    p.tick(reader::now_ms());
    if (progress)
      show_progress(p.status(), &progress_shown);
  };
  on_tick();
  reader::metrics_options mopt;
  mopt.per_power = s.per_power;
  mopt.recon_shared = !opt.reader_group.empty();
  if (server.running())
    p.serve(server, p.exposition(mopt));
  const int rc = reader::consume(
      opt, [&p](const rd_kafka_message_t *m) { p.take(m); }, on_tick, &stop_requested, &error);
  p.stop_serving();
  if (progress_shown)
    fputs("\r\033[K", stderr);
  if (rc != 0) {
    fprintf(stderr, "telvane-reader: %s\n", error.c_str());
    return EXIT_READ;
  }
  p.finish(reader::now_ms());
  return write_view(s, p, mopt, po.live_audit, server.running());
}
