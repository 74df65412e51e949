// The thread interface over POSIX threads.
#include "platform/tinycthread.h"

#include "platform/os.h"
#include "platform/platform.h"

#include <sched.h>
#include <cerrno>
#include <cstdint>

// Only the mtx_recursive bit matters here. mtx_timed needs no special mutex, because mtx_timedlock
// polls with trylock and works on either kind.
int mtx_init(mtx_t *mtx, int type) {
  pthread_mutexattr_t attr;
  if (pthread_mutexattr_init(&attr) != 0)
    return thrd_error;
  if (type & mtx_recursive)
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  int r = pthread_mutex_init(&mtx->m, &attr);
  pthread_mutexattr_destroy(&attr);
  return r == 0 ? thrd_success : thrd_error;
}

void mtx_destroy(mtx_t *mtx) {
  pthread_mutex_destroy(&mtx->m);
}

int mtx_lock(mtx_t *mtx) {
  return pthread_mutex_lock(&mtx->m) == 0 ? thrd_success : thrd_error;
}

// Tries the lock, checks the clock, sleeps, and starts again. The attempt comes before the clock
// check, so a free mutex is taken even when the deadline has already passed. The deadline is
// absolute wall-clock time.
int mtx_timedlock(mtx_t *mtx, const struct timespec *deadline) {
  for (;;) {
    int r = pthread_mutex_trylock(&mtx->m);
    if (r == 0)
      return thrd_success;
    if (r != EBUSY)
      return r == ETIMEDOUT ? thrd_timedout : thrd_error;

    struct timespec now;
    if (!_tthread_timespec_get(&now, TIME_UTC_BASE))
      return thrd_error;
    if (now.tv_sec > deadline->tv_sec ||
        (now.tv_sec == deadline->tv_sec && now.tv_nsec >= deadline->tv_nsec))
      return thrd_timedout;

    struct timespec rest;
    rest.tv_sec = deadline->tv_sec - now.tv_sec;
    rest.tv_nsec = deadline->tv_nsec - now.tv_nsec;
    // Borrow one second when the nanoseconds go negative: from 9 s 900000000 to 10 s 100000000
    // gives 1 s and -800000000, which becomes 0 s and 200000000.
    if (rest.tv_nsec < 0) {
      rest.tv_sec--;
      rest.tv_nsec += 1000000000;
    }
    // Poll in steps of at most 5 ms so a freed mutex is taken soon after.
    if (rest.tv_sec > 0 || rest.tv_nsec > 5000000) {
      rest.tv_sec = 0;
      rest.tv_nsec = 5000000;
    }
    nanosleep(&rest, nullptr);
  }
}

// Every failure is reported as thrd_busy, not just a mutex that is held.
int mtx_trylock(mtx_t *mtx) {
  return pthread_mutex_trylock(&mtx->m) == 0 ? thrd_success : thrd_busy;
}

int mtx_unlock(mtx_t *mtx) {
  return pthread_mutex_unlock(&mtx->m) == 0 ? thrd_success : thrd_error;
}

int cnd_init(cnd_t *cond) {
  return pthread_cond_init(&cond->c, nullptr) == 0 ? thrd_success : thrd_error;
}

void cnd_destroy(cnd_t *cond) {
  pthread_cond_destroy(&cond->c);
}

int cnd_signal(cnd_t *cond) {
  return pthread_cond_signal(&cond->c) == 0 ? thrd_success : thrd_error;
}

int cnd_broadcast(cnd_t *cond) {
  return pthread_cond_broadcast(&cond->c) == 0 ? thrd_success : thrd_error;
}

// As with any POSIX condition wait, the caller must hold mtx and recheck its condition afterwards,
// since a wait can return without a signal.
int cnd_wait(cnd_t *cond, mtx_t *mtx) {
  return pthread_cond_wait(&cond->c, &mtx->m) == 0 ? thrd_success : thrd_error;
}

// The condition variable has default attributes, so deadline is read against the realtime clock.
// The mutex is held again on return, after a timeout too.
int cnd_timedwait(cnd_t *cond, mtx_t *mtx, const struct timespec *deadline) {
  int r = pthread_cond_timedwait(&cond->c, &mtx->m, deadline);
  if (r == ETIMEDOUT)
    return thrd_timedout;
  return r == 0 ? thrd_success : thrd_error;
}

int cnd_timedwait_ms(cnd_t *cond, mtx_t *mtx, int ms) {
  if (ms == -1)
    return cnd_wait(cond, mtx);
  struct timeval now;
  ic_os_gettimeofday(&now);
  // For example, 10 s 900000 us plus 250 ms gives 1150000000 ns, carried to 11 s 150000000 ns.
  struct timespec deadline = cnd_deadline_ms(now, ms);
  return cnd_timedwait(cond, mtx, &deadline);
}

namespace {

// Carries the start arguments to the new thread. It lives on the heap because thrd_create may
// return before the thread has read it.
struct thread_start_info {
  thrd_start_t func;
  void *arg;
};

void *_thrd_wrapper_function(void *p) {
  auto *info = static_cast<thread_start_info *>(p);
  thrd_start_t func = info->func;
  void *arg = info->arg;
  // Freed before func runs, so a thread that ends through thrd_exit does not leak it.
  ic_free(info);
  int res = func(arg);
  // The int result travels inside the pointer value; thrd_join casts it back.
  return reinterpret_cast<void *>(static_cast<intptr_t>(res));
}

}  // namespace

// Once pthread_create succeeds, info belongs to the new thread and must not be touched here. On
// failure no thread will free it, so this function does.
int thrd_create(thrd_t *thr, thrd_start_t func, void *arg) {
  auto *info = static_cast<thread_start_info *>(ic_malloc(sizeof(thread_start_info)));
  if (!info)
    return thrd_nomem;
  info->func = func;
  info->arg = arg;
  int r = pthread_create(thr, nullptr, _thrd_wrapper_function, info);
  if (r != 0) {
    // pthread_create returns its error code instead of setting errno.
    errno = r;
    *thr = 0;
    ic_free(info);
    return thrd_error;
  }
  return thrd_success;
}

thrd_t thrd_current(void) {
  return pthread_self();
}

int thrd_is_current(thrd_t thr) {
  return pthread_equal(thr, pthread_self()) ? 1 : 0;
}

int thrd_detach(thrd_t thr) {
  return pthread_detach(thr) == 0 ? thrd_success : thrd_error;
}

int thrd_equal(thrd_t a, thrd_t b) {
  return pthread_equal(a, b);
}

// Packs res the same way as the wrapper's return, so thrd_join reads either ending alike.
void thrd_exit(int res) {
  pthread_exit(reinterpret_cast<void *>(static_cast<intptr_t>(res)));
}

// A successful join releases the thread, so thr must not be joined or detached again. res may be
// null when the result is not wanted.
int thrd_join(thrd_t thr, int *res) {
  void *pres;
  if (pthread_join(thr, &pres) != 0)
    return thrd_error;
  if (res)
    *res = static_cast<int>(reinterpret_cast<intptr_t>(pres));
  return thrd_success;
}

// Returns 0 or -1, not a thrd_ code. A signal can end the sleep early with -1; remaining, if
// given, then holds the time left.
int thrd_sleep(const struct timespec *duration, struct timespec *remaining) {
  if (duration->tv_sec < 0 || duration->tv_nsec < 0 || duration->tv_nsec >= 1000000000)
    return -1;
  return nanosleep(duration, remaining) == 0 ? 0 : -1;
}

void thrd_yield(void) {
  sched_yield();
}

// POSIX calls dtor at thread exit for each thread whose value is not null.
int tss_create(tss_t *key, tss_dtor_t dtor) {
  return pthread_key_create(key, dtor) == 0 ? thrd_success : thrd_error;
}

// Runs no destructors: values still stored under the key are the caller's to release.
void tss_delete(tss_t key) {
  pthread_key_delete(key);
}

void *tss_get(tss_t key) {
  return pthread_getspecific(key);
}

int tss_set(tss_t key, void *val) {
  return pthread_setspecific(key, val) == 0 ? thrd_success : thrd_error;
}

// Failures of init and destroy are returned with the code in errno, whereas the lock and unlock
// calls below abort.
int rwlock_init(rwlock_t *rwl) {
  int r = pthread_rwlock_init(&rwl->l, nullptr);
  if (r != 0) {
    errno = r;
    return thrd_error;
  }
  return thrd_success;
}

int rwlock_destroy(rwlock_t *rwl) {
  int r = pthread_rwlock_destroy(&rwl->l);
  if (r != 0) {
    errno = r;
    return thrd_error;
  }
  return thrd_success;
}

namespace {
// A failing lock operation means the caller broke the locking rules.
int rwlock_checked(int r, int line) {
  if (!(r == 0))
    ic_assert_fail("r == 0", "tinycthread", line);
  return thrd_success;
}
}  // namespace

int rwlock_rdlock(rwlock_t *rwl) {
  // __LINE__ is expanded here rather than in rwlock_checked, so the assertion message tells which
  // operation failed.
  return rwlock_checked(pthread_rwlock_rdlock(&rwl->l), __LINE__);
}

int rwlock_wrlock(rwlock_t *rwl) {
  return rwlock_checked(pthread_rwlock_wrlock(&rwl->l), __LINE__);
}

// POSIX has a single unlock for both modes, so this and rwlock_wrunlock make the same call.
int rwlock_rdunlock(rwlock_t *rwl) {
  return rwlock_checked(pthread_rwlock_unlock(&rwl->l), __LINE__);
}

int rwlock_wrunlock(rwlock_t *rwl) {
  return rwlock_checked(pthread_rwlock_unlock(&rwl->l), __LINE__);
}

// Returns 1 on success and 0 on failure or an unknown base. It reads the realtime clock, the one
// mtx_timedlock's deadlines are measured on.
int _tthread_timespec_get(struct timespec *ts, int base) {
  if (base != TIME_UTC_BASE)
    return 0;
  return clock_gettime(CLOCK_REALTIME, ts) == 0 ? 1 : 0;
}
