#include "platform/os.h"

#include <sys/random.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

namespace {

uint64_t splitmix64(uint64_t &state) {
  uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// Used only when the system's random source cannot be read: the id must still
// differ between sessions, processes and instances.
void fallback_random(uint8_t out[16]) {
  static std::atomic<uint64_t> counter{0};
  struct timeval tv;
  ic_os_gettimeofday(&tv);
  uint64_t state = static_cast<uint64_t>(tv.tv_sec) * 1000000u + static_cast<uint64_t>(tv.tv_usec);
  state ^= static_cast<uint64_t>(getpid()) << 32;
  state ^= reinterpret_cast<uintptr_t>(&state);
  state += counter.fetch_add(1, std::memory_order_relaxed) * 0x632be59bd9b4e019ULL;
  uint64_t a = splitmix64(state), b = splitmix64(state);
  memcpy(out, &a, 8);
  memcpy(out + 8, &b, 8);
}

}  // namespace

bool ic_os_random_bytes(void *buf, size_t len) {
  auto *p = static_cast<uint8_t *>(buf);
  size_t got = 0;
  // getrandom never returns short for requests of 256 bytes or less once the
  // pool is ready, but a signal may still interrupt it.
  for (int tries = 0; got < len && tries < 8; tries++) {
    ssize_t r = getrandom(p + got, len - got, 0);
    if (r > 0)
      got += static_cast<size_t>(r);
    else if (r < 0 && errno != EINTR)
      break;
  }
  if (got == len)
    return true;

  // Kernels without getrandom: fall back to the device.
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return false;
  for (int tries = 0; got < len && tries < 8; tries++) {
    ssize_t r = read(fd, p + got, len - got);
    if (r > 0)
      got += static_cast<size_t>(r);
    else if (r < 0 && errno != EINTR)
      break;
  }
  close(fd);
  return got == len;
}

void ic_os_gettimeofday(struct timeval *tv) {
  gettimeofday(tv, nullptr);
}

void ic_os_uuid_bytes(uint8_t b[16]) {
  if (!ic_os_random_bytes(b, 16))
    fallback_random(b);
  // Version 4 (random) and the RFC 4122 variant.
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
}

int ic_os_vsnprintf(char *dst, size_t dst_size, const char *fmt, va_list args) {
  return vsnprintf(dst, dst_size, fmt, args);
}

int64_t ic_os_monotonic_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int ic_os_thread_start(thrd_t *thr, thrd_start_t func, void *arg) {
  // The thread inherits a full mask, so process signals never land on it.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  int r = thrd_create(thr, func, arg);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return r;
}

uint64_t ic_os_thread_tag(void) {
  // pthread_t is an integer on some systems and a pointer on others.
  pthread_t self = pthread_self();
  uint64_t tag = 0;
  memcpy(&tag, &self, sizeof self < sizeof tag ? sizeof self : sizeof tag);
  return tag;
}

void *ic_os_aligned_calloc(size_t align, size_t size) {
  void *p = nullptr;
  if (posix_memalign(&p, align, size) != 0)
    return nullptr;
  memset(p, 0, size);
  return p;
}

void ic_os_aligned_free(void *p) {
  free(p);
}
