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

reconciler::part::group_pos &reconciler::part::group(uint32_t number) {
  for (group_pos &g : groups)
    if (g.group == number)
      return g;
  return groups.emplace_back(group_pos{number});
}

const reconciler::part::group_pos *reconciler::part::group_of(uint32_t number) const {
  for (const group_pos &g : groups)
    if (g.group == number)
      return &g;
  return nullptr;
}

uint32_t reconciler::group_number(const std::string &name) {
  auto [it, fresh] = group_numbers_.try_emplace(name, static_cast<uint32_t>(group_names_.size()));
  if (fresh)
    group_names_.push_back(name);
  return it->second;
}

reconciler::part *reconciler::find_entry(const monitoring::MonitoringMessage &m, cached_ptr *hint) {
  const tp_key tp{m.topic(), m.partition()};
  part *pp;
  auto it = cells_index_.find(tp);
  if (it != cells_index_.end()) {
    pp = it->second;
  } else {
    // What one writer can make the reader hold is bounded: records of
    // further topic-partitions are counted, not reconciled.
    if (cells_.size() >= max_entries && !cells_.count(tp)) {
      overflow_++;
      return nullptr;
    }
    // Made now, or found again after forget() cleared the index.
    pp = &cells_[tp];
    cells_index_.emplace(tp, pp);
  }
  if (hint)
    hint->set(this, generation_, pp);
  return pp;
}

bool reconciler::find_group(const monitoring::MonitoringMessage &m) {
  auto &groups = groups_[m.topic()];
  auto g = groups.find(m.group_id());
  if (g == groups.end()) {
    if (group_entries_ >= max_entries) {
      overflow_++;
      if (groups.empty())
        groups_.erase(m.topic());
      return false;
    }
    g = groups.emplace(m.group_id(), INT64_MIN).first;
    group_entries_++;
  }
  last_group_ = &g->second;
  last_topic_ = m.topic();
  last_group_name_ = m.group_id();
  last_group_number_ = group_number(m.group_id());
  return true;
}

void reconciler::add_new(const monitoring::MonitoringMessage &m, int64_t now_ms, cached_ptr *hint) {
  const int64_t since = since_ms(now_ms);
  // Published before the look-back: it describes windows before it too.
  if (m.timestamp() < since)
    return;
  const bool producer = m.client_type() == 1;
  hinted *h = hint ? static_cast<hinted *>(hint->get(this, generation_)) : nullptr;
  sender *pr = h && h->producer_session ? static_cast<sender *>(h) : nullptr;
  part *pp = pr ? pr->owner : static_cast<part *>(h);
  if (!pp && !(pp = find_entry(m, hint)))
    return;
  if (!producer) {
    // A pass's records come in a row, most of one topic and group.
    if ((!last_group_ || last_topic_ != m.topic() || last_group_name_ != m.group_id()) && !find_group(m))
      return;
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
  const bool counted = m.record_kind() != 2 && m.count() != 0;
  int64_t key = m.window();
  if (producer && counted && key < BROKER_STAMP_LIMIT_MS) {
    p.broker_stamped = true;
    key = m.timestamp();
  }
  if (producer) {
    p.transactional = p.transactional || m.transactional();
    if (!pr) {
      // Found once per session and partition; the hint finds it after.
      pr = &p.producers[m.session_id()];
      pr->owner = &p;
      if (hint)
        hint->set(this, generation_, pr);
    }
    pr->last_ts = std::max(pr->last_ts, m.timestamp());
    pr->interval_ms = m.publish_interval_ms();
    pr->ended = pr->ended || m.session_end();
    if (counted)
      pr->last_window = std::max(pr->last_window, key);
  } else {
    // Where the group began and is: kept past the look-back, as what came
    // before it is judged by them all the same. An empty record comes only
    // for a partition its client consumed from before: the group was there
    // before anything the records show.
    part::group_pos &g = p.group(last_group_number_);
    g.start = std::min(g.start, counted ? key : INT64_MIN);
    g.read_committed = m.read_committed();
    if (counted && m.has_offset_first() && m.has_offset_last()) {
      g.first = std::min(g.first, m.offset_first());
      g.next = std::max(g.next, sat_add(m.offset_last(), 1));
    }
  }
  if (!counted)
    return;
  if (key < since)
    return;  // a window the look-back saw only part of
  cell &c = p.cells[key];
  if (producer) {
    c.produced = sat_add(c.produced, m.count());
    if (m.has_offset_first() && m.has_offset_last()) {
      part::offset_range &o = p.offsets[key];
      o.first = std::min(o.first, m.offset_first());
      o.last = std::max(o.last, m.offset_last());
    }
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
    if (const hinted *h = static_cast<const hinted *>(next->get(this, generation_))) {
      const part *p = h->producer_session ? static_cast<const sender *>(h)->owner : static_cast<const part *>(h);
      if (!p->cells.empty())
        p->cells.prefetch_newest();
    }
}

void reconciler::forget(int64_t now_ms) {
  const int64_t since = since_ms(now_ms);
  last_group_ = nullptr;
  bool erased = false;
  for (auto it = cells_.begin(); it != cells_.end();) {
    part &p = it->second;
    p.cells.erase_before(since);
    p.offsets.erase_before(since);
    // Producer sessions of the past, once they are many: hints to them
    // are then dropped, so not at every call.
    if (p.producers.size() > 2 * p.producers_kept + 16) {
      erased = std::erase_if(p.producers, [&](const auto &e) { return e.second.last_ts < since; }) > 0 ||
               erased;
      p.producers_kept = p.producers.size();
    }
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
  for (auto &[tp, p] : cells_)
    for (part::group_pos &g : p.groups)
      g.group = number(group_names_[g.group]);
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

namespace {
// The first state of the row's that applies, in the order of what matters
// most to an operator.
const char *state_of(const recon_figures &f, bool lagging) {
  if (f.skipped > 0)
    return "skipped";
  if (f.surplus > 0)
    return "surplus";
  if (f.behind > 0 && lagging)
    return "behind";
  if (f.unreported > 0)
    return "unreported";
  if (f.aborted > 0)
    return "aborted";
  if (f.before_group > 0)
    return "before_group";
  return "ok";
}

constexpr const char *NO_OFFSETS_PRODUCED =
    "producer records without offsets (tessarine.telvane.offsets off, or an older build): judged by "
    "windows and the grace period";
constexpr const char *NO_OFFSETS_CONSUMED =
    "the group's records without offsets (tessarine.telvane.offsets off, or an older build): judged "
    "by windows and the grace period";
constexpr const char *NO_OFFSETS =
    "records without offsets (tessarine.telvane.offsets off, or an older build): judged by windows "
    "and the grace period";
constexpr const char *BROKER_STAMPED =
    "producer windows are broker-stamped (log-append time): judged by totals and the grace period";
}  // namespace

// Per window of the partition's grid (whole windows of every client); for
// broker stamps, per pass.
struct reconciler::bucket {
  int64_t produced = 0, consumed = 0;
  int64_t off_first = INT64_MAX, off_last = INT64_MIN;
  bool offsets = true;  // every producer record of it had them
};

reconciler::grid reconciler::grid_of(const part &p, uint32_t group) {
  grid out;
  auto off = p.offsets.begin();
  for (const auto &[key, c] : p.cells) {
    const int64_t g = p.broker_stamped || key < 0 ? key : key - key % p.grid_ms;
    if (out.buckets.empty() || out.buckets.back().first != g)
      out.buckets.push_back({g, {}});
    bucket &b = out.buckets.back().second;
    b.produced = sat_add(b.produced, c.produced);
    const int64_t consumed = c.consumed_of(group);
    b.consumed = sat_add(b.consumed, consumed);
    if (consumed > 0)
      out.reached = g;
    if (c.produced > 0) {
      while (off != p.offsets.end() && (*off).first < key)
        ++off;
      if (off != p.offsets.end() && (*off).first == key) {
        b.off_first = std::min(b.off_first, (*off).second.first);
        b.off_last = std::max(b.off_last, (*off).second.last);
      } else {
        b.offsets = false;
        out.produced_offsets = false;
      }
    }
  }
  return out;
}

// Windows of producer sessions without their end marker (killed, or a
// pass still to come), to their last pass and an interval: what was
// consumed there beyond produced was never reported. From the last window
// a session reported once it is silent; while it is live (its empty
// records come every pass) only from the window before its last pass, as
// what came before that was reported, and consumed beyond it is surplus (a
// group that read again). By pass times for broker stamps: any session
// without its end. Made when a window has more consumed than produced.
bool reconciler::unreported_windows::at(int64_t key) {
  if (!made) {
    made = true;
    for (const auto &[session, pr] : p.producers)
      if (!pr.ended && pr.last_window != INT64_MIN) {
        const bool silent =
            sat_sub(now_ms, pr.last_ts) > SILENT_INTERVALS * std::max<int64_t>(pr.interval_ms, 1000);
        int64_t from = p.broker_stamped ? INT64_MIN : pr.last_window - pr.last_window % p.grid_ms;
        if (!p.broker_stamped && !silent)
          from = std::max(from, sat_sub(pr.last_ts - pr.last_ts % p.grid_ms, p.grid_ms));
        cut.emplace_back(from, sat_add(pr.last_ts, std::max<int64_t>(pr.interval_ms, 1000)));
      }
  }
  for (const auto &[from, to] : cut)
    if (key >= from && key <= to)
      return true;
  return false;
}

void reconciler::judge_by_sums(recon_figures *out, const grid &gr, unreported_windows &unreported,
                               int64_t now_ms) const {
  // Produced and consumed sit in different windows: by sums, what was
  // reported before the grace period and is not consumed at all is
  // skipped, the rest not consumed is behind, and what was consumed of
  // messages that old beyond everything produced is surplus (unreported
  // while a producer session of it has no end marker).
  recon_figures &f = *out;
  const int64_t edge = sat_sub(now_ms, grace_ms);
  f.judged = "windows";
  f.reason = BROKER_STAMPED;
  int64_t produced_old = 0, consumed_old = 0;
  for (const auto &[key, b] : gr.buckets) {
    f.produced = sat_add(f.produced, b.produced);
    f.consumed = sat_add(f.consumed, b.consumed);
    if (key < edge) {
      produced_old = sat_add(produced_old, b.produced);
      consumed_old = sat_add(consumed_old, b.consumed);
    }
  }
  f.skipped = std::max<int64_t>(0, sat_sub(produced_old, f.consumed));
  f.behind = std::max<int64_t>(0, sat_sub(sat_sub(f.produced, f.consumed), f.skipped));
  const int64_t beyond = std::max<int64_t>(0, sat_sub(consumed_old, f.produced));
  if (beyond > 0)
    (unreported.at(INT64_MIN) ? f.unreported : f.surplus) = beyond;
  // A partition is consumed in order: the group's position is past the
  // messages of the first passes whose sum it has consumed; the first
  // pass beyond that reported the oldest message it has not.
  int64_t cum = 0;
  for (const auto &[key, b] : gr.buckets) {
    cum = sat_add(cum, b.produced);
    if (cum > f.consumed) {
      f.lag_ms = std::max<int64_t>(0, sat_sub(now_ms, key));
      break;
    }
  }
}

void reconciler::judge_by_windows(recon_figures *out, const part &p, const part::group_pos *gp,
                                  const grid &gr, unreported_windows &unreported, int64_t topic_start,
                                  int64_t now_ms) const {
  recon_figures &f = *out;
  const int64_t edge = sat_sub(now_ms, grace_ms);
  const bool group_offsets = gp && gp->first <= gp->next;
  // Where the group began by time (for records without offsets): its first
  // window, or the topic's for a partition it has no record of.
  int64_t start = gp ? gp->start : topic_start;
  if (start != INT64_MAX && start > 0)
    start -= start % p.grid_ms;
  const bool aborts = p.transactional && gp && gp->read_committed;
  if (!group_offsets || !gr.produced_offsets) {
    f.judged = "windows";
    f.reason = group_offsets ? NO_OFFSETS_PRODUCED : gr.produced_offsets ? NO_OFFSETS_CONSUMED : NO_OFFSETS;
  }
  int64_t oldest = INT64_MIN;
  for (const auto &[key, b] : gr.buckets) {
    f.produced = sat_add(f.produced, b.produced);
    f.consumed = sat_add(f.consumed, b.consumed);
    const int64_t d = sat_sub(b.produced, b.consumed);
    if (d < 0) {
      if (key >= edge)
        continue;  // its producer's pass may be still to come
      int64_t &n = unreported.at(key) ? f.unreported : f.surplus;
      n = sat_sub(n, d);
      continue;
    }
    if (d == 0)
      continue;
    const bool by_offsets = group_offsets && b.offsets;
    int64_t *state;
    if (by_offsets ? b.off_first < gp->first : key < start) {
      state = &f.before_group;  // the group began after it (in it, for offsets)
    } else if (by_offsets ? b.off_last >= gp->next : key >= gr.reached) {
      state = &f.behind;  // not passed: the group is in it or before it
      if (oldest == INT64_MIN)
        oldest = key;
    } else if (key >= edge) {
      state = &f.behind;  // passed, but the group's records of it may be still to come
    } else {
      state = aborts ? &f.aborted : &f.skipped;
    }
    *state = sat_add(*state, d);
  }
  if (oldest != INT64_MIN)
    f.lag_ms = std::max<int64_t>(0, sat_sub(now_ms, oldest));
}

recon_figures reconciler::figures(const part &p, uint32_t group, int64_t topic_start,
                                  int64_t now_ms) const {
  recon_figures f;
  const grid gr = grid_of(p, group);
  unreported_windows unreported{p, now_ms, {}, false};
  if (p.broker_stamped)
    judge_by_sums(&f, gr, unreported, now_ms);
  else
    judge_by_windows(&f, p, p.group_of(group), gr, unreported, topic_start, now_ms);
  return f;
}

std::vector<recon_row> reconciler::rows(int64_t now_ms) const {
  std::vector<recon_row> out;
  for (const auto &[topic, groups] : groups_) {
    const auto parts_begin = cells_.lower_bound({topic, INT32_MIN});
    for (const auto &[group, last] : groups) {
      recon_row r;
      r.topic = topic;
      r.group = group;
      auto number = group_numbers_.find(group);
      const uint32_t gn = number == group_numbers_.end() ? NO_GROUP : number->second;
      // The group's earliest start on the topic, for a partition it has no
      // record of: looked for when one comes.
      int64_t topic_start = INT64_MAX;
      bool topic_start_found = false;
      int64_t interval = 0;
      for (auto it = parts_begin; it != cells_.end() && it->first.first == topic; ++it) {
        // Consumers without a group read the partitions they were assigned,
        // not the topic: only those are theirs.
        if (group.empty() && !it->second.group_of(gn))
          continue;
        if (!topic_start_found && !it->second.group_of(gn)) {
          topic_start_found = true;
          for (auto at = parts_begin; at != cells_.end() && at->first.first == topic; ++at)
            if (const part::group_pos *g = at->second.group_of(gn))
              topic_start = std::min(topic_start, g->start);
        }
        recon_figures f = figures(it->second, gn, topic_start, now_ms);
        const int64_t lag_limit = SILENT_INTERVALS * std::max<int64_t>(it->second.interval_ms, 1000);
        f.state = state_of(f, f.lag_ms > lag_limit);
        interval = std::max(interval, it->second.interval_ms);
        for (int64_t recon_figures::*n :
             {&recon_figures::produced, &recon_figures::consumed, &recon_figures::behind,
              &recon_figures::skipped, &recon_figures::aborted, &recon_figures::before_group,
              &recon_figures::unreported, &recon_figures::surplus})
          r.all.*n = sat_add(r.all.*n, f.*n);
        r.all.lag_ms = std::max(r.all.lag_ms, f.lag_ms);
        if (f.reason[0] != '\0' && r.all.reason[0] == '\0') {
          r.all.judged = f.judged;
          r.all.reason = f.reason;
        }
        r.partitions[it->first.second] = f;
      }
      // Behind is a state once the lag is past a few publish intervals: a
      // consumer's pass comes after its producer's.
      r.all.state = state_of(r.all, r.all.lag_ms > SILENT_INTERVALS * std::max<int64_t>(interval, 1000));
      out.push_back(std::move(r));
    }
  }
  return out;
}

std::map<tp_key, int64_t> reconciler::produced_by_partition() const {
  std::map<tp_key, int64_t> out;
  for (const auto &[tp, p] : cells_) {
    int64_t &n = out[tp];
    for (const cell &c : p.cells.figures())
      n = sat_add(n, c.produced);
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
