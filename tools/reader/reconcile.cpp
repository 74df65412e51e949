#include "tools/reader/reconcile.h"

#include <algorithm>
#include <numeric>
#include <vector>

namespace reader {

void reconciler::add(const monitoring::MonitoringMessage &m, int64_t now_ms) {
  if (m.timestamp() < since_ms(now_ms))
    return;
  seen &sn = seen_[{m.session_id(), m.topic(), m.partition()}];
  if (!sn.seqs.insert(m.sequence()))
    return;
  sn.last_ts = std::max(sn.last_ts, m.timestamp());
  add_new(m, now_ms);
}

int64_t &reconciler::cell::consumed(uint32_t group) {
  if (group0 == group)
    return consumed0;
  if (group0 == NO_GROUP) {
    group0 = group;
    return consumed0;
  }
  for (auto &[g, n] : more)
    if (g == group)
      return n;
  return more.emplace_back(group, 0).second;
}

int64_t reconciler::cell::consumed_of(uint32_t group) const {
  if (group0 == group)
    return consumed0;
  for (const auto &[g, n] : more)
    if (g == group)
      return n;
  return 0;
}

uint32_t reconciler::group_number(const std::string &name) {
  auto [it, fresh] = group_numbers_.try_emplace(name, static_cast<uint32_t>(group_names_.size()));
  if (fresh)
    group_names_.push_back(name);
  return it->second;
}

void reconciler::add_new(const monitoring::MonitoringMessage &m, int64_t now_ms, cached_ptr *hint) {
  const int64_t since = since_ms(now_ms);
  // Published before the look-back: it describes windows before it too.
  if (m.timestamp() < since)
    return;
  const bool producer = m.client_type() == 1;
  part *pp = hint ? static_cast<part *>(hint->get(this, generation_)) : nullptr;
  if (!pp) {
    const tp_key tp{m.topic(), m.partition()};
    auto it = cells_index_.find(tp);
    if (it != cells_index_.end()) {
      pp = it->second;
    } else {
      // What one writer can make the reader hold is bounded: records of
      // further topic-partitions are counted, not reconciled.
      if (cells_.size() >= max_entries && !cells_.count(tp)) {
        overflow_++;
        return;
      }
      // Made now, or found again after forget() cleared the index.
      pp = &cells_[tp];
      cells_index_.emplace(tp, pp);
    }
    if (hint)
      hint->set(this, generation_, pp);
  }
  if (!producer) {
    // A pass's records come in a row, most of one topic and group.
    if (!last_group_ || last_topic_ != m.topic() || last_group_name_ != m.group_id()) {
      auto &groups = groups_[m.topic()];
      auto g = groups.find(m.group_id());
      if (g == groups.end()) {
        if (group_entries_ >= max_entries) {
          overflow_++;
          if (groups.empty())
            groups_.erase(m.topic());
          return;
        }
        g = groups.emplace(m.group_id(), INT64_MIN).first;
        group_entries_++;
      }
      last_group_ = &g->second;
      last_topic_ = m.topic();
      last_group_name_ = m.group_id();
      last_group_number_ = group_number(m.group_id());
    }
    *last_group_ = std::max(*last_group_, m.timestamp());
  }
  part &p = *pp;
  p.interval_ms = std::max(p.interval_ms, m.publish_interval_ms());
  if (m.publish_interval_ms() > 0 && p.grid_ms % m.publish_interval_ms() != 0) {
    // Held to the look-back: intervals without a small common multiple
    // are compared over the whole of it.
    const int64_t l = std::lcm(p.grid_ms, m.publish_interval_ms());
    p.grid_ms = l > 0 && l <= look_back_ms ? l : std::max<int64_t>(look_back_ms, 1);
  }
  p.last_ts = std::max(p.last_ts, m.timestamp());
  if (m.record_kind() == 2 || m.count() == 0)
    return;
  int64_t key = m.window();
  if (producer && key < BROKER_STAMP_LIMIT_MS) {
    p.broker_stamped = true;
    key = m.timestamp();
  }
  if (key < since)
    return;  // a window the look-back saw only part of
  cell &c = p.cells[key];
  if (producer) {
    c.produced = sat_add(c.produced, m.count());
  } else {
    int64_t &n = c.consumed(last_group_number_);
    n = sat_add(n, m.count());
  }
}

void reconciler::prefetch_ahead(const cached_ptr *next, const cached_ptr *after) const {
  if (after)
    if (const void *p = after->get(this, generation_))
      __builtin_prefetch(p);
  if (next)
    if (const part *p = static_cast<const part *>(next->get(this, generation_)); p && !p->cells.empty())
      p->cells.prefetch_newest();
}

void reconciler::forget(int64_t now_ms) {
  const int64_t since = since_ms(now_ms);
  last_group_ = nullptr;
  bool erased = false;
  for (auto it = cells_.begin(); it != cells_.end();) {
    part &p = it->second;
    p.cells.erase_before(since);
    erased = erased || (p.cells.empty() && p.last_ts < since);
    it = p.cells.empty() && p.last_ts < since ? cells_.erase(it) : std::next(it);
  }
  if (erased) {
    cells_index_.clear();
    generation_ = fresh_generation();
  }
  for (auto it = groups_.begin(); it != groups_.end();) {
    group_entries_ -= std::erase_if(it->second, [&](const auto &g) { return g.second < since; });
    it = it->second.empty() ? groups_.erase(it) : std::next(it);
  }
  std::erase_if(seen_, [&](const auto &e) { return e.second.last_ts < since; });
  if (group_names_.size() > 2 * group_entries_ + 64)
    renumber_groups();
}

void reconciler::renumber_groups() {
  // Only the groups still heard of, or still in a window, keep a number.
  std::unordered_map<std::string, uint32_t> numbers;
  std::vector<std::string> names;
  auto number = [&](const std::string &name) {
    auto [it, fresh] = numbers.try_emplace(name, static_cast<uint32_t>(names.size()));
    if (fresh)
      names.push_back(name);
    return it->second;
  };
  for (const auto &[topic, groups] : groups_)
    for (const auto &[group, last] : groups)
      number(group);
  for (auto &[tp, p] : cells_)
    for (cell &c : p.cells.figures()) {
      if (c.group0 != NO_GROUP)
        c.group0 = number(group_names_[c.group0]);
      for (auto &e : c.more)
        e.first = number(group_names_[e.first]);
    }
  group_names_ = std::move(names);
  group_numbers_ = std::move(numbers);
  last_group_ = nullptr;
}

void reconciler::clear() {
  generation_ = fresh_generation();
  cells_.clear();
  cells_index_.clear();
  last_group_ = nullptr;
  groups_.clear();
  group_entries_ = 0;
  group_names_.clear();
  group_numbers_.clear();
  seen_.clear();
}

recon_figures reconciler::figures(const part &p, uint32_t group, int64_t now_ms) const {
  recon_figures f;
  const int64_t edge = sat_sub(now_ms, grace_ms);
  // Per window of the partition's grid (whole windows of every client);
  // for broker stamps, per pass.
  struct bucket {
    int64_t produced = 0, consumed = 0;
  };
  std::vector<std::pair<int64_t, bucket>> buckets;
  for (const auto &[key, c] : p.cells) {
    const int64_t g = p.broker_stamped || key < 0 ? key : key - key % p.grid_ms;
    if (buckets.empty() || buckets.back().first != g)
      buckets.push_back({g, {}});
    buckets.back().second.produced = sat_add(buckets.back().second.produced, c.produced);
    buckets.back().second.consumed = sat_add(buckets.back().second.consumed, c.consumed_of(group));
  }
  int64_t produced_old = 0, consumed_old = 0;
  for (const auto &[key, b] : buckets) {
    f.produced = sat_add(f.produced, b.produced);
    f.consumed = sat_add(f.consumed, b.consumed);
    if (key >= edge)
      continue;
    produced_old = sat_add(produced_old, b.produced);
    consumed_old = sat_add(consumed_old, b.consumed);
    if (!p.broker_stamped) {
      const int64_t d = sat_sub(b.produced, b.consumed);
      if (d > 0)
        f.missing = sat_add(f.missing, d);
      else
        f.surplus = sat_sub(f.surplus, d);
    }
  }
  if (p.broker_stamped) {
    // Produced and consumed sit in different windows: by sums, what was
    // reported before the grace period and is not consumed at all, and what
    // was consumed of messages that old beyond everything produced.
    f.missing = std::max<int64_t>(0, sat_sub(produced_old, f.consumed));
    f.surplus = std::max<int64_t>(0, sat_sub(consumed_old, f.produced));
  }
  f.not_yet_consumed = std::max<int64_t>(0, sat_sub(f.produced, f.consumed));
  if (p.broker_stamped) {
    // A partition is consumed in order: the group's position is past the
    // messages of the first passes whose sum it has consumed; the first
    // pass beyond that reported the oldest message it has not.
    int64_t cum = 0;
    for (const auto &[key, b] : buckets) {
      cum = sat_add(cum, b.produced);
      if (cum > f.consumed) {
        f.lag_ms = std::max<int64_t>(0, sat_sub(now_ms, key));
        break;
      }
    }
    return f;
  }
  // The oldest of the newest windows not fully consumed: an older window
  // short of messages while a newer one was consumed in full is a loss
  // (missing), not the group's position. A window where nothing was
  // produced (other groups' records only) says nothing of it.
  int64_t oldest = INT64_MIN;
  for (auto it = buckets.rbegin(); it != buckets.rend(); ++it) {
    if (it->second.produced == 0)
      continue;
    if (it->second.consumed >= it->second.produced)
      break;
    oldest = it->first;
  }
  if (oldest != INT64_MIN)
    f.lag_ms = std::max<int64_t>(0, sat_sub(now_ms, oldest));
  return f;
}

std::vector<recon_row> reconciler::rows(int64_t now_ms) const {
  std::vector<recon_row> out;
  for (const auto &[topic, groups] : groups_) {
    for (const auto &[group, last] : groups) {
      recon_row r;
      r.topic = topic;
      r.group = group;
      auto number = group_numbers_.find(group);
      const uint32_t gn = number == group_numbers_.end() ? NO_GROUP : number->second;
      int64_t interval = 0;
      for (auto it = cells_.lower_bound({topic, INT32_MIN}); it != cells_.end() && it->first.first == topic;
           ++it) {
        recon_figures f = figures(it->second, gn, now_ms);
        interval = std::max(interval, it->second.interval_ms);
        r.all.produced = sat_add(r.all.produced, f.produced);
        r.all.consumed = sat_add(r.all.consumed, f.consumed);
        r.all.not_yet_consumed = sat_add(r.all.not_yet_consumed, f.not_yet_consumed);
        r.all.missing = sat_add(r.all.missing, f.missing);
        r.all.surplus = sat_add(r.all.surplus, f.surplus);
        r.all.lag_ms = std::max(r.all.lag_ms, f.lag_ms);
        r.partitions[it->first.second] = f;
      }
      if (r.all.missing > 0)
        r.status = "missing";
      else if (r.all.surplus > 0)
        r.status = "surplus";
      else if (r.all.not_yet_consumed > 0 &&
               r.all.lag_ms > SILENT_INTERVALS * std::max<int64_t>(interval, 1000))
        r.status = "behind";
      out.push_back(std::move(r));
    }
  }
  return out;
}

std::map<std::string, int64_t> reconciler::produced() const {
  std::map<std::string, int64_t> out;
  for (const auto &[tp, p] : cells_) {
    int64_t &n = out[tp.first];
    for (const cell &c : p.cells.figures())
      n = sat_add(n, c.produced);
  }
  return out;
}

}  // namespace reader
