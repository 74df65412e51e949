/*
 * Formats a diagnostic into one stderr line with a single fwrite, and limits recurring lines
 * through a limiter that only diag_mark changes.
 */
#include "platform/diag.h"

#include <cstdarg>
#include <cstdio>

void diag_log(const diag *d, int level, const char *fmt, ...) {
  if (level != 0 && (!d || !d->debug))
    return;
  char msg[512];
  va_list ap;
  va_start(ap, fmt);
  ic_vsnprintf(msg, sizeof msg, fmt, ap);
  va_end(ap);
  char line[1100];
  int n = ic_snprintf(line, sizeof line, "QVIC: %s: %s\n", d && d->client_id ? d->client_id : "",
                      msg);
  if (n < 0)
    return;
  // ic_snprintf may return the length it wanted; a cut line is 1099 bytes, and its last byte
  // becomes the newline.
  size_t len = static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1;
  if (len > 0 && line[len - 1] != '\n')
    line[len - 1] = '\n';
  fwrite(line, 1, len, stderr);
}

bool diag_due(const diag_limiter *l, int64_t now_ms, int64_t interval_ms) {
  if (!l->written)
    return true;
  // Without this an earlier clock reading would wrap to a huge unsigned difference and count as
  // due.
  if (now_ms < l->last_ms)
    return false;
  // now_ms - last_ms, exact in 64 unsigned bits when now_ms >= last_ms.
  return static_cast<uint64_t>(now_ms) - static_cast<uint64_t>(l->last_ms) >=
         static_cast<uint64_t>(interval_ms);
}

void diag_mark(diag_limiter *l, int64_t now_ms) {
  l->last_ms = now_ms;
  l->written = true;
}

bool diag_take(diag_limiter *l, int64_t now_ms, int64_t interval_ms) {
  if (!diag_due(l, now_ms, interval_ms))
    return false;
  diag_mark(l, now_ms);
  return true;
}
