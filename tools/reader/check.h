// What --check judges: whether the records of the selection show a run
// without gaps, missing session ends, duplicates or, for the audit, groups
// out of balance, and whether the clients and groups expected are there.
#pragma once

#include "tools/reader/model.h"
#include "tools/reader/reconcile.h"

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

namespace reader {

// What an audit finds per topic-partition and group: the reconciler's
// states of the messages not simply consumed (skipped, surplus, behind,
// unreported, aborted, before_group: see reconcile.h), one finding per
// state that has any, and topic-partitions produced to that no consumer
// group read (no_group). A consumer without a group counts under the group
// "". Without a reconciler (a caller that keeps none) the totals are
// compared: fewer consumed than produced is behind (nothing tells where the
// group is), more is unreported while a producer session of the
// topic-partition has no end marker, else surplus.
struct finding {
  enum kind_t { skipped, surplus, behind, unreported, aborted, before_group, no_group } kind;
  tp_key tp;
  std::string group;
  int64_t messages = 0;
  // Whether --check fails on it: a loss, a surplus, what is still not
  // consumed, and a topic nobody read; not what an aborted transaction, a
  // killed producer or a group begun later explains.
  bool fails() const { return kind == skipped || kind == surplus || kind == behind || kind == no_group; }
};
std::vector<finding> audit_findings(const model &md, const reconciler *rc = nullptr,
                                    int64_t now_ms = INT64_MIN);
// The same from the reconciler's rows (its rows(now)), for a caller that
// shows them too.
std::vector<finding> audit_findings(const model &md, const reconciler &rc, const std::vector<recon_row> &rows);

// A finding in words, written here only and the same in --check and in the
// audit's summary ("orders [1], group g1: 9 message(s) skipped ..."), and
// its kind in the audit's JSON (the kind's name above).
std::string finding_text(const finding &f);
const char *finding_kind(const finding &f);


// What --check reports: no records at all, sequence gaps, sessions without
// their end, duplicate records and, for the audit, its findings that fail
// (finding::fails); with a group filter, producer sessions only of the
// topics the group consumed. Empty when all is well.
std::vector<std::string> check_problems(const model &md, bool audit, int64_t now_ms = INT64_MIN,
                                        const reconciler *rc = nullptr);
// The same, and one line for each expected client id or consumer group of
// which no record was read.
std::vector<std::string> check_problems(const model &md, bool audit,
                                        const std::vector<std::string> &expect_clients,
                                        const std::vector<std::string> &expect_groups,
                                        int64_t now_ms = INT64_MIN, const reconciler *rc = nullptr);

}  // namespace reader
