// Thread interface in the C11 style over POSIX threads: threads, mutexes,
// condition variables with absolute and relative timed waits, thread-specific
// storage and a reader-writer lock. Every outcome is one of the thrd_ codes;
// success is 1, not 0.
#pragma once

#include <pthread.h>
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
// Waits at most ms milliseconds of wall-clock time; -1 waits without limit.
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

int rwlock_init(rwlock_t *rwl);
int rwlock_destroy(rwlock_t *rwl);
int rwlock_rdlock(rwlock_t *rwl);
int rwlock_wrlock(rwlock_t *rwl);
int rwlock_rdunlock(rwlock_t *rwl);
int rwlock_wrunlock(rwlock_t *rwl);

int _tthread_timespec_get(struct timespec *ts, int base);
