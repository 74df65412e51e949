// The reader's model over a long run: what it forgets, and what it keeps.
#include "record_fixture.h"
#include "tools/reader/exposition.h"
#include "tools/reader/model.h"
#include "tools/reader/reconcile.h"
#include "tools/reader/render.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace reader;

namespace {

constexpr int64_t T0 = 1797000000000;

monitoring::MonitoringMessage record(const std::string &client, const std::string &session, int64_t ts,
                                     bool end) {
  monitoring::MonitoringMessage m;
  m.set_client_type(1);
  m.set_client_id(client);
  m.set_session_id(session);
  m.set_topic("t");
  m.set_window(ts - 1000);
  m.set_timestamp(ts);
  m.set_count(1);
  m.set_size(1);
  m.set_publish_interval_ms(1000);
  m.set_session_end(end);
  return m;
}

// The record as the plug-in sends it: the lead byte, then the message.
std::string wire(const monitoring::MonitoringMessage &m) {
  return "\x7f" + m.SerializeAsString();
}

}  // namespace

TEST(model, forgets_ended_and_silent_sessions_and_bounds_the_rest) {
  model md;
  ASSERT_TRUE(md.labels.parse("topic,group,partition,client"));
  md.add(record("ended", "s1", T0, true));
  md.add(record("silent", "s2", T0, false));
  md.add(record("recent-end", "s3", T0 + 55000, true));
  md.add(record("live", "s4", T0 + 59500, false));
  md.forget(T0 + 60000, 30000, 100);
  std::set<std::string> kept;
  for (const auto &[key, s] : md.sessions)
    kept.insert(s.client_id);
  EXPECT_EQ(kept, (std::set<std::string>{"recent-end", "live"}));
  EXPECT_EQ(md.forgotten_sessions, 2);
  EXPECT_EQ(md.sessions_by_time().size(), 2u);
  for (const auto &[key, fl] : md.clients)
    EXPECT_TRUE(kept.count(std::get<1>(key))) << std::get<1>(key);
  // Totals stay: they are what was read, not who is still heard of.
  EXPECT_EQ(md.totals.at({"t", 0}).produced.messages, 4);

  // A client with a session left keeps its series when another goes.
  {
    model two;
    ASSERT_TRUE(two.labels.parse("topic,group,partition,client"));
    two.add(record("two", "old", T0, true));
    two.add(record("two", "new", T0 + 59500, false));
    two.add(record("one", "only", T0, true));
    two.forget(T0 + 60000, 30000, 100);
    ASSERT_EQ(two.sessions.size(), 1u);
    ASSERT_EQ(two.clients.size(), 1u);
    EXPECT_EQ(std::get<1>(two.clients.begin()->first), "two");
    EXPECT_EQ(two.clients.begin()->second.messages, 2);
  }

  // A writer making a session per record: only the newest are held, and
  // with the client label only their series; without it (the default) the
  // series of all clients together stays whole.
  for (const char *labels : {"topic,group,client", "topic,group"}) {
    model flood;
    ASSERT_TRUE(flood.labels.parse(labels));
    for (int i = 0; i < 1000; i++)
      flood.add(record("c" + std::to_string(i), "s" + std::to_string(i), T0 + i, false));
    flood.forget(T0 + 1000, 3600000, 10);
    ASSERT_EQ(flood.sessions.size(), 10u);
    EXPECT_EQ(flood.forgotten_sessions, 990);
    for (const auto &[key, s] : flood.sessions)
      EXPECT_GE(s.last_ts, T0 + 990);
    if (flood.labels.client) {
      EXPECT_EQ(flood.clients.size(), 10u);
    } else {
      ASSERT_EQ(flood.clients.size(), 1u);
      EXPECT_EQ(flood.clients.begin()->second.messages, 1000);
    }
  }
}

TEST(model, labels_parse_only_known_names) {
  label_choice l;
  EXPECT_TRUE(l.parse("client,partition"));
  EXPECT_TRUE(l.client && l.partition && !l.topic && !l.group);
  for (const char *bad : {"topic,,group", "topics", "topic,group,", "instance"})
    EXPECT_FALSE(label_choice().parse(bad)) << bad;
}

// A session seen from the middle (the look-back began after it did, or it
// was forgotten and heard of again) has no gaps before what was seen.
TEST(model, gaps_count_from_what_was_seen_unless_read_from_the_start) {
  auto at = [](const std::string &client, int64_t seq, int64_t ts) {
    monitoring::MonitoringMessage m = record(client, "s-" + client, ts, false);
    m.set_sequence(seq);
    return m;
  };
  for (bool from_start : {true, false}) {
    model md;
    md.sessions_from_start = from_start;
    for (int64_t seq : {10, 11, 13})
      md.add(at("late", seq, T0 + seq));
    const session_info &s = md.sessions.begin()->second;
    EXPECT_EQ(s.gaps(), from_start ? 11 : 1) << from_start;  // 0..9 and 12, or 12 only
  }
  // Over --max-sessions, sessions that are not live go first; a live one
  // forgotten and heard of again shows no false gaps.
  model md;
  monitoring::MonitoringMessage last = at("ended", 0, T0);
  last.set_session_end(true);
  md.add(last);
  md.add(at("a", 5, T0 + 59000));
  md.add(at("b", 7, T0 + 59500));
  md.forget(T0 + 60000, 3600000, 2);
  EXPECT_EQ(md.sessions.count({"ended", "s-ended"}), 0u) << "the ended one goes first";
  md.forget(T0 + 60000, 3600000, 1);
  ASSERT_EQ(md.sessions.size(), 1u);
  EXPECT_EQ(md.sessions.begin()->second.client_id, "b");
  md.add(at("a", 6, T0 + 60500));
  EXPECT_EQ(md.sessions.at({"a", "s-a"}).gaps(), 0) << "a is heard of again at 6";
}

// Records of a (session, topic-partition) find what they add to once; a
// record of that session with another group or client type, and one of
// another topic-partition in between, still count where they say.
TEST(model, records_count_under_their_own_labels_whatever_came_before) {
  struct step {
    uint32_t type;
    const char *group, *topic;
    int32_t partition;
    int64_t count;
  };
  const step steps[] = {{0, "A", "t", 0, 1},  {0, "A", "t", 1, 2},  {0, "A", "t", 0, 4},
                        {0, "B", "t", 0, 8},  {1, "", "t", 0, 16},  {0, "A", "u", 0, 32},
                        {0, "A", "t", 1, 64}, {0, "A", "t", 0, 128}, {0, "B", "t", 0, 256}};
  model md;
  ASSERT_TRUE(md.labels.parse("topic,group,partition,client"));
  std::map<std::pair<std::string, int32_t>, int64_t> seq;
  for (const step &st : steps) {
    monitoring::MonitoringMessage m = record("c", "s", T0, false);
    m.set_client_type(st.type);
    m.set_group_id(st.group);
    m.set_topic(st.topic);
    m.set_partition(st.partition);
    m.set_count(st.count);
    m.set_sequence(seq[{st.topic, st.partition}]++);
    ASSERT_TRUE(md.add(m));
    if (&st == &steps[4])
      md.forget(T0, 3600000, 100);  // forgets nothing: what was found stays right
  }
  auto series = [&](uint32_t type, const std::string &group, const std::string &topic, int32_t p) {
    auto it = md.clients.find({type, "c", type == 1 ? "" : group, topic, p, false});
    return it == md.clients.end() ? -1 : it->second.messages;
  };
  EXPECT_EQ(series(0, "A", "t", 0), 1 + 4 + 128);
  EXPECT_EQ(series(0, "A", "t", 1), 2 + 64);
  EXPECT_EQ(series(0, "B", "t", 0), 8 + 256);
  EXPECT_EQ(series(1, "", "t", 0), 16);
  EXPECT_EQ(series(0, "A", "u", 0), 32);
  EXPECT_EQ(md.clients.size(), 5u);
  const total_exchange &t0 = md.totals.at({"t", 0});
  EXPECT_EQ(t0.produced.messages, 16);
  EXPECT_EQ(t0.consumed.at("A").messages, 133);
  EXPECT_EQ(t0.consumed.at("B").messages, 264);
  EXPECT_EQ(md.windows.at({"t", 0}).at(T0 - 1000).consumed.at("B").messages, 264);
  EXPECT_EQ(md.group_topics.at("A"), (std::set<std::string>{"t", "u"}));
  EXPECT_EQ(md.group_topics.at("B"), (std::set<std::string>{"t"}));

  // A client's series erased once its sessions are forgotten, and the
  // client heard of again under the same session: counted from there.
  md.forget(T0 + 7200000, 3600000, 100);
  ASSERT_TRUE(md.sessions.empty());
  EXPECT_TRUE(md.clients.empty());
  monitoring::MonitoringMessage again = record("c", "s", T0 + 7200000, false);
  again.set_client_type(0);
  again.set_group_id("A");
  again.set_count(3);
  md.add(again);
  EXPECT_EQ(series(0, "A", "t", 0), 3);
}

// A writer naming ever more topics: beyond max_label_sets its records count
// under one overflow series per side, so totals still add up, and the
// reconciler leaves further topic-partitions out, counted.
TEST(model, label_sets_are_bounded_and_what_is_beyond_still_counts) {
  model md;
  md.max_label_sets = 3;
  reconciler rc;
  rc.max_entries = 3;
  std::map<uint32_t, cached_ptr> hints;  // the reconciler's entries, by the model's, as kept beside it
  int64_t sent = 0;
  for (int i = 0; i < 10; i++) {
    monitoring::MonitoringMessage m = record("w", "s", T0 + i, false);
    m.set_topic("t" + std::to_string(i));
    m.set_count(i + 1);
    sent += i + 1;
    ASSERT_TRUE(md.add(m));
    rc.add_new(m, T0 + 10, md.last_partition ? &hints[md.last_partition->id] : nullptr);
    m.set_sequence(1);  // the same topic again: its series stays where it went
    m.set_count(100);
    sent += 100;
    ASSERT_TRUE(md.add(m));
    rc.add_new(m, T0 + 10, md.last_partition ? &hints[md.last_partition->id] : nullptr);
  }
  ASSERT_EQ(md.clients.size(), 4u);
  int64_t total = 0, overflow = -1;
  for (const auto &[key, fl] : md.clients) {
    total += fl.messages;
    if (is_overflow(key))
      overflow = fl.messages;
  }
  EXPECT_EQ(total, sent);
  EXPECT_EQ(overflow, (4 + 5 + 6 + 7 + 8 + 9 + 10) + 7 * 100);
  EXPECT_EQ(md.overflow_records, 14);
  EXPECT_EQ(rc.produced().size(), 3u);
  EXPECT_EQ(rc.overflow_records(), 14);

  // No record makes the overflow series' key, whatever its fields (a
  // partition of -2 and an empty topic included).
  model odd;
  ASSERT_TRUE(odd.labels.parse("partition"));
  monitoring::MonitoringMessage m = record("w", "s", T0, false);
  m.set_topic("");
  m.set_partition(-2);
  odd.add(m);
  ASSERT_EQ(odd.clients.size(), 1u);
  EXPECT_FALSE(is_overflow(odd.clients.begin()->first));
  EXPECT_EQ(odd.overflow_records, 0);

  // The exposition names the overflow series once, with no other label.
  metrics_options opt;
  opt.now_ms = T0 + 10;
  opt.recon = &rc;
  const std::string text = metrics_text(md, opt);
  EXPECT_NE(text.find("messaging_client_sent_messages_total{messaging_system=\"kafka\","
                      "telvane_overflow=\"true\"} 749\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("telvane_reader_overflow_records_total{part=\"series\"} 14\n"), std::string::npos);
  EXPECT_NE(text.find("telvane_reader_overflow_records_total{part=\"reconciled\"} 14\n"), std::string::npos);
}

// What sessions keep per topic-partition (their sequence numbers) is
// bounded over all sessions: records of further ones still count, without
// them; forgotten sessions give their room back.
TEST(model, topic_partitions_of_sessions_are_bounded) {
  model md;
  md.max_partition_entries = 4;
  for (int seq = 0; seq < 2; seq++)
    for (int i = 0; i < 6; i++) {
      monitoring::MonitoringMessage m = record("w", "s", T0 + seq * 1000 + i, false);
      m.set_topic("t" + std::to_string(i));
      m.set_sequence(seq);
      ASSERT_TRUE(md.add(m));
    }
  EXPECT_EQ(md.sessions.at({"w", "s"}).partitions.size(), 4u);
  EXPECT_EQ(md.overflow_sequences, 4);
  EXPECT_EQ(md.sessions.at({"w", "s"}).records, 12);
  int64_t sent = 0;
  for (const auto &[key, fl] : md.clients)
    sent += fl.messages;
  EXPECT_EQ(sent, 12);
  EXPECT_EQ(md.totals.size(), 6u);
  monitoring::MonitoringMessage again = record("w", "s", T0 + 2000, false);
  again.set_topic("t0");
  EXPECT_FALSE(md.add(again)) << "a kept topic-partition still finds its duplicates";
  metrics_options opt;
  opt.now_ms = T0 + 3000;
  EXPECT_NE(metrics_text(md, opt).find("telvane_reader_overflow_records_total{part=\"sequences\"} 4\n"),
            std::string::npos);

  md.forget(T0 + 100000, 0, 100);
  ASSERT_TRUE(md.sessions.empty());
  EXPECT_EQ(md.partition_entries, 0u);
  for (int i = 0; i < 5; i++) {
    monitoring::MonitoringMessage m = record("v", "s2", T0 + 100000 + i, false);
    m.set_topic("t" + std::to_string(i));
    md.add(m);
  }
  EXPECT_EQ(md.sessions.at({"v", "s2"}).partitions.size(), 4u);
}

// A series' greatest latency per pass: late passes in their place, the
// same pass kept at its greatest, passes past the window forgotten.
TEST(model, recent_maxima_per_pass) {
  using passes = std::vector<std::pair<int64_t, int64_t>>;
  series_flow s;
  s.note_max(1000, 5, 60000);
  s.note_max(3000, 7, 60000);
  s.note_max(2000, 9, 60000);
  s.note_max(3000, 2, 60000);
  s.note_max(0, 4, 60000);
  EXPECT_EQ(s.recent_max, (passes{{0, 4}, {1000, 5}, {2000, 9}, {3000, 7}}));
  s.note_max(62000, 1, 60000);
  EXPECT_EQ(s.recent_max, (passes{{2000, 9}, {3000, 7}, {62000, 1}}));
}

// The pointers a model and a reconciler keep per session and
// topic-partition hold for them only: a copy of a model, or a reconciler
// made anew where another was, looks its entries up again.
TEST(model, kept_pointers_hold_for_their_owner_only) {
  auto copy_of = std::make_unique<model>();
  copy_of->add(record("c", "s", T0, false));
  model copy = *copy_of;
  monitoring::MonitoringMessage next = record("c", "s", T0 + 1000, false);
  next.set_sequence(1);
  next.set_count(10);
  copy.add(next);
  EXPECT_EQ(copy_of->clients.begin()->second.messages, 1);
  copy_of.reset();  // with AddressSanitizer, a pointer into it would stop the test
  next.set_sequence(2);
  copy.add(next);
  EXPECT_EQ(copy.clients.begin()->second.messages, 21);

  reconciler rc;
  cached_ptr hint;
  rc.add_new(record("c", "s", T0, false), T0, &hint);
  rc = reconciler{};
  rc.add_new(next, T0 + 1000, &hint);
  EXPECT_EQ(rc.produced().at("t"), 10);
}

TEST(model, windows_stay_in_order_whatever_order_they_come_in) {
  // Against trees: windows late and early, each added to, and the oldest
  // dropped now and then, as a monitoring topic's partitions read in turns
  // bring them; mostly one group a window, now and then others.
  window_map wins;
  std::map<int64_t, int64_t> want;  // window -> messages
  std::map<int64_t, std::map<std::string, int64_t>> want_groups;
  uint64_t x = 7;
  auto next = [&x] { return (x = x * 6364136223846793005u + 1442695040888963407u) >> 33; };
  for (int i = 0; i < 3000; i++) {
    const int64_t w = T0 + static_cast<int64_t>(next() % 40) * 1000;
    if (i % 97 == 96) {
      wins.erase_before(w);
      want.erase(want.begin(), want.lower_bound(w));
      want_groups.erase(want_groups.begin(), want_groups.lower_bound(w));
    } else if (i % 3 == 0) {
      const std::string g = next() % 4 ? "g" : std::string(1, static_cast<char>('a' + next() % 26));
      wins[w].consumed[g].messages += 2;
      want_groups[w][g] += 2;
      wins[w];
      want[w];
    } else {
      wins[w].produced.messages++;
      want[w]++;
    }
    ASSERT_EQ(wins.size(), want.size()) << i;
    if (want.empty())
      continue;
    ASSERT_EQ(wins.first_window(), want.begin()->first) << i;
    ASSERT_EQ(wins.last_window(), std::prev(want.end())->first) << i;
  }
  auto it = want.begin();
  for (const auto &[w, e] : wins) {
    ASSERT_NE(it, want.end());
    EXPECT_EQ(w, it->first);
    EXPECT_EQ(e.produced.messages, it->second);
    std::map<std::string, int64_t> groups;
    std::vector<std::string> order;
    for (const auto &[g, fl] : e.consumed) {
      groups[g] = fl.messages;
      order.push_back(g);
      EXPECT_EQ(e.consumed.find(g)->second.messages, fl.messages);
    }
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << w;
    EXPECT_EQ(groups, want_groups[w]) << w;
    EXPECT_EQ(e.consumed.find("none"), e.consumed.end());
    ++it;
  }
  EXPECT_EQ(it, want.end());
  // A copy's windows are its own, the newest too.
  window_map copy = wins;
  copy[copy.last_window()].produced.messages += 1000;
  copy[copy.last_window()].consumed["g"].messages += 1000;
  EXPECT_EQ(wins.at(wins.last_window()).produced.messages, want.rbegin()->second);
  EXPECT_EQ(copy.at(copy.last_window()).produced.messages, want.rbegin()->second + 1000);
  const auto &groups = want_groups[wins.last_window()];
  EXPECT_EQ(wins.at(wins.last_window()).consumed.find("g") == wins.at(wins.last_window()).consumed.end(),
            groups.find("g") == groups.end());
}

TEST(model, a_session_ended_when_the_newest_record_of_each_partition_says_so) {
  // Records of three partitions, late ones and duplicates among them, end
  // markers on some: after each, the session has ended exactly when the
  // record with the greatest sequence of every partition carried one.
  model md;
  std::map<int32_t, std::pair<int64_t, bool>> newest;  // partition -> (sequence, end)
  uint64_t x = 11;
  auto next = [&x] { return (x = x * 6364136223846793005u + 1442695040888963407u) >> 33; };
  for (int i = 0; i < 2000; i++) {
    monitoring::MonitoringMessage m = record("c", "s", T0 + i, next() % 3 == 0);
    m.set_partition(static_cast<int32_t>(next() % 3));
    // Mostly newer, some late, some seen already.
    m.set_sequence(std::max<int64_t>(0, i / 3 + static_cast<int64_t>(next() % 7) - 4));
    const bool duplicate = !md.add(m);
    auto [it, fresh] = newest.try_emplace(m.partition(), m.sequence(), m.session_end());
    if (!fresh && !duplicate) {
      if (m.sequence() > it->second.first)
        it->second = {m.sequence(), m.session_end()};
      else if (m.sequence() == it->second.first)
        it->second.second = it->second.second || m.session_end();
    }
    bool want = true;
    for (const auto &[p, e] : newest)
      want = want && e.second;
    ASSERT_EQ(md.sessions.at({"c", "s"}).ended(), want) << i;
  }
}

TEST(model, sequences_keep_ranges_and_count_exactly) {
  // In order, out of order, duplicates and the top of the range.
  struct {
    std::vector<int64_t> seqs;
    int64_t size;
    size_t ranges;
    int64_t duplicates;
  } cases[] = {
      {{0, 1, 2, 3}, 4, 1, 0},
      {{3, 1, 2, 0}, 4, 1, 0},
      {{0, 2, 4, 1, 3}, 5, 1, 0},
      {{0, 5, 10}, 3, 3, 0},
      {{0, 1, 1, 0, 2}, 3, 1, 2},
      {{INT64_MAX, INT64_MAX - 1, 0}, 3, 2, 0},
      {{0, 9, 5, 0, 9, 5, 6, 8, 7}, 6, 2, 3},
  };
  for (const auto &c : cases) {
    sequence_set s;
    int64_t dups = 0;
    for (int64_t q : c.seqs)
      dups += s.insert(q) ? 0 : 1;
    EXPECT_EQ(s.size(), c.size);
    EXPECT_EQ(s.ranges(), c.ranges);
    EXPECT_EQ(dups, c.duplicates);
  }
}

TEST(model, a_long_run_stays_small) {
  // 1,000 topic-partitions, 2,000 passes each (8 hours at 15 s): what is kept
  // does not grow with the passes.
  model metrics, audit;
  metrics.keep_windows = false;
  audit.horizon_ms = 3600000;
  for (int pass = 0; pass < 2000; pass++)
    for (int p = 0; p < 1000; p += 7) {
      monitoring::MonitoringMessage m = producer_record("long", "t" + std::to_string(p % 10), pass, false);
      m.set_partition(p);
      m.set_window(1700000000000 + pass * 15000LL);
      metrics.add(m);
      audit.add(m);
    }
  EXPECT_TRUE(metrics.windows.empty());
  size_t windows = 0;
  for (const auto &[tp, w] : audit.windows)
    windows += w.size();
  EXPECT_EQ(windows, audit.windows.size() * 241) << "an hour of 15 s windows and the newest";
  for (const model *md : {&metrics, &audit})
    for (const auto &[key, s] : md->sessions)
      for (const auto &[tp, ps] : s.partitions) {
        EXPECT_EQ(ps.seen.ranges(), 1u);
        EXPECT_EQ(ps.seen.size(), 2000);
      }
  EXPECT_EQ(audit.totals.begin()->second.produced.messages, 2000 * 3);
}

TEST(model, refuses_records_that_would_subtract_or_count_as_neither_side) {
  struct {
    const char *what;
    void (*make)(monitoring::MonitoringMessage *);
    const char *kind;
  } cases[] = {
      {"negative count", [](monitoring::MonitoringMessage *m) { m->set_count(-5); }, "negative"},
      {"negative size", [](monitoring::MonitoringMessage *m) { m->set_size(-1); }, "negative"},
      {"negative sequence", [](monitoring::MonitoringMessage *m) { m->set_sequence(-2); }, "negative"},
      {"client type 2", [](monitoring::MonitoringMessage *m) { m->set_client_type(2); }, "client_type"},
  };
  for (const auto &c : cases) {
    model md;
    md.add(wire(producer_record("p", "orders", 0, true)).data(), wire(producer_record("p", "orders", 0, true)).size(),
           {});
    monitoring::MonitoringMessage m = producer_record("p", "orders", 1, true);
    c.make(&m);
    const std::string bytes = wire(m);
    decoded d = decode_record(bytes.data(), bytes.size());
    EXPECT_FALSE(d.ok) << c.what;
    EXPECT_EQ(d.bad_kind, c.kind) << c.what;
    const bad_record *first = md.add(bytes.data(), bytes.size(), {"mon", 0, 7});
    ASSERT_NE(first, nullptr) << c.what;
    EXPECT_EQ(first->where.offset, 7);
    EXPECT_EQ(md.add(bytes.data(), bytes.size(), {"mon", 0, 8}), nullptr) << "reported once";
    EXPECT_EQ(md.bad_counts.at(c.kind), 2) << c.what;
    EXPECT_EQ(md.totals.at({"orders", 0}).produced.messages, 3) << c.what << ": totals untouched";
    EXPECT_EQ(md.records, 1) << c.what;
  }
}

TEST(model, sessions_ended_live_or_silent) {
  // Silent after more than three publish intervals without a record, one
  // second at least; never once ended.
  const int64_t now = 1700000100000;
  struct {
    int64_t interval_ms, quiet_ms;
    bool end;
    session_state want;
  } cases[] = {
      {15000, 0, true, session_state::ended},
      {15000, 3600000, true, session_state::ended},
      {15000, 45000, false, session_state::live},
      {15000, 45001, false, session_state::silent},
      {0, 3000, false, session_state::live},  // no interval given: 1 s
      {0, 3001, false, session_state::silent},
  };
  for (const auto &c : cases) {
    model md;
    monitoring::MonitoringMessage m = producer_record("c", "orders", 0, c.end);
    m.set_publish_interval_ms(c.interval_ms);
    m.set_timestamp(now - c.quiet_ms);
    md.add(m);
    const session_info &s = md.sessions.begin()->second;
    EXPECT_EQ(state_of(s, now), c.want) << c.interval_ms << " " << c.quiet_ms;
    std::string text = metrics_text(md, {now, 4});
    EXPECT_NE(text.find(std::string("telvane_sessions{state=\"") + state_name(c.want) + "\"} 1\n"),
              std::string::npos)
        << text.substr(text.find("telvane_sessions"));
  }
}

TEST(model, state_per_session_under_a_shared_client_id) {
  // Sessions of one client id "rdkafka" (librdkafka's default): each
  // {session, first record, last record, end marker}, 1 s intervals, so
  // silent 3 s after its last record. A session no longer live is replaced
  // only by one that began after its last record (a restart).
  const int64_t now = T0 + 100000;
  struct sess {
    std::string id;
    int64_t first, last;
    bool end;
  };
  struct {
    const char *what;
    std::vector<sess> sessions;
    int64_t ended, live, silent, silent_total;
    session_state state;
    bool shared;
    std::vector<std::string> silent_now;
  } cases[] = {
      {"two instances, one killed", {{"A", 0, 99500, false}, {"B", 1000, 60000, false}}, 0, 1, 1, 1,
       session_state::silent, true, {"B"}},
      {"killed, then started again", {{"A", 0, 50000, false}, {"B", 60000, 99500, false}}, 0, 1, 0, 1,
       session_state::live, false, {}},
      {"ended, then started again", {{"A", 0, 50000, true}, {"B", 60000, 99500, false}}, 0, 1, 0, 0,
       session_state::live, false, {}},
      {"two instances, both killed", {{"A", 0, 50000, false}, {"B", 1000, 60000, false}}, 0, 0, 2, 2,
       session_state::silent, true, {"A", "B"}},
      {"two instances, both live", {{"A", 0, 99500, false}, {"B", 1000, 99000, false}}, 0, 2, 0, 0,
       session_state::live, true, {}},
      {"one started after the other's last record, both live", {{"A", 0, 99000, false}, {"B", 99500, 99500, false}},
       0, 2, 0, 0, session_state::live, true, {}},
      {"one ended beside one live", {{"A", 0, 50000, true}, {"B", 1000, 99000, false}}, 1, 1, 0, 0,
       session_state::live, false, {}},
  };
  for (const auto &c : cases) {
    model md;
    for (const sess &s : c.sessions) {
      md.add(record("rdkafka", s.id, T0 + s.first, false));
      monitoring::MonitoringMessage last = record("rdkafka", s.id, T0 + s.last, s.end);
      last.set_sequence(1);
      md.add(last);
    }
    const client_summary got = md.clients_by_id(now).at("rdkafka");
    EXPECT_EQ((std::vector<int64_t>{got.current[0], got.current[1], got.current[2], got.silent}),
              (std::vector<int64_t>{c.ended, c.live, c.silent, c.silent_total}))
        << c.what;
    EXPECT_EQ(got.state(), c.state) << c.what;
    EXPECT_EQ(got.shared(), c.shared) << c.what;
    std::vector<std::string> silent_now;
    for (const session_info *s : got.silent_current)
      silent_now.push_back(s->session_id);
    EXPECT_EQ(silent_now, c.silent_now) << c.what;

    // The sessions view warns of the shared id, in its text and its JSON.
    EXPECT_EQ(sessions_text(md, now).find("client id rdkafka is shared: ") != std::string::npos, c.shared)
        << c.what;
    EXPECT_EQ(sessions_json(md, now).find("\"client_id_shared\":true") != std::string::npos, c.shared)
        << c.what;

    // The exposition counts each state and names each silent session.
    reconciler rc;
    const std::string text = metrics_text(md, {now, 4, nullptr, &rc});
    auto line = [](const std::string &name, const std::string &labels, const std::string &value) {
      return name + "{messaging_client_id=\"rdkafka\"" + labels + "} " + value + "\n";
    };
    EXPECT_NE(text.find(line("telvane_client_state", ",state=\"silent\"", std::to_string(c.silent))),
              std::string::npos)
        << c.what;
    EXPECT_NE(text.find(line("telvane_client_silent_sessions", "", std::to_string(c.silent_total))),
              std::string::npos)
        << c.what;
    size_t named = 0;
    for (size_t at = 0; (at = text.find("\ntelvane_session_silent_since_timestamp_seconds{", at)) !=
                        std::string::npos;
         at++)
      named++;
    EXPECT_EQ(named, c.silent_now.size()) << c.what;
    for (const sess &s : c.sessions) {
      if (std::find(c.silent_now.begin(), c.silent_now.end(), s.id) == c.silent_now.end())
        continue;
      const int64_t last = T0 + s.last;
      const std::string seconds = std::to_string(last / 1000) + "." + std::to_string(last % 1000 + 1000).substr(1);
      EXPECT_NE(text.find(line("telvane_session_silent_since_timestamp_seconds", ",session=\"" + s.id + "\"", seconds)),
                std::string::npos)
          << c.what << "\n"
          << text.substr(text.find("# HELP telvane_client_state"));
    }
  }
}
