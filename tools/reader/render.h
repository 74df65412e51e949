// The reader's views: tail's JSON lines, the audit's and the sessions' text
// tables and JSON documents (the exposition is exposition.h's).
#pragma once

#include "tools/reader/model.h"
#include "tools/reader/reconcile.h"

#include <climits>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace reader {

// One record as a JSON object: every schema field by name, then where it
// was read ("mon_topic", "mon_partition", "mon_offset").
std::string tail_json(const monitoring::MonitoringMessage &m, const source &where);
// The same, appended to *out.
void append_tail_json(std::string *out, const monitoring::MonitoringMessage &m, const source &where);
// The same of a record decoded as a view.
void append_tail_json(std::string *out, const record_view &m, const source &where);

// The audit: per (topic, partition, window) and per (topic, partition) over
// the observed time, produced against consumed per group; its findings are
// the reconciler's where one is given (see audit_findings).
// With sink, the text is handed to it a megabyte or so at a time and what
// is returned is empty.
std::string audit_text(const model &md, const reconciler *rc = nullptr, int64_t now_ms = INT64_MIN,
                       const std::function<void(const std::string &)> &sink = {});
// With a reconciler, "reconciled" (reconciled_json's list) and
// "reconciled_since_ms" too.
// With sink, the document is handed to it a megabyte or so at a time and
// what is returned is empty.
std::string audit_json(const model &md, const reconciler *rc = nullptr, int64_t now_ms = INT64_MIN,
                       const std::function<void(const std::string &)> &sink = {});
// Per topic and consumer group, over the look-back: produced, consumed, the
// count of each state, the lag, the row's state, how it was judged and why,
// and the same per partition; a JSON array.
std::string reconciled_json(const reconciler &rc, int64_t now_ms);
// One line: whether every group consumed what was produced, and the
// findings.
std::string audit_summary(const model &md, bool *balanced, const reconciler *rc = nullptr,
                          int64_t now_ms = INT64_MIN);

// Session states as of now_ms (the clock unless given: tests).
std::string sessions_text(const model &md, int64_t now_ms = INT64_MIN);
std::string sessions_json(const model &md, int64_t now_ms = INT64_MIN);

}  // namespace reader
