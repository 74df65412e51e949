#include "tools/reader/serve.h"

#include <microhttpd.h>
#include <netdb.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace reader {

// Generated from tools/reader/page/ (page/embed.cmake).
struct page_asset {
  // The path is the URL path the asset is published under; data is read by size, so it needs no
  // terminating zero.
  const char *path, *content_type;
  const unsigned char *data;
  size_t size;
};
extern const page_asset PAGE_ASSETS[];
extern const size_t PAGE_ASSET_COUNT;

bool parse_listen(const std::string &addr, std::string *host, std::string *port,
                  std::string *error) {
  host->clear();
  port->clear();
  if (!addr.empty() && addr[0] == '[') {
    // For "[::1]:9464" the match is at index 4, giving host "::1" and port "9464". Without "]:"
    // the port stays empty and the check below rejects the address.
    size_t close = addr.find("]:");
    if (close != std::string::npos) {
      *host = addr.substr(1, close - 1);
      *port = addr.substr(close + 2);
    }
  } else if (size_t colon = addr.rfind(':'); colon != std::string::npos) {
    *host = addr.substr(0, colon);
    *port = addr.substr(colon + 1);
  }
  // atoi stops at the first non-digit, so "80x" would pass as 80; the digits check below is what
  // rejects it. "0" fails the range check, and six or more characters fail on length even with
  // leading zeros.
  int portnum = atoi(port->c_str());
  if (port->empty() || port->size() > 5 || port->find_first_not_of("0123456789") != std::string::npos ||
      portnum <= 0 || portnum > 65535) {
    *error = "--listen wants HOST:PORT, [IPV6]:PORT or :PORT, e.g. 127.0.0.1:9464 (got \"" +
             addr + "\")";
    return false;
  }
  return true;
}

struct http_server::impl {
  // What was published is never changed, only replaced: every request
  // being answered holds the copy it was given (an exposition is tens of
  // megabytes, a hundred scrapes at once must not hold a hundred copies).
  using shared_answer = std::shared_ptr<const http_answer>;
  mutable std::mutex lock;
  std::map<std::string, shared_answer> answers;
  std::map<std::string, int64_t> asked;  // paths published, when last asked for
  MHD_Daemon *daemon = nullptr;

  // The connections waiting for a request's head, since when (mono_ms):
  // MHD's timeout restarts at every byte, so a client trickling a head
  // would hold its connection for good. The watcher shuts down those past
  // the deadline; MHD then closes them as closed by the client.
  struct pending {
    int fd = -1;
    int64_t since = INT64_MAX;  // INT64_MAX: head read, being answered
  };
  std::mutex conn_lock;
  std::condition_variable conn_wake;
  std::unordered_map<MHD_Connection *, pending> conns;
  int64_t head_timeout_ms = 10000;
  bool stopping = false;
  std::thread watcher;

  void set_since(MHD_Connection *conn, int64_t since) {
    std::lock_guard<std::mutex> g(conn_lock);
    auto it = conns.find(conn);
    if (it != conns.end())
      it->second.since = since;
  }

  static void on_connection(void *cls, MHD_Connection *conn, void **, MHD_ConnectionNotificationCode code) {
    auto *self = static_cast<impl *>(cls);
    std::lock_guard<std::mutex> g(self->conn_lock);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      const MHD_ConnectionInfo *info = MHD_get_connection_info(conn, MHD_CONNECTION_INFO_CONNECTION_FD);
      self->conns[conn] = {info ? info->connect_fd : -1, mono_ms()};
    } else {
      self->conns.erase(conn);  // before MHD closes the descriptor
    }
  }

  // An answer sent (or given up): the next request's head is awaited.
  static void on_completed(void *cls, MHD_Connection *conn, void **, MHD_RequestTerminationCode) {
    static_cast<impl *>(cls)->set_since(conn, mono_ms());
  }

  void watch() {
    std::unique_lock<std::mutex> g(conn_lock);
    while (!stopping) {
      const int64_t now = mono_ms();
      for (auto &[conn, p] : conns)
        if (p.since <= now - head_timeout_ms && p.fd >= 0) {
          shutdown(p.fd, SHUT_RDWR);
          p.since = INT64_MAX;
        }
      conn_wake.wait_for(g, std::chrono::milliseconds(std::min<int64_t>(250, head_timeout_ms / 4 + 1)));
    }
  }

  static MHD_Result answer(void *cls, MHD_Connection *conn, const char *url, const char *method,
                           const char *, const char *, size_t *, void **) {
    auto *self = static_cast<impl *>(cls);
    self->set_since(conn, INT64_MAX);
    shared_answer a;
    // HEAD gets the same answer without its body (the server leaves it out).
    if (strcmp(method, "GET") != 0 && strcmp(method, "HEAD") != 0) {
      a = std::make_shared<const http_answer>(http_answer{
          MHD_HTTP_METHOD_NOT_ALLOWED, "text/plain; charset=utf-8", "only GET and HEAD\n",
          {{"Allow", "GET, HEAD"}}});
    } else {
      std::lock_guard<std::mutex> g(self->lock);
      auto it = self->answers.find(url);
      if (it != self->answers.end()) {
        a = it->second;
        self->asked[url] = now_ms();
      } else {
        http_answer none;
        none.status = MHD_HTTP_NOT_FOUND;
        none.body = "not found; see /metrics";
        none.body += self->answers.count("/") ? " and the dashboard at /\n" : "\n";
        a = std::make_shared<const http_answer>(std::move(none));
      }
    }
    // The body is sent from the published copy, held until MHD is done
    // (which only reads it).
    auto *held = new shared_answer(a);
    MHD_Response *resp = MHD_create_response_from_buffer_with_free_callback_cls(
        a->body.size(), const_cast<char *>(a->body.data()), [](void *h) { delete static_cast<shared_answer *>(h); },
        held);
    if (!resp) {
      delete held;
      return MHD_NO;
    }
    MHD_add_response_header(resp, "Content-Type", a->content_type.c_str());
    MHD_add_response_header(resp, "X-Content-Type-Options", "nosniff");
    for (const auto &[k, v] : a->headers)
      MHD_add_response_header(resp, k.c_str(), v.c_str());
    MHD_Result r = MHD_queue_response(conn, a->status, resp);
    MHD_destroy_response(resp);
    return r;
  }
};

http_server::http_server() : impl_(std::make_unique<impl>()) {}

http_server::~http_server() {
  if (impl_->watcher.joinable()) {
    {
      std::lock_guard<std::mutex> g(impl_->conn_lock);
      impl_->stopping = true;
    }
    impl_->conn_wake.notify_all();
    impl_->watcher.join();
  }
  if (impl_->daemon)
    MHD_stop_daemon(impl_->daemon);
}

bool http_server::running() const {
  return impl_->daemon != nullptr;
}

void http_server::publish(const std::string &path, http_answer answer) {
  auto shared = std::make_shared<const http_answer>(std::move(answer));
  std::lock_guard<std::mutex> g(impl_->lock);
  impl_->answers[path] = std::move(shared);  // the one before goes with its last reader
}

int64_t http_server::asked_ms(const std::string &path) const {
  std::lock_guard<std::mutex> g(impl_->lock);
  auto it = impl_->asked.find(path);
  return it == impl_->asked.end() ? INT64_MIN : it->second;
}

bool http_server::start(const std::string &addr, std::string *error) {
  std::string host, port;
  if (!parse_listen(addr, &host, &port, error))
    return false;
  const auto portnum = static_cast<uint16_t>(atoi(port.c_str()));
  sockaddr_storage sa{};
  const bool any = host.empty();
  unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_AUTO;
  if (any) {
    flags |= MHD_USE_DUAL_STACK;
  } else {
    addrinfo hints{}, *res = nullptr;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
    if (rc != 0 || !res) {
      *error = "cannot listen on " + addr + ": " + gai_strerror(rc);
      return false;
    }
    memcpy(&sa, res->ai_addr, res->ai_addrlen);
    if (res->ai_family == AF_INET6)
      flags |= MHD_USE_IPv6;
    freeaddrinfo(res);
  }
  // Idle clients must not lock the scraper out: epoll rather than select
  // (whose 1,024 descriptors a crowd of idle connections fills), a limit
  // on connections within the descriptors there are and per address, a
  // timeout that closes connections which send nothing and a deadline for
  // those that send a head too slowly.
  rlimit fds{};
  if (getrlimit(RLIMIT_NOFILE, &fds) == 0 && fds.rlim_cur < fds.rlim_max) {
    fds.rlim_cur = fds.rlim_max;
    setrlimit(RLIMIT_NOFILE, &fds);
  }
  getrlimit(RLIMIT_NOFILE, &fds);
  unsigned limit = fds.rlim_cur > 4096  ? 4000
                   : fds.rlim_cur > 256 ? static_cast<unsigned>(fds.rlim_cur) - 128
                                        : 64;
  const unsigned address_limit = std::max(1u, std::min(per_address, limit / 4));
  impl *self = impl_.get();
  self->head_timeout_ms = int64_t{head_timeout_s} * 1000;
  const MHD_OptionItem options[] = {
      {MHD_OPTION_CONNECTION_TIMEOUT, 10, nullptr},
      {MHD_OPTION_CONNECTION_LIMIT, limit, nullptr},
      {MHD_OPTION_PER_IP_CONNECTION_LIMIT, address_limit, nullptr},
      {MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(&impl::on_connection), self},
      {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&impl::on_completed), self},
      {MHD_OPTION_END, 0, nullptr}};
  impl_->daemon =
      any ? MHD_start_daemon(flags, portnum, nullptr, nullptr, &impl::answer, self,
                             MHD_OPTION_ARRAY, options, MHD_OPTION_END)
          : MHD_start_daemon(flags, portnum, nullptr, nullptr, &impl::answer, self,
                             MHD_OPTION_SOCK_ADDR, reinterpret_cast<sockaddr *>(&sa),
                             MHD_OPTION_ARRAY, options, MHD_OPTION_END);
  if (!impl_->daemon) {
    *error = "cannot listen on " + addr;
    return false;
  }
  if (head_timeout_s > 0)
    self->watcher = std::thread([self] { self->watch(); });
  return true;
}

void publish_page(http_server &server) {
  // Everything the page loads comes from here: no inline script or style,
  // nothing from elsewhere, no framing.
  const std::pair<std::string, std::string> csp{
      "Content-Security-Policy",
      "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
      "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'"};
  for (size_t i = 0; i < PAGE_ASSET_COUNT; i++) {
    const page_asset &a = PAGE_ASSETS[i];
    http_answer ans;
    ans.content_type = a.content_type;
    ans.body.assign(reinterpret_cast<const char *>(a.data), a.size);
    ans.headers = {csp, {"Referrer-Policy", "no-referrer"}};
    // Publishes a copy, as the index page needs ans once more for "/".
    server.publish(a.path, ans);
    if (strcmp(a.path, "/index.html") == 0)
      server.publish("/", std::move(ans));
  }
}

void publish_dashboard(http_server &server, dashboard &board, const dashboard_inputs &in) {
  const int64_t now = now_ms();
  constexpr int64_t IDLE_MS = 10000;
  // Skips only if nobody asked within 10 s and the state is under 10 s old. If last asked at 100
  // s, calls build up to 110 s, then the next one at 120 s. built_ms starts at INT64_MIN, so the
  // first call builds and /api/state exists to be asked for.
  if (server.asked_ms("/api/state") < now - IDLE_MS && board.built_ms > now - IDLE_MS)
    return;
  board.built_ms = now;
  http_answer a;
  a.content_type = "application/json";
  a.body = board.state_json(in, now);
  a.headers = {{"Cache-Control", "no-store"}};
  server.publish("/api/state", std::move(a));
}

}  // namespace reader
