#include "platform/platform.h"
#include "platform/tinycthread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>

namespace {

int64_t mono_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

#ifdef _WIN32
// Only a mutex made with mtx_timed can be locked with a deadline there.
const int TIMED_KIND = mtx_timed;
#else
const int TIMED_KIND = mtx_plain;  // the timed bit changes nothing here
#endif

// Going back a whole second leaves tv_nsec as it was, so no borrow is needed and the value stays
// in its valid range.
struct timespec past_deadline() {
  struct timespec ts;
  _tthread_timespec_get(&ts, TIME_UTC_BASE);
  ts.tv_sec -= 1;
  return ts;
}

// Holds a mutex on a thread of its own until released.
struct holder {
  mtx_t *mtx;
  std::atomic<int> state{0};  // 1 holding, 2 release asked
  thrd_t thr{};

  static int run(void *p) {
    auto *h = static_cast<holder *>(p);
    mtx_lock(h->mtx);
    h->state = 1;
    for (int i = 0; i < 5000 && h->state != 2; i++) {
      struct timespec ms = {0, 1000000};
      thrd_sleep(&ms, nullptr);
    }
    mtx_unlock(h->mtx);
    return 0;
  }
  void start() {
    ASSERT_EQ(thrd_create(&thr, run, this), thrd_success);
    // Up to 5 s: on a loaded machine (Wine, a shared CI host) a new thread
    // can take longer to run than any count of yields.
    for (int i = 0; i < 5000 && state != 1; i++) {
      struct timespec ms = {0, 1000000};
      thrd_sleep(&ms, nullptr);
    }
    ASSERT_EQ(state, 1);
  }
  void stop() {
    state = 2;
    thrd_join(thr, nullptr);
  }
};

}  // namespace

TEST(tinycthread, result_codes) {
  // Success is 1 and error is 0, so a result has to be compared with the named codes and not
  // tested as zero for success.
  EXPECT_EQ(thrd_error, 0);
  EXPECT_EQ(thrd_success, 1);
  EXPECT_EQ(thrd_timedout, 2);
  EXPECT_EQ(thrd_busy, 3);
  EXPECT_EQ(thrd_nomem, 4);
}

TEST(tinycthread, deadline_carry) {
  struct {
    long sec, usec;
    int ms;
    long want_sec, want_nsec;
  } cases[] = {
      {10, 999999, 1999, 12, 998999000},  // the nanosecond part carries into seconds
      {10, 0, 0, 10, 0},
      {10, 500000, 499, 10, 999000000},   // just below the carry
      {10, 500000, 500, 11, 0},           // exactly one second of nanoseconds
      {0, 1, 86400000, 86400, 1000},
  };
  // First case: 999999 us is 999999000 ns, and the 999 ms left of 1999 ms add 999000000 ns. The
  // sum 1998999000 carries one second and leaves 998999000, and 10 + 1 + 1 gives 12 s. The last
  // case is a whole day, whose nanoseconds would overflow 32 bits if converted in one go.
  for (const auto &c : cases) {
    struct timeval now = {c.sec, c.usec};
    struct timespec d = cnd_deadline_ms(now, c.ms);
    EXPECT_EQ(d.tv_sec, c.want_sec) << c.sec << "s " << c.usec << "us + " << c.ms << "ms";
    EXPECT_EQ(d.tv_nsec, c.want_nsec) << c.sec << "s " << c.usec << "us + " << c.ms << "ms";
  }
}

TEST(tinycthread, cnd_timedwait_ms) {
  mtx_t mtx;
  cnd_t cnd;
  ASSERT_EQ(mtx_init(&mtx, mtx_plain), thrd_success);
  ASSERT_EQ(cnd_init(&cnd), thrd_success);

  mtx_lock(&mtx);
  EXPECT_EQ(cnd_timedwait_ms(&cnd, &mtx, 0), thrd_timedout);
  // The mutex is held again on return: another thread cannot take it.
  struct tryer {
    // The code from mtx_trylock becomes the thread's result, so the test thread sees what another
    // thread would get.
    static int run(void *p) { return mtx_trylock(static_cast<mtx_t *>(p)); }
  };
  thrd_t t;
  int res = 0;
  ASSERT_EQ(thrd_create(&t, tryer::run, &mtx), thrd_success);
  ASSERT_EQ(thrd_join(t, &res), thrd_success);
  EXPECT_EQ(res, thrd_busy);

  int64_t t0 = mono_ms();
  EXPECT_EQ(cnd_timedwait_ms(&cnd, &mtx, 50), thrd_timedout);
  // The 5 ms of slack allow for timer granularity and for mono_ms cutting to whole milliseconds.
  EXPECT_GE(mono_ms() - t0, 45);
  mtx_unlock(&mtx);

  // Without limit the wait ends when signalled under the mutex.
  struct waiter {
    mtx_t *mtx;
    cnd_t *cnd;
    // A plain int is enough, because both threads touch it only with mtx held once the waiter
    // runs.
    int flag;
    static int run(void *p) {
      auto *w = static_cast<waiter *>(p);
      mtx_lock(w->mtx);
      int r = thrd_success;
      // The flag decides, not the wakeup: a spurious wakeup waits again, and a flag set before
      // this thread gets the mutex skips the wait, so an early signal is not lost.
      while (!w->flag && r == thrd_success)
        r = cnd_timedwait_ms(w->cnd, w->mtx, -1);
      mtx_unlock(w->mtx);
      return r;
    }
  } w{&mtx, &cnd, 0};
  ASSERT_EQ(thrd_create(&t, waiter::run, &w), thrd_success);
  struct timespec ms10 = {0, 10000000};
  thrd_sleep(&ms10, nullptr);
  mtx_lock(&mtx);
  w.flag = 1;
  cnd_signal(&cnd);
  mtx_unlock(&mtx);
  ASSERT_EQ(thrd_join(t, &res), thrd_success);
  EXPECT_EQ(res, thrd_success);

  cnd_destroy(&cnd);
  mtx_destroy(&mtx);
}

TEST(tinycthread, timed_and_try_lock) {
  mtx_t mtx;
  ASSERT_EQ(mtx_init(&mtx, TIMED_KIND), thrd_success);
  struct timespec past = past_deadline();

  // A free mutex is taken even when the deadline has passed.
  EXPECT_EQ(mtx_timedlock(&mtx, &past), thrd_success);
  mtx_unlock(&mtx);

  holder h{&mtx};
  h.start();
  EXPECT_EQ(mtx_trylock(&mtx), thrd_busy);
  int64_t t0 = mono_ms();
  EXPECT_EQ(mtx_timedlock(&mtx, &past), thrd_timedout);
  EXPECT_LT(mono_ms() - t0, 5);  // no sleep when already past

  struct timespec soon;
  _tthread_timespec_get(&soon, TIME_UTC_BASE);
  // A nanosecond part of 980000000 becomes 1010000000 here, which is out of range for a timespec,
  // so it is turned into one more second and 10000000.
  soon.tv_nsec += 30000000;
  if (soon.tv_nsec >= 1000000000) {
    soon.tv_sec++;
    soon.tv_nsec -= 1000000000;
  }
  t0 = mono_ms();
  EXPECT_EQ(mtx_timedlock(&mtx, &soon), thrd_timedout);
  EXPECT_GE(mono_ms() - t0, 25);
  h.stop();

  // Freed by its holder while we poll: taken before a distant deadline.
  h.state = 0;
  h.start();
  struct timespec later;
  _tthread_timespec_get(&later, TIME_UTC_BASE);
  later.tv_sec += 5;
  // Sets the state directly instead of calling stop(), which would also join the holder. The test
  // thread joins both threads itself, after it has got the mutex.
  struct releaser {
    static int run(void *p) {
      struct timespec ms20 = {0, 20000000};
      thrd_sleep(&ms20, nullptr);
      static_cast<holder *>(p)->state = 2;
      return 0;
    }
  };
  thrd_t r;
  ASSERT_EQ(thrd_create(&r, releaser::run, &h), thrd_success);
  EXPECT_EQ(mtx_timedlock(&mtx, &later), thrd_success);
  mtx_unlock(&mtx);
  thrd_join(r, nullptr);
  thrd_join(h.thr, nullptr);
  mtx_destroy(&mtx);
}

TEST(tinycthread, recursive_mutex_needs_as_many_unlocks) {
  mtx_t mtx;
  ASSERT_EQ(mtx_init(&mtx, mtx_recursive), thrd_success);
  ASSERT_EQ(mtx_lock(&mtx), thrd_success);
  ASSERT_EQ(mtx_lock(&mtx), thrd_success);
  struct tryer {
    static int run(void *p) {
      // This has to run on another thread: the owner of a recursive mutex would succeed here and
      // only raise its lock count. A lock that is obtained is given back, so the mutex is free
      // when destroyed.
      int r = mtx_trylock(static_cast<mtx_t *>(p));
      if (r == thrd_success)
        mtx_unlock(static_cast<mtx_t *>(p));
      return r;
    }
  };
  int res;
  thrd_t t;
  mtx_unlock(&mtx);
  ASSERT_EQ(thrd_create(&t, tryer::run, &mtx), thrd_success);
  thrd_join(t, &res);
  EXPECT_EQ(res, thrd_busy) << "free after one of two unlocks";
  mtx_unlock(&mtx);
  ASSERT_EQ(thrd_create(&t, tryer::run, &mtx), thrd_success);
  thrd_join(t, &res);
  EXPECT_EQ(res, thrd_success);
  mtx_destroy(&mtx);
}

TEST(tinycthread, thread_results) {
  struct routine {
    static int minus_one(void *) { return -1; }
    static int echo(void *p) { return *static_cast<int *>(p); }
  };
  thrd_t t;
  int res = 0;
  ASSERT_EQ(thrd_create(&t, routine::minus_one, nullptr), thrd_success);
  ASSERT_EQ(thrd_join(t, &res), thrd_success);
  EXPECT_EQ(res, -1);

  int v = 0x7fffffff;
  ASSERT_EQ(thrd_create(&t, routine::echo, &v), thrd_success);
  EXPECT_EQ(thrd_join(t, nullptr), thrd_success);

  // No memory for the start record: nothing starts, the handle is untouched.
  thrd_t untouched, before;
  // A recognisable fill makes any write to the handle show up in the memcmp below.
  memset(&untouched, 0x5A, sizeof untouched);
  before = untouched;
  ic_alloc_fail_after(0);
  // The result is stored first, so that the forced allocation failure is switched off before any
  // check runs.
  int r = thrd_create(&untouched, routine::minus_one, nullptr);
  ic_alloc_fail_reset();
  EXPECT_EQ(r, thrd_nomem);
  EXPECT_EQ(memcmp(&untouched, &before, sizeof untouched), 0);
}

TEST(tinycthread, tss_destructor_runs_again_at_most_four_passes) {
  // Static because a local struct's functions cannot use the automatic variables of the enclosing
  // test.
  static tss_t key;
  static std::atomic<int> calls{0};
  struct d {
    static void dtor(void *) {
      calls++;
      tss_set(key, reinterpret_cast<void *>(1));  // set again: destroyed again
    }
    static int run(void *) {
      tss_set(key, reinterpret_cast<void *>(1));
      return tss_get(key) == reinterpret_cast<void *>(1) ? 0 : 1;
    }
  };
  ASSERT_EQ(tss_create(&key, d::dtor), thrd_success);
  thrd_t t;
  int res = -1;
  ASSERT_EQ(thrd_create(&t, d::run, nullptr), thrd_success);
  // The destructor passes run while the thread ends, so calls is final only after the join. Each
  // pass stores a value again, and only the limit of four stops the cycle.
  thrd_join(t, &res);
  EXPECT_EQ(res, 0);
  EXPECT_EQ(calls, 4);
  EXPECT_EQ(tss_get(key), nullptr) << "values are per thread";
  tss_delete(key);
}

#ifdef _WIN32
TEST(tinycthread_windows, timedlock_needs_a_timed_mutex) {
  mtx_t plain;
  ASSERT_EQ(mtx_init(&plain, mtx_plain), thrd_success);
  struct timespec later;
  _tthread_timespec_get(&later, TIME_UTC_BASE);
  later.tv_sec += 5;
  EXPECT_EQ(mtx_timedlock(&plain, &later), thrd_error);
  // Succeeds only if the refused timed lock left the mutex free. It is then held once, so the
  // single unlock below is enough.
  EXPECT_EQ(mtx_trylock(&plain), thrd_success);
  EXPECT_EQ(mtx_trylock(&plain), thrd_busy) << "a plain mutex does not recurse for its owner";
  mtx_unlock(&plain);
  mtx_destroy(&plain);
}

TEST(tinycthread_windows, timed_wait_counts_elapsed_time) {
  // 150 ms of elapsed time, measured on the monotonic clock.
  mtx_t mtx;
  cnd_t cnd;
  ASSERT_EQ(mtx_init(&mtx, mtx_plain), thrd_success);
  ASSERT_EQ(cnd_init(&cnd), thrd_success);
  mtx_lock(&mtx);
  int64_t t0 = mono_ms();
  EXPECT_EQ(cnd_timedwait_ms(&cnd, &mtx, 150), thrd_timedout);
  int64_t took = mono_ms() - t0;
  EXPECT_GE(took, 140);
  // The upper bound is loose on purpose: it catches a wait of the wrong magnitude without failing
  // on a busy machine.
  EXPECT_LT(took, 2000);
  mtx_unlock(&mtx);
  cnd_destroy(&cnd);
  mtx_destroy(&mtx);
}
#else
TEST(tinycthread, rwlock_readers_share_writer_excludes) {
  rwlock_t l;
  ASSERT_EQ(rwlock_init(&l), thrd_success);
  EXPECT_EQ(rwlock_rdlock(&l), thrd_success);
  EXPECT_EQ(rwlock_rdlock(&l), thrd_success);
  struct w {
    static int run(void *p) {
      // Tries instead of waiting: a blocking write lock would never return while the test thread
      // holds its two read locks and sits in the join.
      return pthread_rwlock_trywrlock(&static_cast<rwlock_t *>(p)->l) == 0 ? 1 : 0;
    }
  };
  thrd_t t;
  int res = -1;
  ASSERT_EQ(thrd_create(&t, w::run, &l), thrd_success);
  thrd_join(t, &res);
  EXPECT_EQ(res, 0) << "a writer must wait for the readers";
  rwlock_rdunlock(&l);
  rwlock_rdunlock(&l);
  EXPECT_EQ(rwlock_wrlock(&l), thrd_success);
  EXPECT_EQ(rwlock_wrunlock(&l), thrd_success);
  EXPECT_EQ(rwlock_destroy(&l), thrd_success);
}
#endif

TEST(tinycthread, timespec_get_base) {
  struct timespec ts;
  EXPECT_EQ(_tthread_timespec_get(&ts, TIME_UTC_BASE), 1);
  // Seconds counted from system start would fall far below this bound, so it shows that the base
  // is the Unix epoch.
  EXPECT_GT(ts.tv_sec, 1700000000);
  EXPECT_EQ(_tthread_timespec_get(&ts, 2), 0);
}
