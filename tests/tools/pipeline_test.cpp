// A record's way through the pipeline: the reconciler's entry, kept beside
// the model's entry of the record's session and topic-partition, belongs
// to that entry only.
#include "tools/reader/pipeline.h"

#include <gtest/gtest.h>

#include <string>

using namespace reader;

namespace {

constexpr int64_t NOW = 1798761600000;

std::string record(const std::string &session, const std::string &topic, int64_t count) {
  monitoring::MonitoringMessage m;
  m.set_client_type(1);
  m.set_client_id("p-" + session);
  m.set_session_id(session);
  m.set_topic(topic);
  m.set_window(NOW - 15000);
  m.set_timestamp(NOW - 1000);
  m.set_publish_interval_ms(15000);
  m.set_count(count);
  m.set_size(count);
  m.set_session_end(true);
  return "\x7f" + m.SerializeAsString();
}

}  // namespace

// With --max-sessions 1 each new session makes the model forget the one
// before, and a new session's entry takes the number of the forgotten
// one's: what was kept beside that number (the reconciler's entry of the
// old topic) must not take the new topic's records.
TEST(pipeline, an_entry_number_given_again_keeps_topics_apart) {
  model md;
  md.keep_windows = md.keep_totals = false;
  reconciler rc;
  pipeline_options opt;
  opt.view = "metrics";
  opt.max_sessions = 1;
  pipeline p(opt, md, rc, NOW);
  const std::string records[] = {record("a", "ta", 1), record("a", "ta", 0),  // the hint set
                                 record("b", "tb", 10), record("c", "tc", 100),
                                 record("d", "td", 1000)};
  int64_t sequence = 0;
  for (const std::string &bytes : records) {
    monitoring::MonitoringMessage m;
    ASSERT_TRUE(m.ParseFromArray(bytes.data() + 1, static_cast<int>(bytes.size() - 1)));
    m.set_sequence(sequence);
    m.set_timestamp(NOW - 10000 + 1000 * sequence++);  // each session newer than the last
    const std::string again = "\x7f" + m.SerializeAsString();
    p.take(again.data(), again.size(), {"mon", 0, sequence});
  }
  EXPECT_LE(md.sessions.size(), 1u);
  EXPECT_GE(md.forgotten_sessions, 3);
  const std::map<std::string, int64_t> want = {{"ta", 1}, {"tb", 10}, {"tc", 100}, {"td", 1000}};
  EXPECT_EQ(rc.produced(), want);
}
