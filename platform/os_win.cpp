// The operating-system seam on Windows.
#include "platform/os.h"

#include <bcrypt.h>
#include <objbase.h>

#include <cstdio>
#include <cstring>

bool ic_os_random_bytes(void *buf, size_t len) {
  return BCryptGenRandom(nullptr, static_cast<PUCHAR>(buf), static_cast<ULONG>(len),
                         BCRYPT_USE_SYSTEM_PREFERRED_RNG) == 0;
}

// The layer's own gettimeofday: the system time in UTC as 100-nanosecond
// intervals since 1601, seconds from the Unix epoch into the structure's
// 32-bit field, microseconds from the milliseconds (so readings move in
// whole milliseconds).
void ic_os_gettimeofday(struct timeval *tv) {
  SYSTEMTIME st;
  GetSystemTime(&st);
  FILETIME ft;
  SystemTimeToFileTime(&st, &ft);
  uint64_t count = static_cast<uint64_t>(ft.dwHighDateTime) << 32 | ft.dwLowDateTime;
  tv->tv_sec = static_cast<long>((count - 116444736000000000ULL) / 10000000);
  tv->tv_usec = static_cast<long>(st.wMilliseconds) * 1000;
}

// A GUID from CoCreateGuid, its bytes as they lie in memory: the first
// three fields least significant byte first, then the last eight in order.
void ic_os_uuid_bytes(uint8_t out[16]) {
  GUID g;
  if (CoCreateGuid(&g) == S_OK) {
    memcpy(out, &g, 16);
    return;
  }
  // No GUID: random bytes with the same version and variant, in the same
  // places of the memory layout.
  if (!ic_os_random_bytes(out, 16))
    memset(out, 0, 16);
  out[7] = static_cast<uint8_t>((out[7] & 0x0f) | 0x40);
  out[8] = static_cast<uint8_t>((out[8] & 0x3f) | 0x80);
}

// -1 whenever the text was cut.
int ic_os_vsnprintf(char *dst, size_t dst_size, const char *fmt, va_list args) {
  int r = vsnprintf(dst, dst_size, fmt, args);
  if (r >= 0 && static_cast<size_t>(r) >= dst_size)
    return -1;
  return r;
}

int64_t ic_os_monotonic_ns(void) {
  LARGE_INTEGER freq, now;
  QueryPerformanceFrequency(&freq);
  QueryPerformanceCounter(&now);
  return static_cast<int64_t>(static_cast<double>(now.QuadPart) * 1e9 /
                              static_cast<double>(freq.QuadPart));
}

// No signals to keep away from the thread.
int ic_os_thread_start(thrd_t *thr, thrd_start_t func, void *arg) {
  return thrd_create(thr, func, arg);
}

uint64_t ic_os_thread_tag(void) {
  return GetCurrentThreadId();
}

void *ic_os_aligned_calloc(size_t align, size_t size) {
  void *p = _aligned_malloc(size, align);
  if (p)
    memset(p, 0, size);
  return p;
}

void ic_os_aligned_free(void *p) {
  _aligned_free(p);
}
