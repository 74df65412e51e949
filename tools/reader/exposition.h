// The Prometheus text exposition of the reader: every family it exports
// declared once (name, help, type, unit), and one way to write a sample.
#pragma once

#include "tools/reader/model.h"
#include "tools/reader/reconcile.h"
#include "tools/reader/writers.h"

#include <climits>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>

namespace reader {

// The reader's own health, exported beside the records' figures.
struct reader_health {
  std::string version, monitoring_topic;
  std::map<int32_t, int64_t> lag;  // records behind, per monitoring topic partition
  int64_t last_read_ms = 0;        // wall clock of the last record read; 0: none yet
  int64_t build_ms = 0;            // how long the last build of what is served took
  bool reader_group = false;  // one of a reader group (--reader-group)
  // A reader of a group that read records without the key of their
  // topic-partition in the look-back: its share of their partitions is
  // part of each, so of the reconciled figures only produced and consumed
  // (which add up across the group) are given.
  bool partial = false;
};

struct metrics_options {
  int64_t now_ms = INT64_MIN;  // the clock, unless given (tests)
  // Histogram bounds per power of two: 1, 2, 4 or 8 (the records' own).
  int per_power = 4;
  const reader_health *health = nullptr;
  // The reconciled gauges; with shared (a reader of a reader group, which
  // reads part of the records) and a health that says partial (or none),
  // only what adds up across the group: produced and consumed. With keyed
  // records a reader has every record of its topic-partitions, and gives
  // them all.
  const reconciler *recon = nullptr;
  bool recon_shared = false;
  // Given, the exposition is handed to it a megabyte or so at a time, and
  // what is returned is empty: a fleet's exposition is not held whole.
  std::function<void(const std::string &)> sink = nullptr;
};
std::string metrics_text(const model &md, const metrics_options &opt = {});
// The reader's health families alone: what is served before the first
// complete exposition.
std::string health_text(const reader_health &h);

// A family of the exposition. Its help may name {window} (--max-window),
// {look_back} and {grace} in seconds, and {silent} (SILENT_INTERVALS),
// given when the exposition is written. A sample of a family whose unit is
// seconds is given in milliseconds.
struct family {
  const char *name, *help, *type, *unit;
};

// A label value escaped for the exposition, appended.
void append_label(std::string *out, std::string_view s);

// Writes families and their samples into *out, handed to a sink a megabyte
// or so at a time when there is one.
class exposition_writer {
 public:
  struct help_values {
    int64_t window_s = 0, look_back_s = 0, grace_s = 0;
  };
  exposition_writer(std::string *out, const std::function<void(const std::string &)> &sink,
                    help_values values)
      : out_(*out), sink_(sink), values_(values) {}
  // # HELP and # TYPE.
  void header(const family &f);
  // name{labels more} value; no braces without labels. suffix: a
  // histogram's _bucket, _sum or _count.
  template <typename V>
  void sample(const family &f, std::string_view labels, std::string_view more, V value,
              std::string_view suffix = {}) {
    out_ += f.name;
    out_.append(suffix);
    if (!labels.empty() || !more.empty()) {
      out_ += '{';
      out_.append(labels);
      out_.append(more);
      out_ += '}';
    }
    out_ += ' ';
    if (std::string_view(f.unit) == "seconds" && suffix != "_bucket" && suffix != "_count")
      append_seconds(&out_, static_cast<int64_t>(value));
    else
      append_number(&out_, value);
    out_ += '\n';
  }
  // Hands what is written on, once a megabyte or more (all: at the end).
  void pass_on(bool all = false);

 private:
  std::string &out_;
  const std::function<void(const std::string &)> &sink_;
  help_values values_;
};

}  // namespace reader
