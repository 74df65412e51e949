#include "tools/reader/board.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace reader {

namespace {

using json = nlohmann::ordered_json;
const std::string PRODUCERS = "\x01";  // the series key of a topic's producers

json percentile_or_null(const latency &l, double q) {
  if (!l.has_percentiles())
    return nullptr;
  return histogram_quantile_ms(l.hist, q, l.min, l.max);
}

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
  point &p = topics_[m.topic()][step];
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

std::string dashboard::state_json(const dashboard_inputs &in, int64_t now_ms) {
  const model &md = *in.md;
  trim(now_ms);
  json reconciled = nullptr;
  std::vector<recon_row> rows;
  if (in.recon) {
    rows = in.recon->rows(now_ms);
    for (const recon_row &r : rows) {
      auto key = std::make_pair(r.topic, r.group);
      if (!series_.count(key)) {
        if (series_.size() >= max_series)
          continue;
        series_.insert(key);
      }
      topics_[r.topic][now_ms / step_ms].lag_s[r.group] = static_cast<double>(r.all.lag_ms) / 1000;
    }
  }

  // Graphs: steps merged to the publish interval, oldest first.
  const int64_t merge_by = std::max<int64_t>(1, (interval_ms_ + step_ms - 1) / step_ms);
  const int64_t wide = step_ms * merge_by;
  // From the oldest step with figures (two minutes at least) to now.
  const int64_t last = now_ms / wide;
  int64_t oldest = last - 120000 / wide + 1;
  for (const auto &[topic, pts] : topics_)
    if (!pts.empty())
      oldest = std::min(oldest, pts.begin()->first / merge_by);
  const int64_t first = std::max((now_ms - steps * step_ms) / wide + 1, oldest);
  json graphs = json::array();
  for (const auto &[topic, pts] : topics_) {
    std::map<int64_t, point> merged;
    for (const auto &[s, p] : pts) {
      point &m = merged[s / merge_by];
      m.produced.merge(p.produced);
      for (const auto &[g, f] : p.consumed)
        m.consumed[g].merge(f);
      for (const auto &[g, v] : p.lag_s)
        m.lag_s[g] = v;  // the later step's sample
    }
    std::set<std::string> groups;
    for (const auto &[s, p] : merged) {
      for (const auto &[g, f] : p.consumed)
        groups.insert(g);
      for (const auto &[g, v] : p.lag_s)
        groups.insert(g);
    }
    json produced = json::array(), send_p50 = json::array(), send_p99 = json::array();
    std::map<std::string, json> consumed, lag, e2e_p50, e2e_p99;
    for (int64_t s = first; s <= last; s++) {
      auto it = merged.find(s);
      const point empty;
      const point &p = it == merged.end() ? empty : it->second;
      produced.push_back(p.produced.messages);
      send_p50.push_back(percentile_or_null(p.produced.lat, 0.5));
      send_p99.push_back(percentile_or_null(p.produced.lat, 0.99));
      for (const std::string &g : groups) {
        auto f = p.consumed.find(g);
        const flow none;
        const flow &fl = f == p.consumed.end() ? none : f->second;
        consumed[g].push_back(fl.messages);
        e2e_p50[g].push_back(percentile_or_null(fl.lat, 0.5));
        e2e_p99[g].push_back(percentile_or_null(fl.lat, 0.99));
        auto l = p.lag_s.find(g);
        lag[g].push_back(l == p.lag_s.end() ? json(nullptr) : json(l->second));
      }
    }
    json gj = json::array();
    for (const std::string &g : groups)
      gj.push_back({{"group", g},
                    {"consumed", consumed[g]},
                    {"lag_seconds", lag[g]},
                    {"e2e_p50_ms", e2e_p50[g]},
                    {"e2e_p99_ms", e2e_p99[g]}});
    graphs.push_back({{"topic", topic},
                      {"produced", produced},
                      {"send_p50_ms", send_p50},
                      {"send_p99_ms", send_p99},
                      {"groups", gj}});
  }

  // Clients: per client id, its sessions newest first.
  struct client {
    std::vector<const session_info *> sessions;
  };
  std::map<std::string, client> clients;
  for (const auto &[key, s] : md.sessions)
    clients[s.client_id].sessions.push_back(&s);
  std::vector<std::pair<int64_t, const std::string *>> order;
  for (auto &[id, c] : clients) {
    std::sort(c.sessions.begin(), c.sessions.end(),
              [](const session_info *a, const session_info *b) { return a->last_ts > b->last_ts; });
    order.emplace_back(c.sessions.front()->last_ts, &id);
  }
  std::sort(order.begin(), order.end(), [](const auto &a, const auto &b) {
    return a.first != b.first ? a.first > b.first : *a.second < *b.second;
  });
  constexpr size_t MAX_CLIENTS = 2000, MAX_SESSIONS = 20;
  json cj = json::array();
  for (size_t i = 0; i < order.size() && i < MAX_CLIENTS; i++) {
    const client &c = clients[*order[i].second];
    const session_info &newest = *c.sessions.front();
    json sj = json::array();
    for (size_t k = 0; k < c.sessions.size() && k < MAX_SESSIONS; k++) {
      const session_info &s = *c.sessions[k];
      sj.push_back({{"session_id", s.session_id},
                    {"first_timestamp", s.first_ts},
                    {"last_timestamp", s.last_ts},
                    {"records", s.records},
                    {"gaps", s.gaps()},
                    {"state", state_name(state_of(s, now_ms))}});
    }
    cj.push_back({{"client_id", newest.client_id},
                  {"type", newest.client_type == 1 ? "producer" : "consumer"},
                  {"group", newest.group_id},
                  {"state", state_name(state_of(newest, now_ms))},
                  {"last_timestamp", newest.last_ts},
                  {"session_count", c.sessions.size()},
                  {"sessions", sj}});
  }

  int64_t behind = 0;
  if (in.status)
    for (const auto &[p, n] : in.status->lag)
      behind = sat_add(behind, n);
  json filter = json::object();
  if (in.filter) {
    filter["client"] = in.filter->client;
    filter["group"] = in.filter->group;
    filter["topic"] = in.filter->topic;
  }
  json bad = json::object();
  for (const auto &[kind, n] : md.bad_counts)
    bad[kind] = n;
  json out = {{"version", in.version},
              {"monitoring_topic", in.monitoring_topic},
              {"now_ms", now_ms},
              {"caught_up", in.status ? in.status->caught_up : true},
              {"records_behind", behind},
              {"read_any", in.health && in.health->last_read_ms != 0},
              {"filter", filter},
              {"records", md.records},
              {"empty_records", md.empty_records},
              {"bad_records", bad},
              {"reconciled_since_ms", in.recon ? json(in.recon->since_ms(now_ms)) : json(nullptr)},
              {"reconciled", reconciled},
              {"clients", cj},
              {"clients_not_shown", order.size() > MAX_CLIENTS ? order.size() - MAX_CLIENTS : 0},
              {"graph_step_ms", wide},
              {"graph_end_ms", (last + 1) * wide},
              {"graphs", graphs},
              {"graph_records_not_drawn", dropped_records_}};
  std::string text = out.dump(-1, ' ', false, json::error_handler_t::replace);
  // The rows as the audit's JSON gives them, to the digit.
  if (in.recon) {
    const std::string marker = "\"reconciled\":null";
    text.replace(text.find(marker), marker.size(),
                 "\"reconciled\":" + reconciled_json(*in.recon, now_ms));
  }
  return text;
}

}  // namespace reader
