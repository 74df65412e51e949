// The thread interface over the native primitives of Windows: critical
// sections, kernel mutex and event objects, native threads and
// thread-local storage. The same operations and result codes as on POSIX
// systems; where callers can tell the difference, tinycthread.h says so.
#include "platform/tinycthread.h"

#include "platform/platform.h"

#include <process.h>
#include <cerrno>

namespace {

int64_t now_ms_utc() {
  struct timespec ts;
  _tthread_timespec_get(&ts, TIME_UTC_BASE);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Milliseconds from now to the deadline, rounded up, 0 once it has passed.
DWORD ms_until(const struct timespec *deadline) {
  int64_t until = static_cast<int64_t>(deadline->tv_sec) * 1000 + (deadline->tv_nsec + 999999) / 1000000;
  int64_t left = until - now_ms_utc();
  if (left <= 0)
    return 0;
  return left >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(left);
}

}  // namespace

int mtx_init(mtx_t *mtx, int type) {
  mtx->already_locked = 0;
  mtx->recursive = (type & mtx_recursive) != 0;
  mtx->timed = (type & mtx_timed) != 0;
  if (!mtx->timed) {
    InitializeCriticalSection(&mtx->cs);
    return thrd_success;
  }
  mtx->mut = CreateMutexW(nullptr, FALSE, nullptr);
  return mtx->mut ? thrd_success : thrd_error;
}

void mtx_destroy(mtx_t *mtx) {
  if (mtx->timed)
    CloseHandle(mtx->mut);
  else
    DeleteCriticalSection(&mtx->cs);
}

int mtx_lock(mtx_t *mtx) {
  if (!mtx->timed)
    EnterCriticalSection(&mtx->cs);
  else if (WaitForSingleObject(mtx->mut, INFINITE) != WAIT_OBJECT_0)
    return thrd_error;
  if (!mtx->recursive)
    mtx->already_locked = 1;
  return thrd_success;
}

// Only a mutex made with mtx_timed can be waited for with a limit.
int mtx_timedlock(mtx_t *mtx, const struct timespec *deadline) {
  if (!mtx->timed)
    return thrd_error;
  switch (WaitForSingleObject(mtx->mut, ms_until(deadline))) {
    case WAIT_OBJECT_0:
      break;
    case WAIT_TIMEOUT:
      return thrd_timedout;
    default:
      return thrd_error;
  }
  if (!mtx->recursive) {
    // The owner itself: a kernel mutex recurses, a plain mutex does not.
    if (mtx->already_locked) {
      ReleaseMutex(mtx->mut);
      return thrd_timedout;
    }
    mtx->already_locked = 1;
  }
  return thrd_success;
}

int mtx_trylock(mtx_t *mtx) {
  bool taken = mtx->timed ? WaitForSingleObject(mtx->mut, 0) == WAIT_OBJECT_0
                          : TryEnterCriticalSection(&mtx->cs) != 0;
  if (!taken)
    return thrd_busy;
  if (!mtx->recursive) {
    if (mtx->already_locked) {
      if (mtx->timed)
        ReleaseMutex(mtx->mut);
      else
        LeaveCriticalSection(&mtx->cs);
      return thrd_busy;
    }
    mtx->already_locked = 1;
  }
  return thrd_success;
}

int mtx_unlock(mtx_t *mtx) {
  mtx->already_locked = 0;
  if (!mtx->timed) {
    LeaveCriticalSection(&mtx->cs);
    return thrd_success;
  }
  return ReleaseMutex(mtx->mut) ? thrd_success : thrd_error;
}

namespace {
enum { CND_SIGNAL = 0, CND_BROADCAST = 1 };
}

int cnd_init(cnd_t *cond) {
  cond->waiters = 0;
  cond->events[CND_SIGNAL] = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  cond->events[CND_BROADCAST] = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!cond->events[CND_SIGNAL] || !cond->events[CND_BROADCAST]) {
    if (cond->events[CND_SIGNAL])
      CloseHandle(cond->events[CND_SIGNAL]);
    if (cond->events[CND_BROADCAST])
      CloseHandle(cond->events[CND_BROADCAST]);
    return thrd_error;
  }
  InitializeCriticalSection(&cond->waiters_lock);
  return thrd_success;
}

void cnd_destroy(cnd_t *cond) {
  CloseHandle(cond->events[CND_SIGNAL]);
  CloseHandle(cond->events[CND_BROADCAST]);
  DeleteCriticalSection(&cond->waiters_lock);
}

namespace {

int cnd_wake(cnd_t *cond, int which) {
  EnterCriticalSection(&cond->waiters_lock);
  bool waiting = cond->waiters > 0;
  LeaveCriticalSection(&cond->waiters_lock);
  if (waiting && !SetEvent(cond->events[which]))
    return thrd_error;
  return thrd_success;
}

// A waiter is counted before it lets the mutex go, so a thread that changes
// the state under the mutex and then signals always finds it: the event
// stays set until a waiter takes it.
int cnd_wait_for(cnd_t *cond, mtx_t *mtx, DWORD ms) {
  EnterCriticalSection(&cond->waiters_lock);
  cond->waiters++;
  LeaveCriticalSection(&cond->waiters_lock);
  mtx_unlock(mtx);

  DWORD r = WaitForMultipleObjects(2, cond->events, FALSE, ms);
  int rc = r == WAIT_TIMEOUT                                              ? thrd_timedout
           : r == WAIT_OBJECT_0 + CND_SIGNAL || r == WAIT_OBJECT_0 + CND_BROADCAST ? thrd_success
                                                                           : thrd_error;
  EnterCriticalSection(&cond->waiters_lock);
  cond->waiters--;
  bool last_of_broadcast = r == WAIT_OBJECT_0 + CND_BROADCAST && cond->waiters == 0;
  LeaveCriticalSection(&cond->waiters_lock);
  if (last_of_broadcast)
    ResetEvent(cond->events[CND_BROADCAST]);

  if (mtx_lock(mtx) != thrd_success)
    return thrd_error;
  return rc;
}

}  // namespace

int cnd_signal(cnd_t *cond) {
  return cnd_wake(cond, CND_SIGNAL);
}

int cnd_broadcast(cnd_t *cond) {
  return cnd_wake(cond, CND_BROADCAST);
}

int cnd_wait(cnd_t *cond, mtx_t *mtx) {
  return cnd_wait_for(cond, mtx, INFINITE);
}

int cnd_timedwait(cnd_t *cond, mtx_t *mtx, const struct timespec *deadline) {
  return cnd_wait_for(cond, mtx, ms_until(deadline));
}

int cnd_timedwait_ms(cnd_t *cond, mtx_t *mtx, int ms) {
  // Elapsed time, not the wall clock: a step of the clock changes nothing.
  return cnd_wait_for(cond, mtx, ms == -1 ? INFINITE : static_cast<DWORD>(ms));
}

namespace {

// Keys with destructors. Windows runs none at thread end, so the layer does
// it for the threads it starts; this table is its only state of its own.
constexpr int TSS_DTOR_MAX = 64;
struct tss_dtor_entry {
  DWORD key;
  tss_dtor_t dtor;
};
tss_dtor_entry tss_dtors[TSS_DTOR_MAX];
int tss_dtor_cnt = 0;
SRWLOCK tss_dtors_lock = SRWLOCK_INIT;

// For each key with a value and a destructor: clear the value, then call the
// destructor with it; again while a destructor ran, 4 passes at most.
void tss_cleanup() {
  for (int pass = 0; pass < 4; pass++) {
    tss_dtor_entry seen[TSS_DTOR_MAX];
    AcquireSRWLockShared(&tss_dtors_lock);
    int n = tss_dtor_cnt;
    for (int i = 0; i < n; i++)
      seen[i] = tss_dtors[i];
    ReleaseSRWLockShared(&tss_dtors_lock);
    bool called = false;
    for (int i = 0; i < n; i++) {
      void *v = TlsGetValue(seen[i].key);
      if (v) {
        TlsSetValue(seen[i].key, nullptr);
        seen[i].dtor(v);
        called = true;
      }
    }
    if (!called)
      break;
  }
}

struct thread_start_info {
  thrd_start_t func;
  void *arg;
};

unsigned __stdcall _thrd_wrapper_function(void *p) {
  auto *info = static_cast<thread_start_info *>(p);
  thrd_start_t func = info->func;
  void *arg = info->arg;
  ic_free(info);
  int res = func(arg);
  tss_cleanup();
  return static_cast<unsigned>(res);
}

}  // namespace

int thrd_create(thrd_t *thr, thrd_start_t func, void *arg) {
  auto *info = static_cast<thread_start_info *>(ic_malloc(sizeof(thread_start_info)));
  if (!info)
    return thrd_nomem;
  info->func = func;
  info->arg = arg;
  int saved_errno = errno;  // a refused thread leaves errno alone here
  uintptr_t h = _beginthreadex(nullptr, 0, _thrd_wrapper_function, info, 0, nullptr);
  errno = saved_errno;
  if (!h) {
    *thr = nullptr;
    ic_free(info);
    return thrd_error;
  }
  *thr = reinterpret_cast<HANDLE>(h);
  return thrd_success;
}

thrd_t thrd_current(void) {
  return GetCurrentThread();
}

int thrd_is_current(thrd_t thr) {
  return GetThreadId(thr) == GetCurrentThreadId() ? 1 : 0;
}

int thrd_detach(thrd_t thr) {
  return CloseHandle(thr) ? thrd_success : thrd_error;
}

int thrd_equal(thrd_t a, thrd_t b) {
  return GetThreadId(a) == GetThreadId(b);
}

void thrd_exit(int res) {
  tss_cleanup();
  _endthreadex(static_cast<unsigned>(res));
  for (;;) {
  }
}

int thrd_join(thrd_t thr, int *res) {
  if (WaitForSingleObject(thr, INFINITE) == WAIT_FAILED)
    return thrd_error;
  if (res) {
    DWORD code;
    if (!GetExitCodeThread(thr, &code)) {
      CloseHandle(thr);
      return thrd_error;
    }
    *res = static_cast<int>(code);
  }
  CloseHandle(thr);
  return thrd_success;
}

int thrd_sleep(const struct timespec *duration, struct timespec *remaining) {
  if (duration->tv_sec < 0 || duration->tv_nsec < 0 || duration->tv_nsec >= 1000000000)
    return -1;
  Sleep(static_cast<DWORD>(duration->tv_sec * 1000 + (duration->tv_nsec + 999999) / 1000000));
  if (remaining) {
    remaining->tv_sec = 0;
    remaining->tv_nsec = 0;
  }
  return 0;
}

void thrd_yield(void) {
  Sleep(0);
}

int tss_create(tss_t *key, tss_dtor_t dtor) {
  DWORD k = TlsAlloc();
  if (k == TLS_OUT_OF_INDEXES)
    return thrd_error;
  if (dtor) {
    AcquireSRWLockExclusive(&tss_dtors_lock);
    bool room = tss_dtor_cnt < TSS_DTOR_MAX;
    if (room)
      tss_dtors[tss_dtor_cnt++] = {k, dtor};
    ReleaseSRWLockExclusive(&tss_dtors_lock);
    if (!room) {
      TlsFree(k);
      return thrd_error;
    }
  }
  *key = k;
  return thrd_success;
}

void tss_delete(tss_t key) {
  AcquireSRWLockExclusive(&tss_dtors_lock);
  for (int i = 0; i < tss_dtor_cnt; i++) {
    if (tss_dtors[i].key == key) {
      tss_dtors[i] = tss_dtors[--tss_dtor_cnt];
      break;
    }
  }
  ReleaseSRWLockExclusive(&tss_dtors_lock);
  TlsFree(key);
}

void *tss_get(tss_t key) {
  return TlsGetValue(key);
}

int tss_set(tss_t key, void *val) {
  return TlsSetValue(key, val) ? thrd_success : thrd_error;
}

int _tthread_timespec_get(struct timespec *ts, int base) {
  if (base != TIME_UTC_BASE)
    return 0;
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  // 100-nanosecond intervals since 1601-01-01 UTC.
  uint64_t t = (static_cast<uint64_t>(ft.dwHighDateTime) << 32 | ft.dwLowDateTime) -
               116444736000000000ULL;
  ts->tv_sec = static_cast<time_t>(t / 10000000);
  ts->tv_nsec = static_cast<long>(t % 10000000 * 100);
  return 1;
}
