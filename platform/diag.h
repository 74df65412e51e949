// Diagnostics: the plug-in's lines on standard error, "QVIC: <client id>:
// <message>", and the limiter that keeps a recurring line to one per
// interval.
#pragma once

#include "platform/platform.h"

#include <cstdint>

// Whom an instance's lines name, and whether its debug lines are written.
// The client id stays until the instance's remains are released: a thread
// that still records into a closed instance may write a line.
struct diag {
  char *client_id;  // none before it is known
  int32_t debug;
};

// Writes one line, cut to fit. Level 0 always, level 1 only with debug on
// (never without a diag). Any thread: one write per line, so lines of
// several threads never interleave.
void diag_log(const diag *d, int level, const char *fmt, ...) IC_PRINTF(3, 4);

// When a recurring line was last written. Zeroed: never.
struct diag_limiter {
  int64_t last_ms;
  bool written;
};

// Whether the line may be written at now_ms: the first time, or once
// interval_ms (not negative) have passed since the last. A clock read
// before the last line (another thread's earlier reading, or the clock
// stepped back) waits as if it were the last line's time. Exact over every
// int64_t value.
bool diag_due(const diag_limiter *l, int64_t now_ms, int64_t interval_ms);
// The line was written at now_ms.
void diag_mark(diag_limiter *l, int64_t now_ms);
// diag_due, and diag_mark when it is.
bool diag_take(diag_limiter *l, int64_t now_ms, int64_t interval_ms);

// The interval of every recurring level-0 line.
inline constexpr int64_t DIAG_HOUR_MS = 3600000;
