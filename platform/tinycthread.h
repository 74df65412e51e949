// Thread interface in the C11 style over the system's threads (POSIX
// threads, or the native primitives on Windows): threads, mutexes,
// condition variables with absolute and relative timed waits, thread-specific
// storage and, on POSIX systems, a reader-writer lock. Every outcome is one
// of the thrd_ codes; success is 1, not 0.
#pragma once

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <windows.h>
#else
#include <pthread.h>
#endif
#include <sys/time.h>
#include <cstdint>
#include <ctime>

enum {
  thrd_error = 0,
  thrd_success = 1,
  thrd_timedout = 2,
  thrd_busy = 3,
  thrd_nomem = 4,
};

enum {
  mtx_plain = 0,
  mtx_timed = 1,
  mtx_recursive = 2,
};

// Time base accepted by _tthread_timespec_get.
#define TIME_UTC_BASE 1

#ifdef _WIN32
// A critical section, or a kernel mutex for mtx_timed (the only kind that
// can be waited for with a limit).
struct mtx_t {
  union {
    CRITICAL_SECTION cs;
    HANDLE mut;
  };
  int timed;
  int recursive;
  int already_locked;  // a plain mutex held by its owner (critical sections recurse)
};
// Two events, one for cnd_signal (auto-reset) and one for cnd_broadcast
// (manual reset), and the count of waiters under a lock of its own.
struct cnd_t {
  HANDLE events[2];
  unsigned int waiters;
  CRITICAL_SECTION waiters_lock;
};
using thrd_t = HANDLE;
using tss_t = DWORD;
#else
struct mtx_t {
  pthread_mutex_t m;
};
struct cnd_t {
  pthread_cond_t c;
};
struct rwlock_t {
  pthread_rwlock_t l;
};
using thrd_t = pthread_t;
using tss_t = pthread_key_t;
#endif
using thrd_start_t = int (*)(void *arg);
using tss_dtor_t = void (*)(void *val);

int mtx_init(mtx_t *mtx, int type);
void mtx_destroy(mtx_t *mtx);
int mtx_lock(mtx_t *mtx);
int mtx_timedlock(mtx_t *mtx, const struct timespec *deadline);
int mtx_trylock(mtx_t *mtx);
int mtx_unlock(mtx_t *mtx);

int cnd_init(cnd_t *cond);
void cnd_destroy(cnd_t *cond);
int cnd_signal(cnd_t *cond);
int cnd_broadcast(cnd_t *cond);
int cnd_wait(cnd_t *cond, mtx_t *mtx);
int cnd_timedwait(cnd_t *cond, mtx_t *mtx, const struct timespec *deadline);
// Waits at most ms milliseconds; -1 waits without limit. On POSIX systems the
// wait ends when the wall clock reaches the deadline; on Windows after ms
// milliseconds of elapsed time, whatever the wall clock does.
int cnd_timedwait_ms(cnd_t *cond, mtx_t *mtx, int ms);
// Deadline of a wait of ms milliseconds that starts at wall-clock time now.
struct timespec cnd_deadline_ms(const struct timeval &now, int ms);

int thrd_create(thrd_t *thr, thrd_start_t func, void *arg);
thrd_t thrd_current(void);
int thrd_is_current(thrd_t thr);
int thrd_detach(thrd_t thr);
int thrd_equal(thrd_t a, thrd_t b);
[[noreturn]] void thrd_exit(int res);
int thrd_join(thrd_t thr, int *res);
int thrd_sleep(const struct timespec *duration, struct timespec *remaining);
void thrd_yield(void);

int tss_create(tss_t *key, tss_dtor_t dtor);
void tss_delete(tss_t key);
void *tss_get(tss_t key);
int tss_set(tss_t key, void *val);

#ifndef _WIN32
int rwlock_init(rwlock_t *rwl);
int rwlock_destroy(rwlock_t *rwl);
int rwlock_rdlock(rwlock_t *rwl);
int rwlock_wrlock(rwlock_t *rwl);
int rwlock_rdunlock(rwlock_t *rwl);
int rwlock_wrunlock(rwlock_t *rwl);
#endif

int _tthread_timespec_get(struct timespec *ts, int base);
