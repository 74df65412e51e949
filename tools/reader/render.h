// Output forms of the reader: JSON lines, text tables and the Prometheus
// text exposition format.
#pragma once

#include "tools/reader/model.h"
#include "tools/reader/reconcile.h"

#include <climits>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace reader {

// Milliseconds as seconds with three decimals, as "%.3f" writes them.
std::string seconds_text(int64_t ms);

// One record as a JSON object: every schema field by name, then where it
// was read ("mon_topic", "mon_partition", "mon_offset").
std::string tail_json(const monitoring::MonitoringMessage &m, const source &where);
// The same, appended to *out.
void append_tail_json(std::string *out, const monitoring::MonitoringMessage &m, const source &where);

// The audit: per (topic, partition, window) and per (topic, partition) over
// the observed time, produced against consumed per group.
std::string audit_text(const model &md);
// With a reconciler, "reconciled" (reconciled_json's list) and
// "reconciled_since_ms" too.
// With sink, the document is handed to it a megabyte or so at a time and
// what is returned is empty.
std::string audit_json(const model &md, const reconciler *rc = nullptr, int64_t now_ms = INT64_MIN,
                       const std::function<void(const std::string &)> &sink = {});
// Per topic and consumer group, over the look-back: produced, consumed,
// not yet consumed, missing, surplus, lag in seconds, status, and the same
// per partition; a JSON array.
std::string reconciled_json(const reconciler &rc, int64_t now_ms);
// One line: whether every group consumed what was produced.
std::string audit_summary(const model &md, bool *balanced);

// Session states as of now_ms (the clock unless given: tests).
std::string sessions_text(const model &md, int64_t now_ms = INT64_MIN);
std::string sessions_json(const model &md, int64_t now_ms = INT64_MIN);

// The reader's own health, exported beside the records' figures.
struct reader_health {
  std::string version, monitoring_topic;
  std::map<int32_t, int64_t> lag;  // records behind, per monitoring topic partition
  int64_t last_read_ms = 0;        // wall clock of the last record read; 0: none yet
  int64_t build_ms = 0;            // how long the last build of what is served took
};

struct metrics_options {
  int64_t now_ms = INT64_MIN;  // the clock, unless given (tests)
  // Histogram bounds per power of two: 1, 2, 4 or 8 (the records' own).
  int per_power = 4;
  const reader_health *health = nullptr;
  // The reconciled gauges; with shared (a reader of a reader group, which
  // reads part of the records) only what adds up across the group:
  // produced and consumed.
  const reconciler *recon = nullptr;
  bool recon_shared = false;
  // Given, the exposition is handed to it a megabyte or so at a time, and
  // what is returned is empty: a fleet's exposition is not held whole.
  std::function<void(const std::string &)> sink = nullptr;
};
std::string metrics_text(const model &md, const metrics_options &opt = {});

}  // namespace reader
