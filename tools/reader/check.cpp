#include "tools/reader/check.h"

#include <climits>
#include <set>

namespace reader {

namespace {
// The reconciler's states, by topic-partition and group.
void reconciled_findings(const reconciler &rc, const std::vector<recon_row> &rows, std::vector<finding> *out) {
  static constexpr std::pair<finding::kind_t, int64_t recon_figures::*> states[] = {
      {finding::skipped, &recon_figures::skipped},       {finding::surplus, &recon_figures::surplus},
      {finding::behind, &recon_figures::behind},         {finding::unreported, &recon_figures::unreported},
      {finding::aborted, &recon_figures::aborted},       {finding::before_group, &recon_figures::before_group}};
  std::set<std::string> read;
  for (const recon_row &r : rows) {
    read.insert(r.topic);
    for (const auto &[partition, f] : r.partitions)
      for (const auto &[kind, n] : states)
        if (f.*n > 0)
          out->push_back({kind, {r.topic, partition}, r.group, f.*n});
  }
  for (const auto &[tp, n] : rc.produced_by_partition())
    if (n > 0 && !read.count(tp.first))
      out->push_back({finding::no_group, tp, "", n});
}
}  // namespace

std::vector<finding> audit_findings(const model &md, const reconciler &rc, const std::vector<recon_row> &rows) {
  std::vector<finding> out;
  // One client's records show one side only: nothing to compare.
  if (!md.scope.client.empty())
    return out;
  reconciled_findings(rc, rows, &out);
  if (!md.scope.group.empty())
    std::erase_if(out, [](const finding &f) { return f.kind == finding::no_group; });
  return out;
}

std::vector<finding> audit_findings(const model &md, const reconciler *rc, int64_t now_ms) {
  std::vector<finding> out;
  if (!md.scope.client.empty())
    return out;
  if (rc)
    return audit_findings(md, *rc, rc->rows(now_ms == INT64_MIN ? reader::now_ms() : now_ms));
  // Producer sessions without their end: what their last pass held was
  // never reported. (A consumer's is not told apart: the group's next
  // member reads again from the committed offsets.)
  std::set<tp_key> open_producer;
  for (const auto &[key, s] : md.sessions)
    if (!s.ended() && s.client_type == 1)
      for (const auto &[tp, ps] : s.partitions)
        open_producer.insert(tp);
  const std::set<std::string> *topics = nullptr;
  static const std::set<std::string> none;
  if (!md.scope.group.empty()) {
    auto it = md.group_topics.find(md.scope.group);
    topics = it == md.group_topics.end() ? &none : &it->second;
  }
  static const flow nothing;
  for (const auto &[tp, x] : md.totals) {
    auto judge = [&](const std::string &group, const flow &fl) {
      int64_t d = sat_sub(x.produced.messages, fl.messages);
      if (d < 0 && open_producer.count(tp))
        out.push_back({finding::unreported, tp, group, sat_sub(0, d)});
      else if (d > 0)
        out.push_back({finding::behind, tp, group, d});
      else if (d < 0)
        out.push_back({finding::surplus, tp, group, sat_sub(0, d)});
    };
    if (topics) {
      // The group's topics only, each of their partitions: one it never
      // read is behind.
      if (!topics->count(tp.first))
        continue;
      auto it = x.consumed.find(md.scope.group);
      judge(md.scope.group, it == x.consumed.end() ? nothing : it->second);
      continue;
    }
    if (x.consumed.empty()) {
      if (x.produced.messages > 0)
        out.push_back({finding::no_group, tp, "", x.produced.messages});
      continue;
    }
    for (const auto &[group, fl] : x.consumed)
      judge(group, fl);
  }
  return out;
}

namespace {
// Where and by whom, and the count, as every wording of a finding has them.
struct finding_words {
  std::string where, group, n;
  explicit finding_words(const finding &f)
      : where(text_safe(f.tp.first) + " [" + std::to_string(f.tp.second) + "]"),
        group(f.group.empty() ? "no consumer group" : "group " + text_safe(f.group)),
        n(std::to_string(f.messages)) {}
};
}  // namespace

std::string finding_text(const finding &f) {
  const finding_words w(f);
  const std::string head = w.where + ", " + w.group + ": " + w.n + " message(s) ";
  switch (f.kind) {
    case finding::no_group:
      return w.where + ": " + w.n + " message(s) produced, read by no consumer group";
    case finding::skipped:
      return head + "skipped: the group moved past them without consuming them (lost to it)";
    case finding::surplus:
      return head + "more than produced";
    case finding::behind:
      return head + "behind: not yet consumed";
    case finding::unreported:
      return head + "consumed that a producer session without its end marker never reported (not a "
                    "surplus)";
    case finding::aborted:
      return head + "of aborted transactions, never to be consumed (not a loss)";
    case finding::before_group:
      return head + "produced before the group first read the partition (not a loss)";
  }
  return w.where;
}

const char *finding_kind(const finding &f) {
  static const char *const kinds[] = {"skipped", "surplus",      "behind",  "unreported",
                                      "aborted", "before_group", "no_group"};
  return kinds[f.kind];
}

std::vector<std::string> check_problems(const model &md, bool audit, int64_t now_ms,
                                        const reconciler *rc) {
  const int64_t now = now_ms == INT64_MIN ? reader::now_ms() : now_ms;
  std::vector<std::string> out;
  if (md.records == 0) {
    std::string sel;
    auto add = [&](const char *what, const std::string &v) {
      if (!v.empty())
        sel += std::string(sel.empty() ? "" : ", ") + what + " " + text_safe(v);
    };
    add("client", md.scope.client);
    add("group", md.scope.group);
    add("topic", md.scope.topic);
    if (md.scope.since_ms != INT64_MIN)
      sel += std::string(sel.empty() ? "" : ", ") + "published since " +
             std::to_string(md.scope.since_ms);
    out.push_back("no records" + (sel.empty() ? std::string() : " of the selection (" + sel + ")") +
                  ": nothing to judge (a wrong monitoring topic, or clients without the plug-in?)");
    return out;
  }
  // Producer records stay beside a selected group, so the selection is not
  // empty without it: a group that never reported is nothing to pass.
  if (!md.scope.group.empty() && !md.group_topics.count(md.scope.group))
    out.push_back("no records of the selection (group " + text_safe(md.scope.group) +
                  "): no consumer of that group reported, nothing to judge");
  const std::set<std::string> *topics = nullptr;
  if (!md.scope.group.empty()) {
    static const std::set<std::string> none;
    auto it = md.group_topics.find(md.scope.group);
    topics = it == md.group_topics.end() ? &none : &it->second;
  }
  auto name = [](const session_info &s) {
    return text_safe(s.client_id) + " session " + text_safe(s.session_id);
  };
  for (const session_info *s : md.sessions_by_time()) {
    if (topics && s->client_type == 1) {
      bool touches = false;
      for (const auto &[tp, ps] : s->partitions)
        touches = touches || topics->count(tp.first) > 0;
      if (!touches)
        continue;
    }
    for (const auto &[tp, ps] : s->partitions)
      if (ps.gaps() > 0)
        out.push_back(name(*s) + ": " + std::to_string(ps.gaps()) + " record(s) missing on " +
                      text_safe(tp.first) + " [" + std::to_string(tp.second) + "]");
    if (!s->ended())
      out.push_back(name(*s) + (state_of(*s, now) == session_state::silent
                                    ? ": no session end (silent: killed, or its final pass lost)"
                                    : ": no session end yet (live)"));
    if (s->duplicates > 0)
      out.push_back(name(*s) + ": " + std::to_string(s->duplicates) + " duplicate record(s)");
  }
  if (audit)
    for (const finding &f : audit_findings(md, rc, now))
      if (f.fails())
        out.push_back(finding_text(f));
  return out;
}

std::vector<std::string> check_problems(const model &md, bool audit,
                                        const std::vector<std::string> &expect_clients,
                                        const std::vector<std::string> &expect_groups,
                                        int64_t now_ms, const reconciler *rc) {
  std::vector<std::string> out = check_problems(md, audit, now_ms, rc);
  for (const std::string &c : expect_clients) {
    bool seen = false;
    for (const auto &[key, s] : md.sessions)
      seen = seen || s.client_id == c;
    if (!seen)
      out.push_back("expected client " + text_safe(c) + ": no record of it");
  }
  for (const std::string &g : expect_groups)
    if (!md.group_topics.count(g))
      out.push_back("expected consumer group " + text_safe(g) + ": no record of it");
  return out;
}

}  // namespace reader
