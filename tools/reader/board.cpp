#include "tools/reader/board.h"

#include "tools/reader/writers.h"

#include <algorithm>
#include <cmath>

namespace reader {

namespace {

const std::string PRODUCERS = "\x01";  // the series key of a topic's producers


}  // namespace

void dashboard::add(const monitoring::MonitoringMessage &m, int64_t now_ms) {
  // By the pass that reported it; passes beyond what is drawn (or from a
  // clock ahead of ours) are left out.
  const int64_t step = m.timestamp() / step_ms;
  if (step < now_ms / step_ms - steps || step > now_ms / step_ms + 1)
    return;
  const bool producer = m.client_type() == 1;
  auto key = std::make_pair(m.topic(), producer ? PRODUCERS : m.group_id());
  if (!series_.count(key)) {
    if (series_.size() >= max_series) {
      dropped_records_++;
      return;
    }
    series_.insert(key);
  }
  // Steps are merged to the longest publish interval seen (up to a tenth
  // of what is drawn), so a 15 s interval does not draw two empty steps
  // of three.
  interval_ms_ = std::min(std::max(interval_ms_, m.publish_interval_ms()), steps * step_ms / 10);
  if (m.count() <= 0)
    return;  // adds nothing to draw (a group with empty records only has its lag)
  dashboard_point &p = topics_[m.topic()][step];
  if (producer)
    p.produced.add(m);
  else
    p.consumed[m.group_id()].add(m);
}

void dashboard::trim(int64_t now_ms) {
  const int64_t first = now_ms / step_ms - steps;
  if (first == trimmed_to_)
    return;
  trimmed_to_ = first;
  series_.clear();
  for (auto it = topics_.begin(); it != topics_.end();) {
    auto &pts = it->second;
    pts.erase(pts.begin(), pts.lower_bound(first));
    for (const auto &[s, p] : pts) {
      if (p.produced.messages || p.produced.lat.any())
        series_.insert({it->first, PRODUCERS});
      for (const auto &[g, f] : p.consumed)
        series_.insert({it->first, g});
      for (const auto &[g, l] : p.lag_s)
        series_.insert({it->first, g});
    }
    it = pts.empty() ? topics_.erase(it) : std::next(it);
  }
}

void dashboard::sample_lag(const reconciler &rc, int64_t now_ms) {
  for (const recon_row &r : rc.rows(now_ms)) {
    auto key = std::make_pair(r.topic, r.group);
    if (!series_.count(key)) {
      if (series_.size() >= max_series)
        continue;
      series_.insert(key);
    }
    topics_[r.topic][now_ms / step_ms].lag_s[r.group] = static_cast<double>(r.all.lag_ms) / 1000;
  }
}

namespace {

// One topic's steps merged by merge_by, oldest first, with the groups that
// have any figure in them.
struct merged_topic {
  std::map<int64_t, dashboard_point> steps;
  std::set<std::string> groups;
};

merged_topic merge_steps(const std::map<int64_t, dashboard_point> &pts, int64_t merge_by) {
  merged_topic out;
  for (const auto &[s, p] : pts) {
    dashboard_point &m = out.steps[s / merge_by];
    m.produced.merge(p.produced);
    for (const auto &[g, f] : p.consumed)
      m.consumed[g].merge(f);
    for (const auto &[g, v] : p.lag_s)
      m.lag_s[g] = v;  // the later step's sample
  }
  for (const auto &[s, p] : out.steps) {
    for (const auto &[g, f] : p.consumed)
      out.groups.insert(g);
    for (const auto &[g, v] : p.lag_s)
      out.groups.insert(g);
  }
  return out;
}

void percentile_or_null(json_writer &w, const latency &l, double q) {
  if (l.has_percentiles())
    w.value(histogram_quantile_ms(l.hist, q, l.min, l.max));
  else
    w.value(nullptr);
}

// One series of a graph: a value per step from first to last.
template <typename F>
void steps_array(json_writer &w, std::string_view key, const merged_topic &t, int64_t first,
                 int64_t last, F value) {
  static const dashboard_point empty;
  w.key(key).array();
  for (int64_t s = first; s <= last; s++) {
    auto it = t.steps.find(s);
    value(it == t.steps.end() ? empty : it->second);
  }
  w.end();
}

void topic_graph(json_writer &w, const std::string &topic, const merged_topic &t, int64_t first,
                 int64_t last) {
  w.object().field("topic", topic);
  steps_array(w, "produced", t, first, last, [&](const dashboard_point &p) { w.value(p.produced.messages); });
  steps_array(w, "send_p50_ms", t, first, last,
              [&](const dashboard_point &p) { percentile_or_null(w, p.produced.lat, 0.5); });
  steps_array(w, "send_p99_ms", t, first, last,
              [&](const dashboard_point &p) { percentile_or_null(w, p.produced.lat, 0.99); });
  w.key("groups").array();
  static const flow none;
  for (const std::string &g : t.groups) {
    auto flow_of = [&](const dashboard_point &p) -> const flow & {
      auto f = p.consumed.find(g);
      return f == p.consumed.end() ? none : f->second;
    };
    w.object().field("group", g);
    steps_array(w, "consumed", t, first, last, [&](const dashboard_point &p) { w.value(flow_of(p).messages); });
    steps_array(w, "lag_seconds", t, first, last, [&](const dashboard_point &p) {
      auto l = p.lag_s.find(g);
      if (l == p.lag_s.end())
        w.value(nullptr);
      else
        w.value(l->second);
    });
    steps_array(w, "e2e_p50_ms", t, first, last,
                [&](const dashboard_point &p) { percentile_or_null(w, flow_of(p).lat, 0.5); });
    steps_array(w, "e2e_p99_ms", t, first, last,
                [&](const dashboard_point &p) { percentile_or_null(w, flow_of(p).lat, 0.99); });
    w.end();
  }
  w.end().end();
}

// Per client id, its sessions newest first, with its state over its
// current sessions and whether instances share the id; the clients by their
// newest session, at most MAX_CLIENTS of them.
void clients_json(json_writer &w, const model &md, int64_t now_ms) {
  const std::map<std::string, client_summary> summaries = md.clients_by_id(now_ms);
  std::map<std::string, std::vector<const session_info *>> clients;
  for (const auto &[key, s] : md.sessions)
    clients[s.client_id].push_back(&s);
  std::vector<std::pair<int64_t, const std::string *>> order;
  for (auto &[id, sessions] : clients) {
    std::sort(sessions.begin(), sessions.end(),
              [](const session_info *a, const session_info *b) { return a->last_ts > b->last_ts; });
    order.emplace_back(sessions.front()->last_ts, &id);
  }
  std::sort(order.begin(), order.end(), [](const auto &a, const auto &b) {
    return a.first != b.first ? a.first > b.first : *a.second < *b.second;
  });
  constexpr size_t MAX_CLIENTS = 2000, MAX_SESSIONS = 20;
  w.key("clients").array();
  for (size_t i = 0; i < order.size() && i < MAX_CLIENTS; i++) {
    const std::vector<const session_info *> &sessions = clients[*order[i].second];
    const session_info &newest = *sessions.front();
    const client_summary &c = summaries.at(newest.client_id);
    w.object()
        .field("client_id", newest.client_id)
        .field("type", newest.client_type == 1 ? "producer" : "consumer")
        .field("group", newest.group_id)
        .field("state", state_name(c.state()))
        .field("live_sessions", c.current[static_cast<int>(session_state::live)])
        .field("silent_sessions", c.current[static_cast<int>(session_state::silent)])
        .field("shared", c.shared())
        .field("last_timestamp", newest.last_ts)
        .field("session_count", sessions.size());
    w.key("sessions").array();
    for (size_t k = 0; k < sessions.size() && k < MAX_SESSIONS; k++) {
      const session_info &s = *sessions[k];
      const session_state st = state_of(s, now_ms);
      w.object()
          .field("session_id", s.session_id)
          .field("first_timestamp", s.first_ts)
          .field("last_timestamp", s.last_ts)
          .field("records", s.records)
          .field("gaps", s.gaps())
          .field("state", state_name(st))
          .field("replaced", c.replaced(s, st))
          .end();
    }
    w.end().end();
  }
  w.end();
  w.field("clients_not_shown", order.size() > MAX_CLIENTS ? order.size() - MAX_CLIENTS : 0);
}

}  // namespace

void dashboard::graphs_json(json_writer &w, int64_t now_ms) const {
  // Steps merged to the publish interval, oldest first, from the oldest
  // step with figures (two minutes at least) to now.
  const int64_t merge_by = std::max<int64_t>(1, (interval_ms_ + step_ms - 1) / step_ms);
  const int64_t wide = step_ms * merge_by;
  const int64_t last = now_ms / wide;
  int64_t oldest = last - 120000 / wide + 1;
  for (const auto &[topic, pts] : topics_)
    if (!pts.empty())
      oldest = std::min(oldest, pts.begin()->first / merge_by);
  const int64_t first = std::max((now_ms - steps * step_ms) / wide + 1, oldest);
  w.field("graph_step_ms", wide).field("graph_end_ms", (last + 1) * wide);
  w.key("graphs").array();
  for (const auto &[topic, pts] : topics_)
    topic_graph(w, topic, merge_steps(pts, merge_by), first, last);
  w.end();
}

std::string dashboard::state_json(const dashboard_inputs &in, int64_t now_ms) {
  const model &md = *in.md;
  trim(now_ms);
  if (in.recon)
    sample_lag(*in.recon, now_ms);
  int64_t behind = 0;
  if (in.status)
    for (const auto &[p, n] : in.status->lag)
      behind = sat_add(behind, n);
  std::string out;
  json_writer w(&out);
  w.object()
      .field("version", in.version)
      .field("monitoring_topic", in.monitoring_topic)
      .field("now_ms", now_ms)
      .field("caught_up", in.status ? in.status->caught_up : true)
      .field("records_behind", behind)
      .field("read_any", in.health && in.health->last_read_ms != 0);
  // The catch-up's progress against the ends known when it began: unlike
  // records_behind (the fetches' view of ends that keep moving), it only
  // grows. Before the ends are known it is at 0; seconds_left is null
  // until the pace is known.
  if (in.status) {
    const auto &c = in.status->catch_up;
    const bool known = c.to_read > 0 || in.status->caught_up;
    const int64_t left = known ? c.seconds_left(mono_ms()) : -1;
    w.key("progress").object().field("to_read", c.to_read).field("read", std::min(c.read, c.to_read));
    w.field("percent", known ? std::floor(c.percent() * 10) / 10 : 0.0);
    if (left >= 0)
      w.field("seconds_left", left);
    else
      w.field("seconds_left", nullptr);
    w.end();
  }
  w.key("filter").object();
  if (in.filter)
    w.field("client", in.filter->client).field("group", in.filter->group).field("topic", in.filter->topic);
  w.end();
  w.field("records", md.records).field("empty_records", md.empty_records);
  w.key("bad_records").object();
  for (const auto &[kind, n] : md.bad_counts)
    w.field(kind, n);
  w.end();
  // The rows as the audit's JSON gives them, to the digit.
  if (in.recon) {
    w.field("reconciled_since_ms", in.recon->since_ms(now_ms));
    w.key("reconciled").raw(reconciled_json(*in.recon, now_ms));
  } else {
    w.field("reconciled_since_ms", nullptr).field("reconciled", nullptr);
  }
  clients_json(w, md, now_ms);
  graphs_json(w, now_ms);
  w.field("graph_records_not_drawn", dropped_records_);
  w.end();
  return out;
}

}  // namespace reader
