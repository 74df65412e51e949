// Platform helpers: bounded formatting, random UUID text, the wall clock and
// the heap, the last with a failure switch so tests can make any allocation
// of the plug-in fail.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

// Formats are checked as the C99 printf the plug-in formats with (on
// Windows, mingw's own rather than the system's).
#ifdef _WIN32
#define IC_PRINTF(fmt, args) __attribute__((format(gnu_printf, fmt, args)))
#else
#define IC_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#endif

// Formats into dst (at most dst_size - 1 characters and a NUL) and returns
// the length the whole text needs, or a negative value for a bad format.
int ic_vsnprintf(char *dst, size_t dst_size, const char *fmt, va_list args);
int ic_snprintf(char *dst, size_t dst_size, const char *fmt, ...)
    IC_PRINTF(3, 4);

// Writes a fresh random UUID as 32 lowercase hexadecimal digits and a NUL.
// dst_size must be at least 33; a smaller one is a broken precondition.
void ic_uuid_str(char *dst, size_t dst_size);

// Reports a broken precondition and aborts, in every build type.
[[noreturn]] void ic_assert_fail(const char *expr, const char *source, int line);

// Wall-clock milliseconds since the Unix epoch: seconds * 1000 plus
// microseconds / 1000.
int64_t ic_wallclock_ms(void);

// Monotonic clock in nanoseconds, for measuring durations.
int64_t ic_monotonic_ns(void);

// Heap of the plug-in. They behave as calloc, malloc, free and strdup.
void *ic_calloc(size_t n, size_t size);
void *ic_malloc(size_t size);
void ic_free(void *p);
char *ic_strdup(const char *s);
// A zeroed allocation that starts a cache line (IC_CACHE_LINE; with pair
// on, IC_CACHE_PAIR), so that what one thread writes there shares no line
// with another allocation; released with ic_free_lines. Same failure
// switch.
void *ic_calloc_lines(size_t size, bool pair = false);
void ic_free_lines(void *p);

// Whether a and b are the same text, ASCII letters compared without case.
bool ic_ascii_iequals(const char *a, const char *b);

// A heap copy of s that is well-formed UTF-8, as protobuf strings must be:
// each byte that begins no valid sequence becomes U+FFFD, and the copy is
// cut before the first character that would take it past max_bytes. Valid
// text within the bound is copied byte for byte. None without memory.
char *ic_utf8_dup(const char *s, size_t max_bytes);

// Test seam: the next `skip` allocations succeed and every one after fails,
// until ic_alloc_fail_reset. A negative skip turns failures off.
void ic_alloc_fail_after(int skip);
void ic_alloc_fail_reset(void);
