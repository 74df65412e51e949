#include "tools/reader/check.h"

#include <climits>
#include <set>

namespace reader {

std::vector<std::string> check_problems(const model &md, bool audit, int64_t now_ms) {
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
    for (const finding &f : audit_findings(md))
      out.push_back(finding_text(f));
  return out;
}

std::vector<std::string> check_problems(const model &md, bool audit,
                                        const std::vector<std::string> &expect_clients,
                                        const std::vector<std::string> &expect_groups,
                                        int64_t now_ms) {
  std::vector<std::string> out = check_problems(md, audit, now_ms);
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
