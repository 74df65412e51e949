// Output forms of the reader: JSON lines, text tables and the Prometheus
// text exposition format.
#pragma once

#include "tools/reader/monrec.h"

#include <climits>
#include <cstdint>
#include <map>
#include <string>

namespace reader {

// One record as a JSON object: every schema field by name, then where it
// was read ("mon_topic", "mon_partition", "mon_offset").
std::string tail_json(const monitoring::MonitoringMessage &m, const source &where);

// The audit: per (topic, partition, window) and per (topic, partition) over
// the observed time, produced against consumed per group.
std::string audit_text(const model &md);
std::string audit_json(const model &md);
// One line: whether every group consumed what was produced.
std::string audit_summary(const model &md, bool *balanced);

std::string sessions_text(const model &md);
std::string sessions_json(const model &md);

// The reader's own health, exported beside the records' figures.
struct reader_health {
  std::string version, monitoring_topic;
  std::map<int32_t, int64_t> lag;  // records behind, per monitoring topic partition
  int64_t last_read_ms = 0;        // wall clock of the last record read; 0: none yet
};

struct metrics_options {
  int64_t now_ms = INT64_MIN;  // the clock, unless given (tests)
  // Histogram bounds per power of two: 1, 2, 4 or 8 (the records' own).
  int per_power = 4;
  const reader_health *health = nullptr;
};
std::string metrics_text(const model &md, const metrics_options &opt = {});

}  // namespace reader
