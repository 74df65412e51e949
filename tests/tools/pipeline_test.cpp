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

// A served reader reads its look-back again at every start: those records
// make every answer but the counters, which start at 0 with the process and
// count what comes after (a restart re-adding the look-back doubled rate()).
TEST(pipeline, history_read_again_at_start_is_not_counted) {
  model md;
  md.keep_windows = md.keep_totals = false;
  reconciler rc;
  pipeline_options opt;
  opt.view = "metrics";
  opt.served = true;
  pipeline p(opt, md, rc, NOW);
  std::string bytes[] = {record("a", "orders", 10), "\x01nope", record("a", "orders", 5)};
  for (size_t i = 0; i < std::size(bytes); i++) {
    if (i == 2) {
      // The next pass of the same session: a new record.
      monitoring::MonitoringMessage next;
      ASSERT_TRUE(next.ParseFromArray(bytes[i].data() + 1, static_cast<int>(bytes[i].size() - 1)));
      next.set_sequence(1);
      bytes[i] = "\x7f" + next.SerializeAsString();
    }
    const source where{"mon", 0, static_cast<int64_t>(i)};
    if (i < 2)
      p.take_history(bytes[i].data(), bytes[i].size(), where);
    else
      p.take(bytes[i].data(), bytes[i].size(), where);
  }
  metrics_options mo;
  mo.now_ms = NOW;
  const std::string text = metrics_text(md, p.exposition(mo));
  for (const char *line : {
           "messaging_client_sent_messages_total{messaging_system=\"kafka\","
           "messaging_destination_name=\"orders\"} 5\n",
           "telvane_monitoring_records_total{record_kind=\"window\"} 1\n",
           "telvane_bad_records_total{reason=\"lead_byte\"} 0\n",
           // The gauges have the history: the look-back's produced messages.
           "telvane_messages_produced{messaging_system=\"kafka\",messaging_destination_name=\"orders\"} 15\n",
           "telvane_sessions{state=\"ended\"} 1\n",
       })
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
  // The one-shot views count everything they read.
  EXPECT_EQ(md.records, 2);
  EXPECT_EQ(md.bad_counts.at("lead_byte"), 1);
}
