// A test cluster that behaves as Kafka does where the suite needs it:
// librdkafka 2.12's mock cluster, patched (scripts/setup-cluster), so that
// messages keep their producers' create times and read_committed consumers
// never receive messages of aborted transactions. Linked statically against
// that librdkafka, so it never meets the system's. Runs as mock_cluster
// does: prints its bootstrap servers on the first line of standard output
// and serves on loopback until standard input closes or a signal comes, at
// most 600 s. A line "produce-errors N" on standard input answers the next N
// produce requests, whoever sends them, with a retriable error (not the
// partition's leader), so that producers retry.
// usage: kafka_cluster [--brokers N] [TOPIC:PARTITIONS ...]
#include "support/mock_host.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

static volatile sig_atomic_t stop = 0;

static void on_signal(int) { stop = 1; }

int main(int argc, char **argv) {
  int brokers = 1;
  int first = 1;
  if (argc > 2 && strcmp(argv[1], "--brokers") == 0) {
    brokers = atoi(argv[2]);
    first = 3;
  }
  if (brokers < 1 || brokers > 32) {
    fprintf(stderr, "kafka_cluster: --brokers takes 1 to 32\n");
    return 2;
  }
  // Until the cluster is gone: its brokers end with it.
  struct sigaction sa = {};
  sa.sa_handler = on_signal;
  for (int sig : {SIGINT, SIGTERM, SIGHUP})
    sigaction(sig, &sa, nullptr);

  mock_host h(brokers);
  if (!h.mock) {
    fprintf(stderr, "kafka_cluster: cannot start\n");
    return 1;
  }
  for (int i = first; i < argc; i++) {
    std::string a = argv[i];
    size_t colon = a.rfind(':');
    int parts = colon == std::string::npos ? 1 : atoi(a.c_str() + colon + 1);
    if (rd_kafka_mock_topic_create(h.mock, a.substr(0, colon).c_str(), parts > 0 ? parts : 1,
                                   std::min(brokers, 3)) != RD_KAFKA_RESP_ERR_NO_ERROR) {
      fprintf(stderr, "kafka_cluster: cannot create topic %s\n", a.c_str());
      return 1;
    }
  }
  printf("%s\n", h.bootstrap());
  fflush(stdout);
  struct pollfd pfd = {STDIN_FILENO, POLLIN, 0};
  char buf[256];
  std::string said;
  for (int waited = 0; waited < 600 && !stop; waited++) {
    if (poll(&pfd, 1, 1000) <= 0)
      continue;
    ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
    if (n <= 0)
      break;
    said.append(buf, static_cast<size_t>(n));
    for (size_t eol; (eol = said.find('\n')) != std::string::npos; said.erase(0, eol + 1)) {
      int count = 0;
      if (sscanf(said.c_str(), "produce-errors %d", &count) == 1 && count > 0 && count <= 1000) {
        std::vector<rd_kafka_resp_err_t> errors(static_cast<size_t>(count),
                                                RD_KAFKA_RESP_ERR_NOT_LEADER_FOR_PARTITION);
        rd_kafka_mock_push_request_errors_array(h.mock, 0 /* Produce */, errors.size(),
                                                errors.data());
      }
    }
  }
  return 0;
}
