// For ThreadSanitizer builds only. librdkafka runs its threads through
// glibc's C11 <threads.h>, whose functions reach the pthread internals
// directly, past ThreadSanitizer's interceptors: the tool would not know
// those threads (and crashes in them) nor see their locks. These
// definitions in the test executable take precedence over glibc's and go
// through the intercepted pthread functions. Result codes are glibc's.
#include <pthread.h>
#include <sched.h>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>

namespace {
enum { c11_success = 0, c11_busy = 1, c11_error = 2, c11_nomem = 3, c11_timedout = 4 };
using c11_start = int (*)(void *);
struct start_info {
  c11_start func;
  void *arg;
};
void *trampoline(void *p) {
  start_info info = *static_cast<start_info *>(p);
  free(p);
  return reinterpret_cast<void *>(static_cast<intptr_t>(info.func(info.arg)));
}
int code(int r) {
  return r == 0 ? c11_success : r == EBUSY ? c11_busy : r == ETIMEDOUT ? c11_timedout
                               : r == ENOMEM ? c11_nomem : c11_error;
}
}  // namespace

#pragma GCC visibility push(default)
extern "C" {
int thrd_create(pthread_t *thr, c11_start func, void *arg) {
  auto *info = static_cast<start_info *>(malloc(sizeof(start_info)));
  if (!info)
    return c11_nomem;
  *info = {func, arg};
  int r = pthread_create(thr, nullptr, trampoline, info);
  if (r)
    free(info);
  return code(r);
}
int thrd_join(pthread_t thr, int *res) {
  void *v;
  int r = pthread_join(thr, &v);
  if (r == 0 && res)
    *res = static_cast<int>(reinterpret_cast<intptr_t>(v));
  return code(r);
}
int thrd_detach(pthread_t thr) { return code(pthread_detach(thr)); }
int mtx_init(pthread_mutex_t *m, int type) {
  pthread_mutexattr_t a;
  pthread_mutexattr_init(&a);
  if (type & 2)  // mtx_recursive
    pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
  int r = pthread_mutex_init(m, &a);
  pthread_mutexattr_destroy(&a);
  return code(r);
}
int mtx_lock(pthread_mutex_t *m) { return code(pthread_mutex_lock(m)); }
int mtx_trylock(pthread_mutex_t *m) { return code(pthread_mutex_trylock(m)); }
int mtx_timedlock(pthread_mutex_t *m, const struct timespec *ts) {
  return code(pthread_mutex_timedlock(m, ts));
}
int mtx_unlock(pthread_mutex_t *m) { return code(pthread_mutex_unlock(m)); }
void mtx_destroy(pthread_mutex_t *m) { pthread_mutex_destroy(m); }
int cnd_init(pthread_cond_t *c) { return code(pthread_cond_init(c, nullptr)); }
int cnd_signal(pthread_cond_t *c) { return code(pthread_cond_signal(c)); }
int cnd_broadcast(pthread_cond_t *c) { return code(pthread_cond_broadcast(c)); }
int cnd_wait(pthread_cond_t *c, pthread_mutex_t *m) { return code(pthread_cond_wait(c, m)); }
int cnd_timedwait(pthread_cond_t *c, pthread_mutex_t *m, const struct timespec *ts) {
  return code(pthread_cond_timedwait(c, m, ts));
}
void cnd_destroy(pthread_cond_t *c) { pthread_cond_destroy(c); }
}
#pragma GCC visibility pop
