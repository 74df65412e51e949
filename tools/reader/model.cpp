#include "tools/reader/model.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <iterator>

namespace reader {

void latency::add(const monitoring::MonitoringMessage &m) {
  if (m.count() <= 0)
    return;
  count = sat_add(count, m.count());
  sum = sat_add(sum, m.latency_sum());
  min = std::min(min, m.latency_min());
  max = std::max(max, m.latency_max());
  if (m.latency_hist_counts_size() == 0)
    return;
  std::map<uint32_t, uint64_t> h;
  if (record_histogram(m, &h)) {
    for (const auto &[b, n] : h) {
      uint64_t &c = hist[b];
      c = n > UINT64_MAX - c ? UINT64_MAX : c + n;
    }
    hist_count = sat_add(hist_count, m.count());
    hist_sum = sat_add(hist_sum, m.latency_sum());
  }
}

void latency::merge(const latency &o) {
  count = sat_add(count, o.count);
  sum = sat_add(sum, o.sum);
  min = std::min(min, o.min);
  max = std::max(max, o.max);
  for (const auto &[b, n] : o.hist) {
    uint64_t &c = hist[b];
    c = n > UINT64_MAX - c ? UINT64_MAX : c + n;
  }
  hist_count = sat_add(hist_count, o.hist_count);
  hist_sum = sat_add(hist_sum, o.hist_sum);
}

void session_info::heard(const monitoring::MonitoringMessage &m) {
  records++;
  first_ts = std::min(first_ts, m.timestamp());
  if (m.timestamp() >= last_ts)
    interval_ms = m.publish_interval_ms();
  last_ts = std::max(last_ts, m.timestamp());
}

bool session_info::ended() const {
  if (partitions.empty())
    return false;
  for (const auto &[tp, s] : partitions)
    if (!s.end_on_max)
      return false;
  return true;
}

session_state state_of(const session_info &s, int64_t now_ms) {
  if (s.ended())
    return session_state::ended;
  const int64_t quiet = sat_sub(now_ms, s.last_ts);
  return quiet > SILENT_INTERVALS * std::max<int64_t>(s.interval_ms, 1000) ? session_state::silent
                                                                           : session_state::live;
}

const char *state_name(session_state st) {
  switch (st) {
    case session_state::ended: return "ended";
    case session_state::live: return "live";
    case session_state::silent: return "silent";
  }
  return "";
}

int64_t session_info::gaps() const {
  int64_t g = 0;
  for (const auto &[tp, s] : partitions)
    g = sat_add(g, s.gaps());
  return g;
}

const bad_record *model::add(const void *data, size_t len, const source &where) {
  decoded d = decode_record(data, len);
  if (d.ok) {
    add(d.m);
    return nullptr;
  }
  return add_bad(d.bad_kind, where);
}

const bad_record *model::add_bad(const std::string &kind, const source &where) {
  if (bad_counts[kind]++ > 0)
    return nullptr;
  bad_record &b = bad_first[kind];
  b.kind = kind;
  b.where = where;
  return &b;
}

bool model::add(const monitoring::MonitoringMessage &m, use u) {
  newest_ts = std::max(newest_ts, m.timestamp());
  if (u == use::all)
    records++;

  if (!last_session || last_session->session_id != m.session_id() ||
      last_session->client_id != m.client_id()) {
    auto key = std::make_pair(m.client_id(), m.session_id());
    auto [it, fresh] = sessions.try_emplace(key);
    last_session = &it->second;
    if (fresh) {
      last_session->order = sessions_made++;
      last_session->client_id = m.client_id();
      last_session->session_id = m.session_id();
      last_session->group_id = m.group_id();
      last_session->client_type = m.client_type();
    }
  }
  session_info &s = *last_session;
  last_partition_made = false;
  // Most often the topic-partition that followed the session's previous
  // record last time.
  partition_seq *guess = s.last_partition ? s.last_partition->next.p : nullptr;
  partition_seq *found = guess && guess->key_partition == m.partition() && *guess->key_topic == m.topic()
                             ? guess
                             : nullptr;
  if (!found) {
    // A tree's lookup (no index beside it: a fleet's sessions hold a
    // hundred thousand of these). Beyond the bound, no further one is
    // made: what one writer naming ever more topic-partitions can make the
    // reader hold.
    auto it = s.partitions.end();
    if (partition_entries < max_partition_entries) {
      bool fresh;
      std::tie(it, fresh) = s.partitions.try_emplace(tp_key{m.topic(), m.partition()});
      last_partition_made = fresh;
      if (fresh) {
        partition_entries++;
        if (free_ids_.empty()) {
          it->second.id = next_id_++;
        } else {
          it->second.id = free_ids_.back();
          free_ids_.pop_back();
        }
      }
    } else {
      it = s.partitions.find(tp_key{m.topic(), m.partition()});
    }
    if (it == s.partitions.end()) {
      s.last_partition = nullptr;
      last_partition = nullptr;
      s.heard(m);
      if (u == use::session)
        return true;
      overflow_sequences++;
      return add_figures(m, nullptr);
    }
    found = &it->second;
    found->key_topic = &it->first.first;
    found->key_partition = it->first.second;
    if (s.last_partition)
      s.last_partition->next = found;
  }
  s.last_partition = found;
  last_partition = found;
  partition_seq &ps = *found;
  if (ps.max_seq < 0)
    ps.from_first = !sessions_from_start;
  if (!ps.seen.insert(m.sequence())) {
    // A session read again is made anew, its duplicates with it; the
    // reader's own count has them already.
    if (u == use::all)
      duplicates++;
    s.duplicates++;
    return false;
  }
  s.heard(m);
  if (m.sequence() > ps.max_seq) {
    ps.max_seq = m.sequence();
    ps.end_on_max = m.session_end();
  } else if (m.sequence() == ps.max_seq) {
    ps.end_on_max = ps.end_on_max || m.session_end();
  }
  if (u == use::session)
    return true;

  // The route holds only for records like the session's first: a record
  // of another group or type under the same session is looked up in full.
  route *rt = m.client_type() == s.client_type && m.group_id() == s.group_id ? &ps.to : nullptr;
  if (rt && rt->gen != generation)
    *rt = route(generation);
  return add_figures(m, rt);
}

bool model::add_figures(const monitoring::MonitoringMessage &m, route *rt) {
  const bool producer = m.client_type() == 1;
  if (!producer && !(rt && rt->group_noted)) {
    if (group_topic_count < max_label_sets)
      group_topic_count += group_topics[m.group_id()].insert(m.topic()).second ? 1 : 0;
    if (rt)
      rt->group_noted = true;
  }
  if (m.record_kind() == 2 || m.count() == 0) {
    empty_records++;
    return true;
  }
  if (producer && m.window() < BROKER_STAMP_LIMIT_MS)
    producer_broker_stamped = true;
  if (keep_series)
    add_series(m, rt);
  if (!keep_totals)
    return true;
  add_totals(m, rt);
  return true;
}

void model::add_series(const monitoring::MonitoringMessage &m, route *rt) {
  const bool producer = m.client_type() == 1;
  const bool hist = !labels.client && m.latency_hist_counts_size() > 0;
  series_flow *series = rt ? rt->series[hist] : nullptr;
  if (!series) {
    // Keyed by what the series' labels show: a producer's group_id is not
    // one of them, so it must not split a producer's series in two.
    client_key ck{m.client_type(), labels.client ? m.client_id() : std::string(),
                  producer || !labels.group ? std::string() : m.group_id(),
                  labels.topic ? m.topic() : std::string(), labels.partition ? m.partition() : -1, hist};
    // Found once per session and topic-partition: a tree's lookup, with no
    // index beside it holding every key a second time.
    auto it = clients.find(ck);
    bool overflow = false;
    if (it == clients.end()) {
      overflow = clients.size() >= max_label_sets;
      if (overflow)
        ck = client_key{OVERFLOW_TYPE + m.client_type(), "", "", "", -1, false};
      it = clients.try_emplace(std::move(ck)).first;
    }
    series = &it->second;
    if (rt) {
      rt->series[hist] = series;
      rt->overflow[hist] = overflow;
    }
    if (overflow)
      overflow_records++;
  } else if (rt->overflow[hist]) {
    overflow_records++;
  }
  if (!history)
    series->add(m);
  // By the second: a fleet's passes fall on every millisecond.
  series->note_max(m.timestamp() / 1000 * 1000, m.latency_max(), recent_max_ms);
}

void series_flow::note_max(int64_t ts, int64_t max, int64_t keep_ms) {
  // The first pass at or after t.
  auto from = [this](int64_t t) {
    return std::lower_bound(recent_max.begin(), recent_max.end(), t,
                            [](const std::pair<int64_t, int64_t> &e, int64_t v) { return e.first < v; });
  };
  // Passes come in order but for a few late ones.
  auto at = !recent_max.empty() && recent_max.back().first >= ts ? from(ts) : recent_max.end();
  if (at != recent_max.end() && at->first == ts)
    at->second = std::max(at->second, max);
  else
    recent_max.emplace(at, ts, max);
  const int64_t keep_from = sat_sub(recent_max.back().first, keep_ms);
  if (recent_max.front().first < keep_from)
    recent_max.erase(recent_max.begin(), from(keep_from));
}

void model::add_totals(const monitoring::MonitoringMessage &m, route *rt) {
  const bool producer = m.client_type() == 1;
  flow *total = rt ? rt->total : nullptr;
  window_map *wins = rt ? rt->windows : nullptr;
  if (!total) {
    const tp_key tp{m.topic(), m.partition()};
    total_exchange &t = totals[tp];  // once per session and topic-partition
    total = producer ? &t.produced : &t.consumed[m.group_id()];
    wins = keep_windows ? &windows[tp] : nullptr;
    if (rt) {
      rt->total = total;
      rt->windows = wins;
    }
  }
  total->add(m);
  if (!keep_windows)
    return;
  exchange &w = (*wins)[m.window()];
  if (producer)
    w.produced.add(m);
  else
    w.consumed[m.group_id()].add(m);
  if (horizon_ms > 0) {
    const int64_t keep = sat_sub(wins->last_window(), horizon_ms);
    if (wins->first_window() < keep)
      wins->erase_before(keep);
  }
}

namespace {
template <typename T>
void prefetch_lines(const T *p) {
  for (size_t at = 0; at < sizeof(T); at += 64)
    __builtin_prefetch(reinterpret_cast<const char *>(p) + at);
}
}  // namespace

void model::prefetch_ahead(const partition_seq **next, const partition_seq **after) const {
  // Two records ahead: the topic-partition's entry; one ahead, what its
  // route points to (the entry was asked for a record earlier). It pays
  // some 2 % with every label and up to 10 % with the default ones; asking
  // for the next record's newest window as well paid in no view
  // (docs/performance.md, "The reader's speed tricks").
  *next = last_partition ? last_partition->next.p : nullptr;
  *after = *next ? (*next)->next.p : nullptr;
  if (*after) {
    prefetch_lines(*after);
    const route &r = (*after)->to;
    if (r.gen == generation) {
      if (r.series[0])
        prefetch_lines(r.series[0]);
      if (r.total)
        __builtin_prefetch(r.total);
      if (r.windows)
        __builtin_prefetch(r.windows);
    }
  }
}

bool label_choice::parse(const std::string &list) {
  topic = group = partition = client = false;
  size_t at = 0;
  while (at <= list.size()) {
    size_t comma = list.find(',', at);
    std::string name = list.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    if (name == "topic")
      topic = true;
    else if (name == "group")
      group = true;
    else if (name == "partition")
      partition = true;
    else if (name == "client")
      client = true;
    else
      return false;
    if (comma == std::string::npos)
      break;
    at = comma + 1;
  }
  return true;
}

void model::release(const session_info &s) {
  partition_entries -= s.partitions.size();
  for (const auto &[tp, ps] : s.partitions)
    free_ids_.push_back(ps.id);
}

void model::clear_sessions() {
  sessions.clear();
  partition_entries = 0;
  next_id_ = 0;
  free_ids_.clear();
  last_session = nullptr;
  last_partition = nullptr;
  last_partition_made = false;
}

void model::forget(int64_t now_ms, int64_t keep_ms, size_t max_sessions) {
  last_session = nullptr;
  last_partition = nullptr;
  const int64_t before = sat_sub(now_ms, keep_ms);
  // The clients whose sessions go, for their series (with the client label).
  std::vector<std::string> gone;
  // One walk over the sessions: those ended or silent for longer than
  // keep_ms go; the others are noted by when they were last heard of, in
  // case more than max_sessions are left (a writer making a session per
  // record makes this run often).
  using entry = std::pair<std::pair<bool, int64_t>,
                          std::map<std::pair<std::string, std::string>, session_info>::iterator>;
  std::vector<entry> by_last;
  by_last.reserve(sessions.size());
  for (auto it = sessions.begin(); it != sessions.end();) {
    const session_info &s = it->second;
    const bool live = state_of(s, now_ms) == session_state::live;
    if (s.last_ts < before && !live) {
      if (labels.client && (gone.empty() || gone.back() != s.client_id))
        gone.push_back(s.client_id);
      release(s);
      it = sessions.erase(it);
      forgotten_sessions++;
      continue;
    }
    by_last.push_back({{live, s.last_ts}, it});
    ++it;
  }
  if (sessions.size() > max_sessions) {
    // The least recently heard of go, those that ended or went silent
    // first: found by partition, not sorted. A live one forgotten and
    // heard of again is seen from the middle, so gaps count from there on.
    const size_t excess = sessions.size() - max_sessions;
    std::nth_element(by_last.begin(), by_last.begin() + static_cast<std::ptrdiff_t>(excess),
                     by_last.end(), [](const entry &a, const entry &b) { return a.first < b.first; });
    for (size_t i = 0; i < excess; i++) {
      if (by_last[i].first.first)
        sessions_from_start = false;
      if (labels.client)
        gone.push_back(by_last[i].second->second.client_id);
      release(by_last[i].second->second);
      sessions.erase(by_last[i].second);
    }
    forgotten_sessions += static_cast<int64_t>(excess);
  }
  // Without the client label the series of many clients together stay.
  // With it, a client none of whose sessions is left loses its series:
  // sessions and series are both ordered by client id first, so each is a
  // lookup, not a walk over everything (a writer making a session per
  // record makes this run often).
  std::sort(gone.begin(), gone.end());
  gone.erase(std::unique(gone.begin(), gone.end()), gone.end());
  bool erased = false;
  for (const std::string &id : gone) {
    auto left = sessions.lower_bound({id, std::string()});
    if (left != sessions.end() && left->first.first == id)
      continue;
    for (uint32_t type : {0u, 1u}) {
      auto it = clients.lower_bound(client_key{type, id, "", "", INT32_MIN, false});
      // (The overflow series have types of their own: they stay.)
      while (it != clients.end() && std::get<0>(it->first) == type && std::get<1>(it->first) == id) {
        it = clients.erase(it);
        erased = true;
      }
    }
  }
  if (erased)
    generation = fresh_generation();
}

session_state client_summary::state() const {
  if (current[static_cast<int>(session_state::silent)] > 0)
    return session_state::silent;
  return current[static_cast<int>(session_state::live)] > 0 ? session_state::live : session_state::ended;
}

std::map<std::string, client_summary> model::clients_by_id(int64_t now_ms) const {
  std::map<std::string, client_summary> out;
  // Sessions are ordered by client id first: each id's are in a row, walked
  // twice, once for its latest start and once to judge each against it.
  for (auto from = sessions.begin(); from != sessions.end();) {
    const std::string &id = from->first.first;
    client_summary &c = out[id];
    auto to = from;
    for (; to != sessions.end() && to->first.first == id; ++to)
      c.latest_start = std::max(c.latest_start, to->second.first_ts);
    for (; from != to; ++from) {
      const session_info &s = from->second;
      const session_state st = state_of(s, now_ms);
      c.last_ts = std::max(c.last_ts, s.last_ts);
      if (st == session_state::silent)
        c.silent++;
      if (c.replaced(s, st))
        continue;  // by a restart
      c.current[static_cast<int>(st)]++;
      if (st == session_state::silent)
        c.silent_current.push_back(&s);
    }
  }
  return out;
}

std::map<std::string, std::pair<session_state, int64_t>> model::client_states(int64_t now_ms) const {
  std::map<std::string, std::pair<session_state, int64_t>> out;
  for (const auto &[id, c] : clients_by_id(now_ms))
    out.emplace(id, std::make_pair(c.state(), c.last_ts));
  return out;
}

std::vector<const session_info *> model::sessions_by_time() const {
  std::vector<const session_info *> out;
  for (const auto &[key, s] : sessions)
    out.push_back(&s);
  // By first record, sessions first read earlier ahead on a tie.
  std::sort(out.begin(), out.end(), [](const session_info *a, const session_info *b) {
    return a->first_ts != b->first_ts ? a->first_ts < b->first_ts : a->order < b->order;
  });
  return out;
}

}  // namespace reader
