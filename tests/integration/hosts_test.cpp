// Real librdkafka hosts loading the plug-in, against the mock cluster of
// this process (they reach it over loopback): kcat, Debian's Python
// binding, node-rdkafka with its own newer librdkafka, the C++ API, a
// program with librdkafka linked statically, and an interpreter-like host
// with two private copies of librdkafka at once.
#include "cluster.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

using namespace it;

namespace {

// Runs cmd through the shell, so callers can use redirections and variable assignments in it. It
// captures standard output; standard error is included where the command itself ends in 2>&1. The
// status is what pclose returns, a wait status and not an exit code (exit 2 reads as 512 on
// Linux), which is why the tests compare it with 0. It is -1 if no pipe could be opened.
std::string run(const std::string &cmd, int *status) {
  std::string out;
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) {
    *status = -1;
    return out;
  }
  char buf[4096];
  size_t n;
  // Reads to end of file before pclose: closing the pipe earlier would cut off a host that is
  // still writing.
  while ((n = fread(buf, 1, sizeof buf, p)) > 0)
    out.append(buf, n);
  *status = pclose(p);
  return out;
}

// Adds up message counts and bytes over all the records given, since a client's traffic is spread
// over many of them. No records give {0, 0}, so callers first assert that there are some.
std::pair<int64_t, int64_t> totals(const std::vector<mon_record> &recs) {
  int64_t count = 0, size = 0;
  for (const auto &r : recs) {
    count += r.m.count();
    size += r.m.size();
  }
  return {count, size};
}

// What a host printed: per prefix, its librdkafka and what the application
// itself saw delivered and consumed; and the texts of refused loads.
struct host_output {
  struct counts {
    std::string version;
    // -1 marks a number the host did not print: a result line that ends early leaves the rest at
    // -1, which no real count equals.
    long long produced = -1, produced_bytes = -1, consumed = -1, consumed_bytes = -1;
  };
  // Tests that look up a missing prefix with [] get a default entry, whose -1 values then fail the
  // comparison.
  std::map<std::string, counts> results;
  std::map<std::string, std::string> refused;
};

// Picks two kinds of line out of the mixed output: "result PREFIX VERSION PRODUCED BYTES CONSUMED
// BYTES" and "refused PREFIX TEXT". Other lines, such as log messages merged in by 2>&1, are
// passed over. A second result for the same prefix overwrites the first.
host_output parse_host(const std::string &out) {
  host_output h;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream in(line);
    std::string kind, prefix;
    in >> kind >> prefix;
    if (kind == "result") {
      host_output::counts &c = h.results[prefix];
      in >> c.version >> c.produced >> c.produced_bytes >> c.consumed >> c.consumed_bytes;
    } else if (kind == "refused") {
      // Takes the rest of the line, including the space after the prefix, so tests search this
      // text instead of comparing it whole. The entry exists even when the text is empty.
      std::getline(in, h.refused[prefix]);
    }
  }
  return h;
}

// Fixture for tests that start a host as a child process, parse the counts it prints and compare
// them with the records read back from the monitoring topic.
class hosts : public cluster_test {
 protected:
  void SetUp() override {
#ifdef TELVANE_SANITIZED
    // The skip returns from SetUp here, so no topics are made, and gtest does not run the test
    // body.
    GTEST_SKIP() << "an instrumented plug-in cannot load into an uninstrumented host";
#endif
    make_topics(2);
  }

  // Runs a host with the usual arguments after `cmd`.
  std::string run_host(const std::string &cmd, const std::string &prefix, int count, int *status,
                       const std::string &after = "") {
    // The order is the one the hosts' usage line gives: bootstrap, plug-in, data topic, monitoring
    // topic, prefix, count. Extra arguments in `after` follow directly and must bring their own
    // leading space. The redirection comes last, so that log lines and refusals land in the
    // captured text.
    return run(cmd + " " + c.bootstrap() + " " TELVANE_PLUGIN_PATH " " + data + " " + mon + " " +
                   prefix + " " + std::to_string(count) + after + " 2>&1",
               status);
  }

  // The records of prefix's producer and consumer add up to what the
  // application saw, in sessions that ended.
  void expect_monitored(const std::vector<mon_record> &all, const std::string &prefix,
                        const host_output::counts &seen, const std::string &out) {
    // Relies on each host naming its clients PREFIX-producer and PREFIX-consumer, and its group
    // PREFIX-group.
    std::vector<mon_record> prod = of_client(all, prefix + "-producer");
    std::vector<mon_record> cons = of_client(all, prefix + "-consumer");
    // Without these two checks, a host that saw 0 messages would match an empty set of records. A
    // failed ASSERT leaves this helper but not the test that called it.
    ASSERT_FALSE(prod.empty()) << prefix << "\n" << out;
    ASSERT_FALSE(cons.empty()) << prefix << "\n" << out;
    EXPECT_EQ(totals(prod), std::make_pair(static_cast<int64_t>(seen.produced),
                                           static_cast<int64_t>(seen.produced_bytes)))
        << prefix;
    EXPECT_EQ(totals(cons), std::make_pair(static_cast<int64_t>(seen.consumed),
                                           static_cast<int64_t>(seen.consumed_bytes)))
        << prefix;
    for (const auto &r : cons)
      EXPECT_EQ(r.m.group_id(), prefix + "-group");
    check_sequences(prod, true);
    check_sequences(cons, true);
    // A monitoring producer is never monitored itself.
    EXPECT_TRUE(of_client(all, "tessarine.telvane." + prefix + "-producer").empty()) << prefix;
  }
};

}  // namespace

TEST_F(hosts, kcat_produces_with_the_plugin) {
  std::string id = unique("kcat");
  std::string input = TELVANE_BUILD_DIR "/" + id + ".txt";
  int64_t lines = 0, bytes = 0;
  {
    // The inner scope closes the file, and so flushes it, before kcat reads it.
    std::ofstream f(input);
    for (int i = 0; i < 200; i++) {
      // Lengths run from 1 to 40 and start over: i = 39 gives 40, i = 40 gives 1. The 200 lines
      // are five such cycles of 820 bytes, 4100 in all, not counting the newlines that separate
      // messages.
      std::string line(static_cast<size_t>(1 + i % 40), 'x');
      f << line << "\n";
      lines++;
      bytes += static_cast<int64_t>(line.size());
    }
  }
  int status = 0;
  // The plug-in path is set before the tessarine properties: librdkafka loads the plug-in when
  // that property is set, and does not know the others by itself.
  std::string out = run("kcat -P -b " + c.bootstrap() + " -t " + data + " -p 0 -X client.id=" + id +
                            " -X plugin.library.paths=" TELVANE_PLUGIN_PATH
                            " -X tessarine.telvane.topic=" + mon +
                            " -X tessarine.telvane.publishms=200 < " + input + " 2>&1",
                        &status);
  // Removed before the first assertion, so that a failed run leaves no input file behind.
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
  // Parses the last line of the output. The search starts at size - 2 to step over the final
  // newline: in "log\n300 3000 300 3000\n", 22 characters long, it starts at 20, finds the newline
  // at 3 and reads from 4. With no earlier newline, npos + 1 wraps to 0, the start of the text.
  // Empty output yields no numbers and fails the assertion.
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
  // A crash of the interpreter also shows up as a nonzero status. At most the last 3000 characters
  // are printed, where the cause is likeliest to be.
  EXPECT_EQ(status, 0) << out.substr(out.size() > 3000 ? out.size() - 3000 : 0);
  EXPECT_NE(out.find("200"), std::string::npos) << "rounds done: " << out.substr(0, 200);
}

TEST_F(hosts, private_copies_of_librdkafka_in_one_process_each_monitored) {
  // One extension on the system's librdkafka, one on a renamed copy (of
  // node-rdkafka's newer librdkafka when scripts/test built it), both opened
  // RTLD_LOCAL and running at once, each loading the same plug-in file.
  std::string prefix = unique("priv");
  int status = 0;
  // The order of the extensions decides their prefixes: the system one runs as PREFIX-0, the
  // private copy as PREFIX-1.
  std::string out = run_host(TELVANE_HOSTS_DIR "/private_host", prefix, 200, &status,
                             " " TELVANE_HOSTS_DIR "/libext_system.so " TELVANE_HOSTS_DIR
                             "/libext_private.so");
  ASSERT_EQ(status, 0) << out;
  host_output h = parse_host(out);
  // Both extensions must have reported, or the loop below would pass over the missing one
  // unnoticed.
  ASSERT_EQ(h.results.size(), 2u) << out;
  std::vector<mon_record> all = read_monitoring(c, mon);
  for (const auto &[p, seen] : h.results) {
    EXPECT_EQ(seen.produced, 200) << p;
    expect_monitored(all, p, seen, out);
  }
  std::cout << "librdkafka versions: " << h.results[prefix + "-0"].version << " (system), "
            << h.results[prefix + "-1"].version << " (private copy)\n";
}

TEST_F(hosts, static_librdkafka_with_exported_symbols_is_monitored) {
  std::string prefix = unique("static");
  int status = 0;
  std::string out = run_host(TELVANE_HOSTS_DIR "/static_host_exported", prefix, 100, &status);
  ASSERT_EQ(status, 0) << out;
  host_output h = parse_host(out);
  // Checked first because a host whose plug-in was refused can still run and print a good result,
  // as the next test shows.
  ASSERT_TRUE(h.refused.empty()) << out;
  ASSERT_EQ(h.results.count(prefix), 1u) << out;
  expect_monitored(read_monitoring(c, mon), prefix, h.results[prefix], out);
}

TEST_F(hosts, static_librdkafka_without_exported_symbols_refuses_the_plugin_and_runs) {
  std::string prefix = unique("hidden");
  int status = 0;
  std::string out = run_host(TELVANE_HOSTS_DIR "/static_host_hidden", prefix, 100, &status);
  ASSERT_EQ(status, 0) << "the application runs unharmed\n" << out;
  host_output h = parse_host(out);
  ASSERT_EQ(h.refused.count(prefix), 1u) << out;
  EXPECT_NE(h.refused[prefix].find("not found in the librdkafka that loads the plug-in (the main "
                                   "program); a host that links librdkafka statically must "
                                   "export its symbols (link it with -rdynamic)"),
            std::string::npos)
      << h.refused[prefix];
  // Delivery and consumption are complete without the plug-in, while the monitoring topic holds
  // nothing from this producer.
  EXPECT_EQ(h.results[prefix].produced, 100);
  EXPECT_EQ(h.results[prefix].consumed, 100);
  EXPECT_TRUE(of_client(read_monitoring(c, mon), prefix + "-producer").empty());
}

TEST_F(hosts, cpp_api_clients_are_monitored) {
  // The C++ API duplicates each configuration: the plug-in is set up through
  // on_conf_dup and loaded again by the duplicate, and must count once.
  std::string prefix = unique("cxx");
  int status = 0;
  std::string out = run_host(TELVANE_HOSTS_DIR "/cpp_api_host", prefix, 150, &status);
  ASSERT_EQ(status, 0) << out;
  host_output h = parse_host(out);
  ASSERT_EQ(h.results.count(prefix), 1u) << out;
  // The plug-in's own messages start with "QVIC:", and run_host merges standard error into the
  // output, so this asserts that it had nothing to report.
  EXPECT_EQ(out.find("QVIC:"), std::string::npos) << out;
  expect_monitored(read_monitoring(c, mon), prefix, h.results[prefix], out);
}

// node-rdkafka from npm, built by scripts/setup-hosts; scripts/test names
// its node_modules in TELVANE_NODE_MODULES.
class node_host : public hosts {
 protected:
  // The shell applies the NODE_PATH assignment to this one command. The mode becomes the script's
  // first argument, ahead of the usual ones that run_host appends.
  std::string node(const std::string &mode, const std::string &prefix, int count, int *status) {
    return run_host("NODE_PATH=" + modules + " node " TELVANE_SOURCE_DIR
                    "/tests/integration/node_client.js " + mode,
                    prefix, count, status);
  }
  std::string modules;
  void SetUp() override {
    hosts::SetUp();
    // Unset and empty are treated alike: the node tests are skipped, not failed.
    const char *m = getenv("TELVANE_NODE_MODULES");
    if (!m || !*m)
      GTEST_SKIP() << "TELVANE_NODE_MODULES not set (scripts/test sets it)";
    modules = m;
  }
};

TEST_F(node_host, producer_and_consumer_are_monitored_and_the_reader_agrees) {
  std::string prefix = unique("node");
  int status = 0;
  std::string out = node("run", prefix, 300, &status);
  ASSERT_EQ(status, 0) << out;
  host_output h = parse_host(out);
  ASSERT_EQ(h.results.count(prefix), 1u) << out;
  const host_output::counts &seen = h.results[prefix];
  std::cout << "node-rdkafka's librdkafka: " << seen.version << "\n";
  expect_monitored(read_monitoring(c, mon), prefix, seen, out);

  // The reader's audit of the same records.
  int rs = 0;
  // Standard error is dropped here, unlike for the hosts, because anything mixed into the output
  // would break the JSON.
  std::string audit = run(TELVANE_BUILD_DIR "/telvane-reader -b " + c.bootstrap() + " -t " + mon +
                              " --from-beginning --exit audit --json 2>/dev/null",
                          &rs);
  ASSERT_EQ(rs, 0) << audit;
  // With exceptions turned off, bad JSON gives a discarded value, and the next assertion can print
  // the text.
  nlohmann::json doc = nlohmann::json::parse(audit, nullptr, false);
  ASSERT_FALSE(doc.is_discarded()) << audit;
  long long produced = 0, consumed = 0;
  for (const auto &t : doc["totals"]) {
    // Totals for other topics in the audit are left out of the sums.
    if (t["topic"] != data)
      continue;
    produced += t["produced"]["messages"].get<long long>();
    // Consumption is keyed by group. If this group is absent, the sum stays 0 and the comparison
    // below fails with the audit printed, instead of a lookup throwing.
    if (t["consumed"].contains(prefix + "-group"))
      consumed += t["consumed"][prefix + "-group"]["messages"].get<long long>();
  }
  EXPECT_EQ(produced, seen.produced) << audit;
  EXPECT_EQ(consumed, seen.consumed) << audit;
}

TEST_F(node_host, failed_monitoring_producer_leaves_the_client_unmonitored) {
  std::string prefix = unique("nodebroken");
  int status = 0;
  std::string out = node("broken", prefix, 50, &status);
  ASSERT_EQ(status, 0) << out;
  // The application's own 50 messages are delivered although its monitoring producer could not be
  // created.
  EXPECT_EQ(parse_host(out).results[prefix].produced, 50) << out;
  EXPECT_NE(out.find("QVIC: " + prefix + "-producer: Failed to create producer: ssl.ca.location"),
            std::string::npos)
      << out;
  EXPECT_TRUE(of_client(read_monitoring(c, mon), prefix + "-producer").empty());
}

TEST_F(node_host, producers_destroyed_under_load) {
  int status = 0;
  std::string out = node("load", unique("nodeload"), 20000, &status);
  EXPECT_EQ(status, 0) << out;
  // Asked for besides the zero status, so that a script that stops early without an error still
  // fails the test.
  EXPECT_NE(out.find("rounds 20"), std::string::npos) << out;
}
