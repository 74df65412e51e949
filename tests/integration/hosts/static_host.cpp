// A program with librdkafka linked in statically; built once with its
// symbols exported (-rdynamic) and once without.
#include "clients.h"

int main(int argc, char **argv) {
  return host_main(argc, argv);
}
