// What --check judges: whether the records of the selection show a run
// without gaps, missing session ends, duplicates or, for the audit, groups
// out of balance, and whether the clients and groups expected are there.
#pragma once

#include "tools/reader/model.h"

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

namespace reader {

// What an audit finds per topic-partition and group, over the totals: a
// group that consumed fewer messages than were produced (short) or more
// (surplus), and topic-partitions produced to that no consumer group read.
// A consumer without a group counts under the group "". More consumed
// than produced where a producer session has no end marker (killed, or its
// final pass lost) is "unreported": that session's last pass never came,
// so its missing figures are not a consumer surplus.
struct finding {
  enum kind_t { short_by, surplus, no_group, unreported } kind;
  tp_key tp;
  std::string group;
  int64_t messages = 0;
};
std::vector<finding> audit_findings(const model &md);

// A finding in words, written here only and the same in --check and in the
// audit's summary ("orders [1], group g1: 9 message(s) short"), and its
// kind in the audit's JSON ("short", "surplus", "no_group", "unreported").
std::string finding_text(const finding &f);
const char *finding_kind(const finding &f);


// What --check reports: no records at all, sequence gaps, sessions without
// their end, duplicate records and, for the audit, its findings; with a
// group filter, producer sessions only of the topics the group consumed.
// Empty when all is well.
std::vector<std::string> check_problems(const model &md, bool audit, int64_t now_ms = INT64_MIN);
// The same, and one line for each expected client id or consumer group of
// which no record was read.
std::vector<std::string> check_problems(const model &md, bool audit,
                                        const std::vector<std::string> &expect_clients,
                                        const std::vector<std::string> &expect_groups,
                                        int64_t now_ms = INT64_MIN);

}  // namespace reader
