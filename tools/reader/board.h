// The dashboard's own figures: a bounded store of the recent past, per
// topic and group, and the state the page polls (/api/state).
#pragma once

#include "tools/reader/consume.h"
#include "tools/reader/exposition.h"
#include "tools/reader/model.h"
#include "tools/reader/reconcile.h"
#include "tools/reader/render.h"
#include "tools/reader/writers.h"

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>

namespace reader {

// What the page shows beside the records: how the reader is doing and what
// it was asked for.
struct dashboard_inputs {
  const model *md = nullptr;
  const reconciler *recon = nullptr;  // null: nothing reconciled (one client's records)
  const record_filter *filter = nullptr;
  const consume_status *status = nullptr;
  const reader_health *health = nullptr;
  std::string monitoring_topic, version;
};

// One step of a topic's graph.
struct dashboard_point {
  flow produced;
  std::map<std::string, flow> consumed;  // by group
  std::map<std::string, double> lag_s;   // by group, last sample in the step
};

// The figures of the recent past that the page draws: per topic, messages
// produced, and per group consumed, per step of the records' own pass
// times, with produce and end-to-end latency percentiles where every
// record carried a histogram; per group the consumer lag as sampled at each
// state. Bounded: steps per series, and series (topics and groups).
class dashboard {
 public:
  int64_t step_ms = 5000;
  int64_t steps = 180;        // 15 min of 5 s steps
  size_t max_series = 1000;   // further topics and groups are counted, not drawn

  // A record model::add took as new (a duplicate is not given).
  void add(const monitoring::MonitoringMessage &m, int64_t now_ms);
  // /api/state: the reconciled rows, the clients and their sessions, the
  // graphs, and what the reader is doing. Samples the lag for the graphs.
  std::string state_json(const dashboard_inputs &in, int64_t now_ms);
  int64_t built_ms = INT64_MIN;  // when publish_dashboard last built the state

 private:
  void trim(int64_t now_ms);
  // The lag of every reconciled group, sampled now for the graphs.
  void sample_lag(const reconciler &rc, int64_t now_ms);
  // graph_step_ms, graph_end_ms and the graphs.
  void graphs_json(json_writer &w, int64_t now_ms) const;
  std::map<std::string, std::map<int64_t, dashboard_point>> topics_;  // topic -> step -> figures
  // (topic, group) of the series drawn; group "\x01" for the producers'.
  std::set<std::pair<std::string, std::string>> series_;
  int64_t dropped_records_ = 0;  // of series beyond max_series
  int64_t trimmed_to_ = INT64_MIN;
  int64_t interval_ms_ = 0;  // the greatest publish interval seen (bounded)
};

}  // namespace reader
