// The parts of the thread interface that are the same on every system.
#include "platform/tinycthread.h"

struct timespec cnd_deadline_ms(const struct timeval &now, int ms) {
  struct timespec ts;
  ts.tv_sec = now.tv_sec + ms / 1000;
  ts.tv_nsec = static_cast<long>(now.tv_usec) * 1000 + static_cast<long>(ms % 1000) * 1000000;
  // Each part is below one second, so one carry is enough.
  if (ts.tv_nsec >= 1000000000) {
    ts.tv_sec++;
    ts.tv_nsec -= 1000000000;
  }
  return ts;
}
