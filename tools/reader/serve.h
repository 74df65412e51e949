// The reader's HTTP endpoint: /metrics, the dashboard page at / and the
// JSON it polls (/api/state), all built into the binary.
#pragma once

#include "tools/reader/board.h"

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

// Publishes the newest /api/state: at every call while a page polls it, and
// every 10 s when none did for 10 s, so that an unwatched reader spends
// little on it and a page opened then gets figures at most 10 s old.
void publish_dashboard(http_server &server, dashboard &board, const dashboard_inputs &in);

}  // namespace reader
