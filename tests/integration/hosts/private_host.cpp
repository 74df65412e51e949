// A host like an interpreter with binary extensions: it links no librdkafka
// and opens each extension named on its command line privately
// (RTLD_LOCAL), each linked to its own copy of librdkafka, possibly renamed
// and of another version, as Python wheels carry one. The extensions run at
// the same time, each with the plug-in loaded by its own librdkafka.
//
// usage: private_host BOOTSTRAP PLUGIN DATA_TOPIC MON_TOPIC PREFIX COUNT EXTENSION...
// Extension k runs with the prefix PREFIX-k.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

using host_run_fn = int (*)(const char *, const char *, const char *, const char *, const char *,
                            int);

int main(int argc, char **argv) {
  if (argc < 8) {
    fprintf(stderr, "usage: %s BOOTSTRAP PLUGIN DATA MON PREFIX COUNT EXTENSION...\n", argv[0]);
    return 2;
  }
  std::vector<host_run_fn> runs;
  for (int i = 7; i < argc; i++) {
    void *ext = dlopen(argv[i], RTLD_NOW | RTLD_LOCAL);
    if (!ext) {
      fprintf(stderr, "dlopen %s: %s\n", argv[i], dlerror());
      return 2;
    }
    runs.push_back(reinterpret_cast<host_run_fn>(dlsym(ext, "host_run")));
  }
  std::vector<int> status(runs.size(), -1);
  std::vector<std::string> prefixes;
  for (size_t k = 0; k < runs.size(); k++)
    prefixes.push_back(std::string(argv[5]) + "-" + std::to_string(k));
  std::vector<std::thread> threads;
  for (size_t k = 0; k < runs.size(); k++)
    threads.emplace_back([&, k] {
      status[k] = runs[k](argv[1], argv[2], argv[3], argv[4], prefixes[k].c_str(), atoi(argv[6]));
    });
  int rc = 0;
  for (size_t k = 0; k < threads.size(); k++) {
    threads[k].join();
    rc |= status[k];
  }
  return rc;
}
