// The reader's HTTP endpoint: /metrics, the dashboard page at / and the
// JSON it polls (/api/state), all built into the binary.
#pragma once

#include "tools/reader/consume.h"
#include "tools/reader/model.h"
#include "tools/reader/reconcile.h"
#include "tools/reader/render.h"

#include <climits>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace reader {

struct http_answer {
  unsigned status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // besides Content-Type
};

// HOST:PORT with a host name or address, [IPV6]:PORT, or :PORT (host left
// empty: every interface, IPv4 and IPv6). False with a reason otherwise.
bool parse_listen(const std::string &addr, std::string *host, std::string *port,
                  std::string *error);

// Answers GET and HEAD with what was last published for the path (405 for
// other methods, 404 for paths never published), every reader of a path
// from the one copy published. Waits on epoll, limits connections within
// the process's descriptors and per client address, closes connections
// idle for 10 s and those that have not sent a request's head (request
// line and headers) within head_timeout_s, however they trickle it: a crowd
// of idle or slow clients cannot lock out the scraper.
class http_server {
 public:
  // Set before start.
  unsigned head_timeout_s = 10;  // from the connection or the previous answer; 0: none
  unsigned per_address = 128;    // at most a quarter of the connection limit

  http_server();
  ~http_server();
  http_server(const http_server &) = delete;
  http_server &operator=(const http_server &) = delete;

  bool start(const std::string &addr, std::string *error);
  bool running() const;
  // Thread-safe: the server thread answers with the newest answer.
  void publish(const std::string &path, http_answer answer);
  // When the path was last asked for (now_ms()'s clock); INT64_MIN never.
  int64_t asked_ms(const std::string &path) const;

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

// The dashboard's own files (page, script, style), from tools/reader/page/,
// published once.
void publish_page(http_server &server);

// What the page shows beside the records: how the reader is doing and what
// it was asked for.
struct dashboard_inputs {
  const model *md = nullptr;
  const reconciler *recon = nullptr;  // null: nothing reconciled (one client's records)
  const record_filter *filter = nullptr;
  const consume_status *status = nullptr;
  const reader_health *health = nullptr;
  std::string monitoring_topic, version;
};

// The figures of the recent past that the page draws: per topic, messages
// produced, and per group consumed, per step of the records' own pass
// times, with produce and end-to-end latency percentiles where every
// record carried a histogram; per group the consumer lag as sampled at each
// state. Bounded: steps per series, and series (topics and groups).
class dashboard {
 public:
  int64_t step_ms = 5000;
  int64_t steps = 180;        // 15 min of 5 s steps
  size_t max_series = 1000;   // further topics and groups are counted, not drawn

  // A record model::add took as new (a duplicate is not given).
  void add(const monitoring::MonitoringMessage &m, int64_t now_ms);
  // /api/state: the reconciled rows, the clients and their sessions, the
  // graphs, and what the reader is doing. Samples the lag for the graphs.
  std::string state_json(const dashboard_inputs &in, int64_t now_ms);
  int64_t built_ms = INT64_MIN;  // when publish_dashboard last built the state

 private:
  struct point {
    flow produced;
    std::map<std::string, flow> consumed;  // by group
    std::map<std::string, double> lag_s;   // by group, last sample in the step
  };
  void trim(int64_t now_ms);
  std::map<std::string, std::map<int64_t, point>> topics_;  // topic -> step -> figures
  // (topic, group) of the series drawn; group "\x01" for the producers'.
  std::set<std::pair<std::string, std::string>> series_;
  int64_t dropped_records_ = 0;  // of series beyond max_series
  int64_t trimmed_to_ = INT64_MIN;
  int64_t interval_ms_ = 0;  // the greatest publish interval seen (bounded)
};

// Publishes the newest /api/state: at every call while a page polls it, and
// every 10 s when none did for 10 s, so that an unwatched reader spends
// little on it and a page opened then gets figures at most 10 s old.
void publish_dashboard(http_server &server, dashboard &board, const dashboard_inputs &in);

}  // namespace reader
