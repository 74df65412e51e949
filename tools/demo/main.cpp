// telvane-demo: the plug-in's job end to end. Starts an embedded Kafka
// cluster (librdkafka's mock cluster) unless --bootstrap names one, runs a
// producer application and a consumer-group application that load the
// plug-in through plugin.library.paths, shows the audit of the monitoring
// topic live, and ends with a summary.
#include "tools/reader/check.h"
#include "tools/reader/consume.h"
#include "tools/reader/model.h"
#include "tools/reader/render.h"

#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <vector>
#include <thread>

namespace {

std::string self_dir() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0)
    return ".";
  buf[n] = '\0';
  std::string s = buf;
  return s.substr(0, s.rfind('/'));
}

struct settings {
  std::string bootstrap, plugin = self_dir() + "/libtelvane.so";
  // Names this run's clients and group, so that runs on one cluster stay
  // apart: a run reads only what it produced and audits only its sessions.
  std::string run;
  std::string data = "telvane-demo-orders", mon = "_tessarine-monitoring";
  double duration = 20;
  int rate = 200;  // messages per second
  // -X key=value: further properties of both clients, after the plug-in's.
  std::vector<std::pair<std::string, std::string>> extra;
};

std::string client_id(const settings &s, const char *role) {
  return std::string(role) + "-" + s.run;
}

rd_kafka_conf_t *app_conf(const settings &s, const char *role) {
  rd_kafka_conf_t *conf = rd_kafka_conf_new();
  char errstr[512];
  const std::pair<const char *, std::string> props[] = {
      {"bootstrap.servers", s.bootstrap},
      {"plugin.library.paths", s.plugin},
      {"client.id", client_id(s, role)},
      {"tessarine.telvane.publishms", "1000"},
      {"tessarine.telvane.topic", s.mon},
  };
  for (const auto &[k, v] : props)
    if (rd_kafka_conf_set(conf, k, v.c_str(), errstr, sizeof errstr) != RD_KAFKA_CONF_OK) {
      fprintf(stderr, "telvane-demo: %s: %s\n", k, errstr);
      exit(1);
    }
  for (const auto &[k, v] : s.extra)
    if (rd_kafka_conf_set(conf, k.c_str(), v.c_str(), errstr, sizeof errstr) != RD_KAFKA_CONF_OK) {
      fprintf(stderr, "telvane-demo: -X %s: %s\n", k.c_str(), errstr);
      exit(1);
    }
  return conf;
}

std::atomic<int64_t> produced{0}, consumed{0};
std::atomic<bool> producer_done{false}, consumer_done{false}, consumer_ready{false};

// A new group starts at the end of every partition it is given, whatever
// earlier runs left on the topic; the producer waits for that.
void on_rebalance(rd_kafka_t *rk, rd_kafka_resp_err_t err, rd_kafka_topic_partition_list_t *parts,
                  void *) {
  if (err == RD_KAFKA_RESP_ERR__ASSIGN_PARTITIONS) {
    for (int i = 0; i < parts->cnt; i++) {
      int64_t low = 0, high = 0;
      if (rd_kafka_query_watermark_offsets(rk, parts->elems[i].topic, parts->elems[i].partition,
                                           &low, &high, 5000) == RD_KAFKA_RESP_ERR_NO_ERROR)
        parts->elems[i].offset = high;
    }
    rd_kafka_assign(rk, parts);
    if (parts->cnt > 0)
      consumer_ready = true;
  } else {
    rd_kafka_assign(rk, nullptr);
  }
}

void run_producer(const settings &s) {
  char errstr[512];
  rd_kafka_conf_t *conf = app_conf(s, "demo-producer");
  rd_kafka_conf_set_dr_msg_cb(conf, [](rd_kafka_t *, const rd_kafka_message_t *m, void *) {
    if (!m->err)
      produced++;
  });
  rd_kafka_t *rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, errstr, sizeof errstr);
  if (!rk) {
    fprintf(stderr, "telvane-demo: producer: %s\n", errstr);
    exit(1);
  }
  std::string value(512, 'v');
  // Until the consumer group has its partitions (bounded).
  for (int64_t wait_until = reader::mono_ms() + 30000; !consumer_ready && reader::mono_ms() < wait_until;)
    rd_kafka_poll(rk, 50);
  int64_t end = reader::mono_ms() + static_cast<int64_t>(s.duration * 1000);
  int64_t sent = 0, start = reader::mono_ms();
  while (reader::mono_ms() < end) {
    int64_t due = (reader::mono_ms() - start) * s.rate / 1000;
    for (; sent < due; sent++) {
      std::string key = "order-" + std::to_string(sent);
      rd_kafka_producev(rk, RD_KAFKA_V_TOPIC(s.data.c_str()),
                        RD_KAFKA_V_KEY(key.data(), key.size()),
                        RD_KAFKA_V_VALUE(value.data(), static_cast<size_t>(16 + sent % 480)),
                        RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY), RD_KAFKA_V_END);
    }
    rd_kafka_poll(rk, 20);
  }
  rd_kafka_flush(rk, 10000);
  rd_kafka_destroy(rk);
  producer_done = true;
}

void run_consumer(const settings &s) {
  char errstr[512];
  rd_kafka_conf_t *conf = app_conf(s, "demo-consumer");
  rd_kafka_conf_set(conf, "group.id", client_id(s, "demo-consumers").c_str(), nullptr, 0);
  rd_kafka_conf_set_rebalance_cb(conf, on_rebalance);
  rd_kafka_t *rk = rd_kafka_new(RD_KAFKA_CONSUMER, conf, errstr, sizeof errstr);
  if (!rk) {
    fprintf(stderr, "telvane-demo: consumer: %s\n", errstr);
    exit(1);
  }
  rd_kafka_poll_set_consumer(rk);
  rd_kafka_topic_partition_list_t *sub = rd_kafka_topic_partition_list_new(1);
  rd_kafka_topic_partition_list_add(sub, s.data.c_str(), RD_KAFKA_PARTITION_UA);
  rd_kafka_subscribe(rk, sub);
  rd_kafka_topic_partition_list_destroy(sub);
  // Consume until the producer is done and everything it delivered has
  // been read (bounded), then one more publish interval for the windows.
  int64_t caught_up_deadline = -1;
  for (;;) {
    rd_kafka_message_t *m = rd_kafka_consumer_poll(rk, 100);
    if (m) {
      if (!m->err)
        consumed++;
      rd_kafka_message_destroy(m);
    }
    if (producer_done) {
      if (caught_up_deadline < 0)
        caught_up_deadline = reader::mono_ms() + 15000;
      if (consumed >= produced || reader::mono_ms() > caught_up_deadline)
        break;
    }
  }
  int64_t linger = reader::mono_ms() + 1200;
  while (reader::mono_ms() < linger) {
    rd_kafka_message_t *m = rd_kafka_consumer_poll(rk, 100);
    if (m)
      rd_kafka_message_destroy(m);
  }
  rd_kafka_consumer_close(rk);
  rd_kafka_destroy(rk);
  consumer_done = true;
}

// Adds a monitoring record of this run's clients; records of other runs
// and applications (and what does not decode) are theirs, not the demo's.
void add_ours(const settings &s, reader::model *md, const rd_kafka_message_t *m) {
  reader::decoded d = reader::decode_record(m->payload, m->len);
  if (d.ok && (d.m.client_id() == client_id(s, "demo-producer") ||
               d.m.client_id() == client_id(s, "demo-consumer")))
    md->add(d.m);
}

// librdkafka's mock cluster, 3 brokers, with the demo's topics; its
// address in s->bootstrap, the client that holds it in *host.
rd_kafka_mock_cluster_t *embedded_cluster(settings *s, rd_kafka_t **host) {
  char errstr[512];
  rd_kafka_conf_t *conf = rd_kafka_conf_new();
  rd_kafka_conf_set(conf, "log_level", "0", nullptr, 0);
  *host = rd_kafka_new(RD_KAFKA_PRODUCER, conf, errstr, sizeof errstr);
  rd_kafka_mock_cluster_t *mock = rd_kafka_mock_cluster_new(*host, 3);
  s->bootstrap = rd_kafka_mock_cluster_bootstraps(mock);
  rd_kafka_mock_topic_create(mock, s->data.c_str(), 4, 3);
  rd_kafka_mock_topic_create(mock, s->mon.c_str(), 3, 3);
  printf("telvane-demo: embedded Kafka cluster (librdkafka mock, 3 brokers) at %s\n",
         s->bootstrap.c_str());
  return mock;
}

// -1 when the run can go on, else the exit status.
int parse_command_line(int argc, char **argv, settings *to) {
  settings &s = *to;
  // As the reader parses its own: -X key=value repeatable, the rest by name.
  CLI::App app{"telvane-demo: the plug-in end to end, on an embedded cluster unless --bootstrap "
               "names one",
               "telvane-demo"};
  app.add_option("--duration", s.duration, "run the clients for S seconds")
      ->type_name("S")
      ->capture_default_str();
  app.add_option("--bootstrap", s.bootstrap, "a cluster of your own instead of the embedded one")
      ->type_name("HOST:PORT");
  app.add_option("--plugin", s.plugin, "the plug-in to load")->type_name("PATH")->capture_default_str();
  app.add_option("--rate", s.rate, "messages per second")->type_name("N")->capture_default_str();
  std::vector<std::string> props;
  app.add_option("-X", props, "further property of both clients (repeatable)")
      ->type_name("KEY=VALUE")
      ->allow_extra_args(false)
      ->check([](const std::string &v) {
        return v.find('=') == std::string::npos ? std::string("-X wants key=value") : std::string();
      });
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError &e) {
    const int rc = app.exit(e);
    return rc == 0 ? 0 : 2;
  }
  for (const std::string &kv : props)
    s.extra.emplace_back(kv.substr(0, kv.find('=')), kv.substr(kv.find('=') + 1));
  return -1;
}

// Reads the monitoring topic to its end once more, shows the audit and the
// sessions, and says whether the run was right.
bool final_audit(const settings &s, const std::vector<std::pair<std::string, std::string>> &reader_props,
                 bool mock) {
  std::string error;
  reader::model final_md;
  reader::consume_options opt;
  opt.bootstrap = s.bootstrap;
  opt.topic = s.mon;
  opt.props = reader_props;
  opt.from_beginning = true;
  opt.exit_at_end = true;
  opt.duration_s = 30;
  int rc = reader::consume(
      opt, [&](const rd_kafka_message_t *m) { add_ours(s, &final_md, m); },
      nullptr, nullptr, &error);

  printf("\n%s\n%s", reader::audit_text(final_md).c_str(), reader::sessions_text(final_md).c_str());
  bool balanced = false;
  reader::audit_summary(final_md, &balanced);
  int64_t gaps = 0, ended = 0;
  for (const auto &[k, se] : final_md.sessions) {
    gaps = reader::sat_add(gaps, se.gaps());
    ended += se.ended() ? 1 : 0;
  }
  // Judged as telvane-reader audit --check judges a run, both clients
  // expected; and every delivered message consumed.
  const std::vector<std::string> problems = reader::check_problems(
      final_md, true, {client_id(s, "demo-producer"), client_id(s, "demo-consumer")},
      {client_id(s, "demo-consumers")});
  for (const std::string &p : problems)
    fprintf(stderr, "telvane-demo: check: %s\n", p.c_str());
  const bool ok = rc == 0 && problems.empty() && produced == consumed;
  // "=" only when the numbers are equal; the mock cluster named only when
  // it is the one in use.
  printf("\ntelvane-demo: produced %" PRId64 " %s consumed %" PRId64 " %s; sequence gaps %" PRId64
         "; sessions ended %" PRId64 "/%zu => %s\n",
         produced.load(), produced == consumed ? "=" : "!=", consumed.load(),
         balanced ? (final_md.producer_broker_stamped
                         ? (mock ? "(by totals: producer windows are broker-stamped by the mock "
                                   "cluster)"
                                 : "(by totals: producer windows are broker-stamped, log-append "
                                   "time)")
                         : "(per window)")
                  : "NOT BALANCED",
         gaps, ended, final_md.sessions.size(), ok ? "OK" : "FAILED");
  return ok;
}

}  // namespace

int main(int argc, char **argv) {
  settings s;
  if (const int rc = parse_command_line(argc, argv, &s); rc >= 0)
    return rc;
  if (s.duration <= 0 || s.rate <= 0) {
    fprintf(stderr, "telvane-demo: --duration and --rate must be positive\n");
    return 2;
  }
  if (access(s.plugin.c_str(), R_OK) != 0) {
    fprintf(stderr, "telvane-demo: plug-in not found at %s (build it, or give --plugin)\n",
            s.plugin.c_str());
    return 1;
  }

  {
    std::random_device rd;
    char run[16];
    snprintf(run, sizeof run, "%08x", rd());
    s.run = run;
  }
  // The reader's own consumer takes the client properties given with -X
  // (security settings, say), not the plug-in's.
  std::vector<std::pair<std::string, std::string>> reader_props;
  for (const auto &kv : s.extra)
    if (kv.first.rfind("tessarine.", 0) != 0)
      reader_props.push_back(kv);

  rd_kafka_t *host = nullptr;
  rd_kafka_mock_cluster_t *mock = nullptr;
  if (!s.bootstrap.empty()) {
    // A dead broker is said so within seconds, before any client starts.
    reader::consume_options probe;
    probe.bootstrap = s.bootstrap;
    probe.props = reader_props;
    std::string why;
    if (!reader::reachable(probe, &why)) {
      fprintf(stderr, "telvane-demo: %s\n", why.c_str());
      return 1;
    }
  }
  if (s.bootstrap.empty())
    mock = embedded_cluster(&s, &host);
  else
    printf("telvane-demo: cluster at %s; topics %s and %s must exist or be auto-creatable; this "
           "run's clients end in -%s\n",
           s.bootstrap.c_str(), s.data.c_str(), s.mon.c_str(), s.run.c_str());
  printf("telvane-demo: producer and consumer group load %s, publish interval 1 s, for %.0f s\n",
         s.plugin.c_str(), s.duration);
  fflush(stdout);

  std::thread producer(run_producer, std::cref(s));
  std::thread consumer(run_consumer, std::cref(s));

  reader::model md;
  std::mutex md_lock;
  std::atomic<bool> stop{false};
  bool tty = isatty(STDOUT_FILENO);
  int64_t started = reader::mono_ms();
  std::string error;
  std::thread audit([&] {
    reader::consume_options opt;
    opt.bootstrap = s.bootstrap;
    opt.topic = s.mon;
    opt.props = reader_props;
    opt.from_beginning = true;
    auto on_message = [&](const rd_kafka_message_t *m) {
      std::lock_guard<std::mutex> g(md_lock);
      add_ours(s, &md, m);
    };
    auto on_tick = [&] {
      std::lock_guard<std::mutex> g(md_lock);
      double t = static_cast<double>(reader::mono_ms() - started) / 1000;
      if (tty) {
        std::string screen = "\033[H\033[2J" + reader::audit_text(md);
        printf("%s", screen.c_str());
      }
      printf("[%5.1fs] produced %" PRId64 ", consumed %" PRId64 ", monitoring records %" PRId64 "%s\n",
             t, produced.load(), consumed.load(), md.records,
             producer_done ? (consumer_done ? " (clients done)" : " (producer done)") : "");
      fflush(stdout);
    };
    if (reader::consume(opt, on_message, on_tick, &stop, &error) != 0)
      fprintf(stderr, "telvane-demo: reading %s: %s\n", s.mon.c_str(), error.c_str());
  });

  producer.join();
  consumer.join();
  // Both clients are destroyed: their final records are on the topic. Read
  // to its end once more, then stop.
  stop = true;
  audit.join();
  const bool ok = final_audit(s, reader_props, mock != nullptr);
  if (mock)
    rd_kafka_mock_cluster_destroy(mock);
  if (host)
    rd_kafka_destroy(host);
  return ok ? 0 : 1;
}
