// The reader's HTTP endpoint over a real socket on the loopback, and the
// state the dashboard polls.
#include "metrics/lathist.h"
#include "tools/reader/serve.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

using namespace reader;
using nlohmann::json;

namespace {

// The port in the address stays 0, so bind lets the kernel pick an unused one and getsockname
// reads the number back. The socket is closed before returning because the server under test has
// to bind that port itself.
int free_port() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

// A request that cannot connect, is not written whole or gets no complete header block leaves
// status at 0, so the caller's status check fails with a plain mismatch.
struct reply {
  int status = 0;
  std::string head, body;
  // Header names as the server writes them (the test asks by that case).
  std::string header(const std::string &name) const {
    // The leading line break ties the name to the start of a header line, so it cannot match
    // inside a value or a longer name. The status line comes first in head, so even the first
    // header has a break before it.
    const std::string key = "\r\n" + name + ": ";
    size_t at = head.find(key);
    if (at == std::string::npos)
      return "";
    at += key.size();
    return head.substr(at, head.find("\r\n", at) - at);
  }
};

// One request, answered and closed.
reply request(int port, const std::string &method, const std::string &path) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // If the server keeps the connection open, read gives up after five seconds without data and the
  // loop below ends, rather than hanging the test.
  timeval tv{5, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  reply r;
  if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    close(s);
    return r;
  }
  // The read loop takes everything up to end of file, so it needs the server to close the
  // connection after its one answer.
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  if (write(s, req.data(), req.size()) != static_cast<ssize_t>(req.size())) {
    close(s);
    return r;
  }
  std::string all;
  char buf[4096];
  for (ssize_t n; (n = read(s, buf, sizeof buf)) > 0;)
    all.append(buf, static_cast<size_t>(n));
  close(s);
  size_t end = all.find("\r\n\r\n");
  // Twelve characters are the least that hold a status: "HTTP/1.1 " fills offsets 0 to 8 and the
  // three digits follow at 9.
  if (all.size() < 12 || end == std::string::npos)
    return r;
  r.status = std::stoi(all.substr(9, 3));
  // The line break that ends the last header is kept, since header() searches for it to find where
  // a value stops. The body starts after all four separator characters.
  r.head = all.substr(0, end + 2);
  r.body = all.substr(end + 4);
  return r;
}

TEST(listen, addresses) {
  struct {
    const char *addr, *host, *port;
  } good[] = {{"127.0.0.1:9464", "127.0.0.1", "9464"},
              {"localhost:1", "localhost", "1"},
              {"[::1]:65535", "::1", "65535"},
              {":9464", "", "9464"}};
  for (const auto &c : good) {
    std::string host, port, error;
    EXPECT_TRUE(parse_listen(c.addr, &host, &port, &error)) << c.addr;
    EXPECT_EQ(host, c.host) << c.addr;
    EXPECT_EQ(port, c.port) << c.addr;
  }
  // Ports 0 and 65536 lie just outside the accepted range of 1 to 65535. ":0009464" is refused
  // although its numeric value would fit, and an IPv6 host needs both the brackets and a colon
  // before the port.
  for (const char *bad : {"127.0.0.1", "127.0.0.1:", ":0", ":65536", "h:12a", "[::1]", "[::1]9464",
                          "h:-1", ":0009464", ""}) {
    std::string host, port, error;
    EXPECT_FALSE(parse_listen(bad, &host, &port, &error)) << bad;
    EXPECT_NE(error.find("--listen wants HOST:PORT"), std::string::npos) << bad;
  }
}

TEST(http_server, answers_what_was_published_per_path) {
  http_server server;
  const int port = free_port();
  std::string error;
  ASSERT_TRUE(server.start("127.0.0.1:" + std::to_string(port), &error)) << error;
  EXPECT_EQ(request(port, "GET", "/metrics").status, 404);  // nothing published yet

  server.publish("/metrics", {503, "text/plain; version=0.0.4", "catching up\n", {}});
  reply r = request(port, "GET", "/metrics");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "catching up\n");
  EXPECT_EQ(r.header("Content-Type"), "text/plain; version=0.0.4");
  // Publishing a path again replaces its whole answer: status, body and extra headers.
  server.publish("/metrics", {200, "text/plain; version=0.0.4", "a 1\n", {{"X-Test", "yes"}}});
  r = request(port, "GET", "/metrics");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "a 1\n");
  EXPECT_EQ(r.header("X-Test"), "yes");
  EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");

  r = request(port, "HEAD", "/metrics");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  // HEAD reports the length GET would send, 4 for "a 1\n", while the body stays empty.
  EXPECT_EQ(r.header("Content-Length"), "4");
  r = request(port, "POST", "/metrics");
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.header("Allow"), "GET, HEAD");
  r = request(port, "GET", "/metric");
  EXPECT_EQ(r.status, 404);
  // The request was for "/metric", so merely echoing it could not satisfy this search: the answer
  // has to name the published path.
  EXPECT_NE(r.body.find("/metrics"), std::string::npos);
  // A second server cannot take the port, and says so.
  http_server other;
  EXPECT_FALSE(other.start("127.0.0.1:" + std::to_string(port), &error));
  EXPECT_EQ(error, "cannot listen on 127.0.0.1:" + std::to_string(port));
  EXPECT_FALSE(other.running());
}

TEST(http_server, page_loads_only_what_it_serves_under_a_strict_policy) {
  http_server server;
  const int port = free_port();
  std::string error;
  ASSERT_TRUE(server.start("127.0.0.1:" + std::to_string(port), &error)) << error;
  publish_page(server);
  reply page = request(port, "GET", "/");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
  const std::string csp = page.header("Content-Security-Policy");
  EXPECT_NE(csp.find("default-src 'none'"), std::string::npos) << csp;
  EXPECT_NE(csp.find("script-src 'self'"), std::string::npos) << csp;
  // One search rules out both 'unsafe-inline' and 'unsafe-eval'.
  EXPECT_EQ(csp.find("unsafe"), std::string::npos) << csp;
  // Every file the page names is served, from here: none from elsewhere,
  // no inline script (the policy would refuse it).
  std::vector<std::string> urls;
  for (const std::string attr : {" src=\"", " href=\""})
    for (size_t at = page.body.find(attr); at != std::string::npos; at = page.body.find(attr, at + 1)) {
      const size_t from = at + attr.size();
      urls.push_back(page.body.substr(from, page.body.find('"', from) - from));
    }
  int refs = 0;
  for (const std::string &url : urls) {
    ASSERT_EQ(url.substr(0, 1), "/") << url;
    reply asset = request(port, "GET", url);
    EXPECT_EQ(asset.status, 200) << url;
    EXPECT_FALSE(asset.body.empty()) << url;
    refs++;
  }
  // Pins the number of references, so a scan that finds nothing cannot pass by skipping the loop.
  EXPECT_EQ(refs, 3);
  for (size_t at = page.body.find("<script"); at != std::string::npos; at = page.body.find("<script", at + 1))
    EXPECT_NE(page.body.substr(at, page.body.find('>', at) - at).find(" src=\"/"), std::string::npos);
  EXPECT_EQ(request(port, "GET", "/dashboard.js").header("Content-Type"),
            "text/javascript; charset=utf-8");
}

// A connection from a loopback address of its own (all of 127.0.0.0/8 is
// the loopback): the server tells clients apart by address. Reads wait
// 50 ms at most.
int connect_from(const char *source, int port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, source, &a.sin_addr);
  timeval tv{0, 50000};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    close(s);
    return -1;
  }
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    close(s);
    return -1;
  }
  return s;
}

// Whether the server has closed the connection (without an answer), after
// waiting up to tries times 50 ms.
bool closed_by_server(int s, int tries = 1) {
  for (int i = 0; i < tries; i++) {
    char c;
    const ssize_t n = recv(s, &c, 1, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
      return true;
    if (n > 0)
      return false;
  }
  return false;
}

// Reads until the text has come (at most tries times 50 ms).
bool read_until(int s, const std::string &text, int tries = 40) {
  std::string got;
  char buf[4096];
  for (int i = 0; i < tries && got.find(text) == std::string::npos; i++) {
    const ssize_t n = recv(s, buf, sizeof buf, 0);
    if (n == 0)
      break;
    if (n > 0)
      got.append(buf, static_cast<size_t>(n));
  }
  return got.find(text) != std::string::npos;
}

const std::string GET = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";

TEST(http_server, a_head_trickled_is_cut_off_at_its_deadline) {
  // Each byte would restart an idle timeout: clients sending a byte at a
  // time would hold their connections for good, and a crowd of them the
  // whole server.
  http_server server;
  server.head_timeout_s = 1;
  const int port = free_port();
  std::string error;
  ASSERT_TRUE(server.start("127.0.0.1:" + std::to_string(port), &error)) << error;
  server.publish("/metrics", {200, "text/plain", "a 1\n", {}});
  std::vector<int> slow;
  for (int i = 0; i < 3; i++) {
    slow.push_back(connect_from("127.0.0.2", port));
    ASSERT_GE(slow.back(), 0);
  }
  // One had a request answered first: the next head's deadline counts
  // from that answer.
  ASSERT_EQ(write(slow[0], GET.data(), GET.size()), static_cast<ssize_t>(GET.size()));
  ASSERT_TRUE(read_until(slow[0], "\r\n\r\na 1\n"));
  // A byte per 150 ms or so (three reads of 50 ms): the head would take
  // about 10 s.
  const std::string head = GET.substr(0, GET.size() - 2) + "X-Slow: " + std::string(40, 'a') + "\r\n\r\n";
  std::vector<bool> cut(slow.size(), false);
  size_t sent = 0;
  for (; sent < head.size() && std::count(cut.begin(), cut.end(), true) < 3; sent++) {
    for (size_t i = 0; i < slow.size(); i++)
      if (!cut[i])
        cut[i] = send(slow[i], &head[sent], 1, MSG_NOSIGNAL) != 1 || closed_by_server(slow[i]);
    if (sent == 2) {
      EXPECT_EQ(request(port, "GET", "/metrics").body, "a 1\n");  // others are answered meanwhile
    }
  }
  EXPECT_LT(sent, head.size()) << "a trickled head was read whole";
  for (size_t i = 0; i < slow.size(); i++) {
    EXPECT_TRUE(cut[i]) << i;
    close(slow[i]);
  }
  EXPECT_EQ(request(port, "GET", "/metrics").body, "a 1\n");
}

TEST(http_server, one_address_holds_at_most_its_share_of_connections) {
  http_server server;
  server.per_address = 3;
  const int port = free_port();
  std::string error;
  ASSERT_TRUE(server.start("127.0.0.1:" + std::to_string(port), &error)) << error;
  server.publish("/metrics", {200, "text/plain", "a 1\n", {}});
  std::vector<int> held;
  for (int i = 0; i < 3; i++) {
    held.push_back(connect_from("127.0.0.3", port));
    ASSERT_GE(held.back(), 0);
  }
  const int extra = connect_from("127.0.0.3", port);
  ASSERT_GE(extra, 0);
  EXPECT_TRUE(closed_by_server(extra, 40)) << "a fourth connection from one address";
  close(extra);
  for (int s : held)
    EXPECT_FALSE(closed_by_server(s));
  // Other addresses are served; and the address again once it holds less.
  EXPECT_EQ(request(port, "GET", "/metrics").body, "a 1\n");
  close(held[0]);
  bool answered = false;
  for (int i = 0; i < 40 && !answered; i++) {
    const int again = connect_from("127.0.0.3", port);
    answered = again >= 0 && write(again, GET.data(), GET.size()) == static_cast<ssize_t>(GET.size()) &&
               read_until(again, "\r\n\r\na 1\n", 4);
    if (again >= 0)
      close(again);
  }
  EXPECT_TRUE(answered);
  for (size_t i = 1; i < held.size(); i++)
    close(held[i]);
}

long resident_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0)
      return std::stol(line.substr(6));
  return -1;
}

TEST(http_server, readers_of_a_large_answer_share_the_one_published) {
  // A fleet's exposition is tens of megabytes: a copy per scrape being
  // answered would take the reader's memory to that many times it.
  http_server server;
  const int port = free_port();
  std::string error;
  ASSERT_TRUE(server.start("127.0.0.1:" + std::to_string(port), &error)) << error;
  constexpr size_t SIZE = 8 << 20;
  constexpr int READERS = 16;
  server.publish("/metrics", {200, "text/plain", std::string(SIZE, 'x'), {}});
  const long before = resident_kib();
  const std::string get = "GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  std::vector<int> readers;
  for (int i = 0; i < READERS; i++) {
    readers.push_back(connect_from("127.0.0.1", port));
    ASSERT_GE(readers.back(), 0);
    ASSERT_EQ(write(readers.back(), get.data(), get.size()), static_cast<ssize_t>(get.size()));
  }
  // Every answer has begun (its body is the server's to hold), none is read.
  for (int s : readers) {
    char c;
    ssize_t n = -1;
    for (int i = 0; i < 100 && n <= 0; i++)
      n = recv(s, &c, 1, MSG_PEEK);
    ASSERT_EQ(n, 1);
  }
  const long during = resident_kib();
  EXPECT_LT(during - before, static_cast<long>(2 * SIZE / 1024))
      << READERS << " answers of " << SIZE << " bytes took " << during - before << " KiB";
  for (int s : readers) {
    size_t got = 0;
    char buf[1 << 16];
    int waits = 0;
    for (ssize_t n; waits < 100 && ((n = recv(s, buf, sizeof buf, 0)) > 0 || errno == EAGAIN);)
      n > 0 ? got += static_cast<size_t>(n) : waits++;
    EXPECT_GT(got, SIZE);  // the head and the whole body
    EXPECT_LT(got, SIZE + 1000);
    close(s);
  }
}

// The order of calls matters: publish, change the model, publish unpolled, poll, publish again.
// The poll between the last two publishes is what makes the new record show up.
TEST(http_server, state_is_built_every_tick_only_while_a_page_polls_it) {
  http_server server;
  const int port = free_port();
  std::string error;
  ASSERT_TRUE(server.start("127.0.0.1:" + std::to_string(port), &error)) << error;
  model md;
  dashboard board;
  // The inputs point at the model rather than hold its figures, so each publish can see records
  // added since the last one.
  const dashboard_inputs in{&md, nullptr, nullptr, nullptr, nullptr, "mon", "v"};
  // Reading the count is itself a poll: the GET updates the time that asked_ms returns.
  auto records = [&] { return json::parse(request(port, "GET", "/api/state").body)["records"]; };
  publish_dashboard(server, board, in);  // the first state, unasked
  EXPECT_EQ(server.asked_ms("/api/state"), INT64_MIN);
  monitoring::MonitoringMessage m;
  m.set_client_type(1);
  m.set_count(1);
  md.add(m);
  publish_dashboard(server, board, in);  // nobody polls: not built again yet
  // Still the state from the first publish, although the model now holds a record. This same
  // request marks the path as polled for the next publish.
  EXPECT_EQ(records(), 0);
  EXPECT_GE(server.asked_ms("/api/state"), now_ms() - 5000);
  publish_dashboard(server, board, in);  // polled now: built at every tick
  EXPECT_EQ(records(), 1);
}

// A multiple of 5000, so it falls exactly on the start of a 5 s graph step. A fixed clock keeps
// the expected steps the same on every run.
constexpr int64_t NOW = 1797000000000;

// Latencies are in microseconds and must be in ascending order, because the first is taken as the
// minimum and the last as the maximum, both cut to whole milliseconds. Without latencies the
// record carries no histogram fields at all.
monitoring::MonitoringMessage rec(bool producer, const std::string &group, int64_t ts, int64_t count,
                                  int64_t seq, const std::vector<int64_t> &latencies_us = {}) {
  monitoring::MonitoringMessage m;
  m.set_client_type(producer ? 1 : 0);
  m.set_client_id(producer ? "p" : "c-" + group);
  m.set_group_id(producer ? "" : group);
  m.set_session_id(producer ? "sp" : "s" + group);
  m.set_topic("t");
  m.set_partition(0);
  m.set_sequence(seq);
  m.set_window(ts - ts % 1000);
  m.set_timestamp(ts);
  m.set_count(count);
  m.set_size(count);
  m.set_publish_interval_ms(1000);
  if (!latencies_us.empty()) {
    lathist h{};
    for (int64_t v : latencies_us)
      lathist_add(&h, v);
    // Trims empty buckets from both ends only. Counts of 0, 0, 3, 0, 1, 0 give lo = 2 and hi = 5,
    // so 3, 0, 1 are sent with the first index moved up by 2. The inner zero has to stay, since a
    // bucket's position gives its index.
    uint32_t lo = 0, hi = h.n;
    while (lo < hi && !h.counts[lo])
      lo++;
    while (hi > lo && !h.counts[hi - 1])
      hi--;
    m.set_latency_hist_scheme(LATHIST_SCHEME);
    m.set_latency_hist_first(h.first + lo);
    for (uint32_t i = lo; i < hi; i++)
      m.add_latency_hist_counts(h.counts[i]);
    // The counts have been copied into the message by now; the histogram's storage must not be
    // read after this.
    lathist_free(&h);
    m.set_latency_min(latencies_us.front() / 1000);
    m.set_latency_max(latencies_us.back() / 1000);
  }
  return m;
}

// Feeds the same records to the model, the reconciler and the board, as the state draws on all
// three, with NOW in place of the real clock.
struct fixture {
  model md;
  reconciler rc;
  dashboard board;
  record_filter filter;
  consume_status status;
  reader_health health;
  fixture() {
    md.keep_windows = false;
    status.caught_up = true;
    health.last_read_ms = NOW;
  }
  void add(const monitoring::MonitoringMessage &m) {
    // The reconciler is given every record, repeats included, while the board gets only those for
    // which the model's add returns true. That keeps a repeated record from being drawn twice.
    rc.add(m, NOW);
    if (md.add(m))
      board.add(m, NOW);
  }
  // Passing false hands over a null reconciler, which the state reports as a null "reconciled"
  // rather than an empty list.
  json state(bool reconcile = true) {
    return json::parse(board.state_json({&md, reconcile ? &rc : nullptr, &filter, &status, &health, "mon", "v"}, NOW));
  }
};

TEST(dashboard, state_carries_the_audits_rows_and_graphs_by_pass_time) {
  fixture f;
  // Produced 10 then 6 in two 5 s steps; group g takes 10 in the second,
  // with 1 ms latencies; a duplicate of a record is counted once.
  f.add(rec(true, "", NOW - 9000, 10, 0));
  f.add(rec(true, "", NOW - 4000, 6, 1));
  const std::vector<int64_t> ms1(10, 1000);
  f.add(rec(false, "g", NOW - 4000, 10, 0, ms1));
  f.add(rec(false, "g", NOW - 4000, 10, 0, ms1));  // again
  f.add(rec(false, "h", NOW - 4000, 0, 0));                       // a group that took nothing
  json st = f.state();

  EXPECT_EQ(st["reconciled"], json::parse(reconciled_json(f.rc, NOW)));
  ASSERT_EQ(st["reconciled"].size(), 2u);
  EXPECT_EQ(st["caught_up"], true);
  EXPECT_EQ(st["records"], 5);  // read, the duplicate among them
  ASSERT_EQ(st["graphs"].size(), 1u);
  const json &g = st["graphs"][0];
  EXPECT_EQ(g["topic"], "t");
  EXPECT_EQ(st["graph_step_ms"], 5000);
  const json &produced = g["produced"];
  // Two minutes of 5 s steps at least, ending with the step of now.
  ASSERT_EQ(produced.size(), 24u);
  // The end is exclusive: NOW opens a step, so the graph ends at NOW + 5000.
  EXPECT_EQ(st["graph_end_ms"], (NOW / 5000 + 1) * 5000);
  const size_t last = produced.size() - 1;
  // Step numbers since the epoch; their distance from now's step counts back from the last
  // element. NOW - 9000 lies two steps back and NOW - 4000 one, so with 24 steps the counts 10 and
  // 6 are at indices 21 and 22.
  const int64_t at9 = (NOW - 9000) / 5000, at4 = (NOW - 4000) / 5000, now = NOW / 5000;
  EXPECT_EQ(produced[last - (now - at9)], 10);
  EXPECT_EQ(produced[last - (now - at4)], 6);
  int64_t sum = 0;
  for (const json &v : produced)
    sum += v.get<int64_t>();
  // 10 + 6 and nothing more, so the other steps are all zero.
  EXPECT_EQ(sum, 16);
  ASSERT_EQ(g["groups"].size(), 2u);
  const json &gg = g["groups"][0];
  EXPECT_EQ(gg["group"], "g");
  EXPECT_EQ(gg["consumed"][last - (now - at4)], 10);
  // Percentiles only where records had histograms; the lag as sampled now.
  EXPECT_TRUE(gg["e2e_p50_ms"][last - (now - at4)].is_number());
  // A histogram knows only the bucket: 1000 µs falls in [960, 1024), so a value read from it is at
  // most 0.04 ms off, within the 0.0625 allowed.
  EXPECT_NEAR(gg["e2e_p50_ms"][last - (now - at4)].get<double>(), 1.0, 1.0 / 16);
  EXPECT_TRUE(gg["e2e_p50_ms"][last - (now - at9)].is_null());
  // The producer did send in this step, but its records carried no histogram.
  EXPECT_TRUE(g["send_p99_ms"][last - (now - at4)].is_null());
  EXPECT_EQ(gg["lag_seconds"][last], f.rc.rows(NOW)[0].all.lag_ms / 1000.0);
  EXPECT_EQ(g["groups"][1]["lag_seconds"][last], f.rc.rows(NOW)[1].all.lag_ms / 1000.0);

  // Clients newest first, with the state of their newest session.
  ASSERT_EQ(st["clients"].size(), 3u);
  // All three clients last reported at NOW - 4000, so p's place here depends on how equal times
  // are ordered.
  EXPECT_EQ(st["clients"][2]["client_id"], "p");
  // The publish interval is 1 s and the last record is 4 s old, more than three intervals, with no
  // session end seen.
  EXPECT_EQ(st["clients"][2]["state"], "silent");
  EXPECT_EQ(st["clients"][2]["session_count"], 1);
}

TEST(dashboard, says_what_the_reader_does_and_stays_bounded) {
  fixture f;
  f.status.caught_up = false;
  f.status.lag = {{0, 5}, {1, 7}};
  f.filter.topic = "t";
  f.board.max_series = 2;
  json st = f.state(false);
  EXPECT_EQ(st["caught_up"], false);
  // The sum over both partitions, 5 + 7.
  EXPECT_EQ(st["records_behind"], 12);
  EXPECT_EQ(st["filter"]["topic"], "t");
  EXPECT_TRUE(st["reconciled"].is_null());  // one client's records: nothing reconciled
  EXPECT_TRUE(st["graphs"].empty());
  // Beyond two series (the producers' and one group's), records are
  // counted, not drawn; passes older than the graphs or from ahead of the
  // clock are left out.
  f.add(rec(true, "", NOW - 1000, 1, 0));
  f.add(rec(false, "a", NOW - 1000, 1, 0));
  f.add(rec(false, "b", NOW - 1000, 1, 0));
  f.add(rec(true, "", NOW - 16 * 60000, 5, 1));
  f.add(rec(true, "", NOW + 60000, 5, 2));
  st = f.state(false);
  // Only group b's record counts here, as the third series. The two passes outside the graph's
  // time range belong to the producers' series, already drawn, and are not added to this figure.
  EXPECT_EQ(st["graph_records_not_drawn"], 1);
  ASSERT_EQ(st["graphs"].size(), 1u);
  ASSERT_EQ(st["graphs"][0]["groups"].size(), 1u);
  int64_t sum = 0;
  for (const json &v : st["graphs"][0]["produced"])
    sum += v.get<int64_t>();
  // Just the first producer record; either pass of 5 would show up in this sum if it were drawn.
  EXPECT_EQ(sum, 1);
}

}  // namespace
