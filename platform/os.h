// The operating-system seam: the only functions whose bodies differ between
// systems. A port adds one os_<system>.cpp beside os_posix.cpp.
#pragma once

#include "platform/tinycthread.h"

#include <sys/time.h>
#include <cstdarg>
#include <cstddef>
#include <cstdint>

// Fills buf with len bytes from the system's random source; false when none
// could be read.
[[nodiscard]] bool ic_os_random_bytes(void *buf, size_t len);

// Reads the wall clock as seconds and microseconds since the Unix epoch.
void ic_os_gettimeofday(struct timeval *tv);

// A new random (version 4) UUID as 16 bytes, in the order the text form
// writes them.
void ic_os_uuid_bytes(uint8_t out[16]);

// Bounded formatting as ic_vsnprintf gives it on this system.
int ic_os_vsnprintf(char *dst, size_t dst_size, const char *fmt, va_list args);

// A monotonic clock in nanoseconds.
int64_t ic_os_monotonic_ns(void);

// Starts a thread that no process signal is delivered to (on systems with
// signals): thrd_create with every signal blocked around it.
int ic_os_thread_start(thrd_t *thr, thrd_start_t func, void *arg);

// A number that tells the calling thread from every other running thread,
// cheap enough to read for every message.
uint64_t ic_os_thread_tag(void);

// Zeroed memory of size bytes starting at a multiple of align (a power of
// two, at most 4096), released with ic_os_aligned_free; none without memory.
void *ic_os_aligned_calloc(size_t align, size_t size);
void ic_os_aligned_free(void *p);
