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
