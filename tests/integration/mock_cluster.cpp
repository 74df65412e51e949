// Runs librdkafka's mock cluster as a process of its own for hosts that run
// elsewhere (kcat, Python): prints its bootstrap servers on the first line
// of standard output and serves until standard input closes, at most 600 s.
// usage: mock_cluster [TOPIC:PARTITIONS ...]
#include "support/mock_host.h"

#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char **argv) {
  mock_host h(1);
  if (!h.mock) {
    fprintf(stderr, "mock_cluster: cannot start\n");
    return 1;
  }
  rd_kafka_mock_cluster_t *mock = h.mock;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    size_t colon = a.rfind(':');
    int parts = colon == std::string::npos ? 1 : atoi(a.c_str() + colon + 1);
    rd_kafka_mock_topic_create(mock, a.substr(0, colon).c_str(), parts > 0 ? parts : 1, 1);
  }
  printf("%s\n", h.bootstrap());
  fflush(stdout);
  struct pollfd pfd = {STDIN_FILENO, POLLIN, 0};
  char buf[256];
  for (int waited = 0; waited < 600; waited++) {
    if (poll(&pfd, 1, 1000) > 0 && read(STDIN_FILENO, buf, sizeof buf) <= 0)
      break;
  }
  return 0;
}
