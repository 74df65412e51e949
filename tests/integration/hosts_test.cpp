// Real librdkafka hosts loading the plug-in: kcat and Debian's Python
// binding, against the mock cluster of this process (they reach it over
// loopback).
#include "cluster.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

using namespace it;

namespace {

std::string run(const std::string &cmd, int *status) {
  std::string out;
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) {
    *status = -1;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0)
    out.append(buf, n);
  *status = pclose(p);
  return out;
}

std::pair<int64_t, int64_t> totals(const std::vector<mon_record> &recs) {
  int64_t count = 0, size = 0;
  for (const auto &r : recs) {
    count += r.m.count();
    size += r.m.size();
  }
  return {count, size};
}

class hosts : public cluster_test {
 protected:
  void SetUp() override {
#ifdef TELVANE_SANITIZED
    GTEST_SKIP() << "an instrumented plug-in cannot load into an uninstrumented host";
#endif
    make_topics(2);
  }
};

}  // namespace

TEST_F(hosts, kcat_produces_with_the_plugin) {
  std::string id = unique("kcat");
  std::string input = TELVANE_BUILD_DIR "/" + id + ".txt";
  int64_t lines = 0, bytes = 0;
  {
    std::ofstream f(input);
    for (int i = 0; i < 200; i++) {
      std::string line(static_cast<size_t>(1 + i % 40), 'x');
      f << line << "\n";
      lines++;
      bytes += static_cast<int64_t>(line.size());
    }
  }
  int status = 0;
  std::string out = run("kcat -P -b " + c.bootstrap() + " -t " + data + " -p 0 -X client.id=" + id +
                            " -X plugin.library.paths=" TELVANE_PLUGIN_PATH
                            " -X tessarine.telvane.topic=" + mon +
                            " -X tessarine.telvane.publishms=200 < " + input + " 2>&1",
                        &status);
  remove(input.c_str());
  ASSERT_EQ(status, 0) << out;
  std::vector<mon_record> recs = of_client(read_monitoring(c, mon), id);
  ASSERT_FALSE(recs.empty()) << out;
  auto [count, size] = totals(recs);
  // One message per line (kcat skips empty lines, so there are none).
  EXPECT_EQ(count, lines);
  EXPECT_EQ(size, bytes);
  EXPECT_EQ(check_sequences(recs, true), 1u);
}

TEST_F(hosts, python_binding_produces_and_consumes_with_the_plugin) {
  std::string prefix = unique("py");
  int status = 0;
  // The Debian interpreter, where python3-confluent-kafka lives, not
  // whichever python3 comes first on PATH.
  std::string out = run("/usr/bin/python3 " TELVANE_SOURCE_DIR "/tests/integration/confluent_client.py " +
                            c.bootstrap() + " " TELVANE_PLUGIN_PATH " " + data + " " + mon + " " +
                            prefix + " 300 2>&1",
                        &status);
  ASSERT_EQ(status, 0) << out;
  long long pn = 0, pb = 0, cn = 0, cb = 0;
  ASSERT_EQ(sscanf(out.c_str() + out.rfind('\n', out.size() - 2) + 1, "%lld %lld %lld %lld", &pn,
                   &pb, &cn, &cb),
            4)
      << out;
  std::vector<mon_record> all = read_monitoring(c, mon);
  std::vector<mon_record> prod = of_client(all, prefix + "-producer");
  std::vector<mon_record> cons = of_client(all, prefix + "-consumer");
  ASSERT_FALSE(prod.empty()) << out;
  ASSERT_FALSE(cons.empty()) << out;
  EXPECT_EQ(totals(prod), std::make_pair(static_cast<int64_t>(pn), static_cast<int64_t>(pb)));
  EXPECT_EQ(totals(cons), std::make_pair(static_cast<int64_t>(cn), static_cast<int64_t>(cb)));
  for (const auto &r : cons)
    EXPECT_EQ(r.m.group_id(), prefix + "-group");
  check_sequences(prod, true);
  check_sequences(cons, true);
}

TEST_F(hosts, python_binding_closes_clients_with_messages_in_flight) {
  int status = 0;
  std::string out = run("/usr/bin/python3 " TELVANE_SOURCE_DIR "/tests/integration/shutdown_loop.py " +
                            c.bootstrap() + " " TELVANE_PLUGIN_PATH " " + data + " " + mon +
                            " 200 2>&1",
                        &status);
  EXPECT_EQ(status, 0) << out.substr(out.size() > 3000 ? out.size() - 3000 : 0);
  EXPECT_NE(out.find("200"), std::string::npos) << "rounds done: " << out.substr(0, 200);
}
