/*
 * Formatting, UUID text, clocks, heap access and text helpers, built on the C library and the
 * ic_os_ calls. The allocating functions first ask alloc_should_fail, which reads two process-wide
 * atomics set by ic_alloc_fail_after; the string copies allocate through ic_malloc and so obey the
 * same switch. Memory from ic_calloc_lines has to go back through ic_free_lines, the rest through
 * ic_free. A failed allocation comes back as a null pointer, while a broken precondition aborts.
 */
#include "platform/platform.h"

#include "platform/cacheline.h"
#include "platform/os.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

int ic_vsnprintf(char *dst, size_t dst_size, const char *fmt, va_list args) {
  return ic_os_vsnprintf(dst, dst_size, fmt, args);
}

int ic_snprintf(char *dst, size_t dst_size, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = ic_vsnprintf(dst, dst_size, fmt, ap);
  va_end(ap);
  return r;
}

void ic_uuid_str(char *dst, size_t dst_size) {
  if (!(dst_size >= 16*2+1))
    ic_assert_fail("dst_size >= 16*2+1", "platform", __LINE__);
  static const char hex[] = "0123456789abcdef";
  uint8_t b[16];
  ic_os_uuid_bytes(b);
  // High half of the byte first, so 0x4f becomes "4f"; 16 bytes fill dst[0] to dst[31].
  for (int i = 0; i < 16; i++) {
    dst[2 * i] = hex[b[i] >> 4];
    dst[2 * i + 1] = hex[b[i] & 0x0f];
  }
  dst[32] = '\0';
}

void ic_assert_fail(const char *expr, const char *source, int line) {
  // Kept in release builds too: a broken precondition here must stop the
  // process rather than write past a buffer.
  fprintf(stderr, "%s:%d: Assertion `%s' failed.\n", source, line, expr);
  abort();
}

int64_t ic_wallclock_ms(void) {
  struct timeval tv;
  ic_os_gettimeofday(&tv);
  // Widened before multiplying: a 32-bit tv_sec times 1000 would overflow.
  return static_cast<int64_t>(tv.tv_sec) * 1000 + static_cast<int64_t>(tv.tv_usec) / 1000;
}

int64_t ic_monotonic_ns(void) {
  return ic_os_monotonic_ns();
}

namespace {
std::atomic<bool> alloc_fail_armed{false};
std::atomic<int> alloc_fail_skip{0};

bool alloc_should_fail() {
  if (!alloc_fail_armed.load(std::memory_order_relaxed))
    return false;
  // fetch_sub yields the value before the decrement. With a skip of 2, calls see 2 and 1 and
  // succeed, then 0, -1 and so on fail.
  if (alloc_fail_skip.fetch_sub(1, std::memory_order_relaxed) > 0)
    return false;
  errno = ENOMEM;
  return true;
}
}  // namespace

void *ic_calloc(size_t n, size_t size) {
  return alloc_should_fail() ? nullptr : calloc(n, size);
}

void *ic_malloc(size_t size) {
  return alloc_should_fail() ? nullptr : malloc(size);
}

void ic_free(void *p) {
  free(p);
}

// On Windows this memory comes from _aligned_malloc, which plain free cannot release.
void *ic_calloc_lines(size_t size, bool pair) {
  return alloc_should_fail() ? nullptr
                             : ic_os_aligned_calloc(pair ? IC_CACHE_PAIR : IC_CACHE_LINE, size);
}

void ic_free_lines(void *p) {
  ic_os_aligned_free(p);
}

char *ic_strdup(const char *s) {
  size_t n = strlen(s) + 1;
  auto *d = static_cast<char *>(ic_malloc(n));
  if (d)
    memcpy(d, s, n);
  return d;
}

void ic_alloc_fail_after(int skip) {
  alloc_fail_skip.store(skip, std::memory_order_relaxed);
  alloc_fail_armed.store(skip >= 0, std::memory_order_relaxed);
}

void ic_alloc_fail_reset(void) {
  alloc_fail_armed.store(false, std::memory_order_relaxed);
}

namespace {

// Length of the well-formed UTF-8 sequence at p (RFC 3629: no overlong
// forms, no surrogates, nothing above U+10FFFF), 0 when there is none.
size_t utf8_sequence(const unsigned char *p) {
  unsigned c = p[0];
  auto cont = [](unsigned b, unsigned lo = 0x80, unsigned hi = 0xBF) { return b >= lo && b <= hi; };
  if (c < 0x80)
    return 1;
  // 0x80 to 0xBF are stray continuation bytes; 0xC0 and 0xC1 could only start overlong forms.
  if (c < 0xC2)
    return 0;
  if (c < 0xE0)
    return cont(p[1]) ? 2 : 0;
  // The second byte's range narrows for two leads: E0 needs at least A0 (no overlong forms), ED at
  // most 9F (no surrogates). ED A0 80, which would be U+D800, therefore gives 0.
  if (c < 0xF0)
    return cont(p[1], c == 0xE0 ? 0xA0 : 0x80, c == 0xED ? 0x9F : 0xBF) && cont(p[2]) ? 3 : 0;
  if (c < 0xF5)
    return cont(p[1], c == 0xF0 ? 0x90 : 0x80, c == 0xF4 ? 0x8F : 0xBF) && cont(p[2]) &&
                   cont(p[3])
               ? 4
               : 0;
  return 0;
}

const char REPLACEMENT[] = "\xEF\xBF\xBD";  // U+FFFD

}  // namespace

char *ic_utf8_dup(const char *s, size_t max_bytes) {
  // A NUL ends every sequence check early, so reading p[1..3] stays inside
  // the string.
  const auto *p = reinterpret_cast<const unsigned char *>(s);
  // First pass: measure the output. A bad byte takes 3 bytes, so the copy can outgrow s. With
  // max_bytes 4, "ab" followed by byte FF stops at out = 2, since 2 + 3 exceeds 4.
  size_t out = 0, in = 0;
  for (size_t n; p[in]; in += n ? n : 1) {
    n = utf8_sequence(p + in);
    size_t w = n ? n : sizeof REPLACEMENT - 1;
    if (out + w > max_bytes)
      break;
    out += w;
  }
  auto *dst = static_cast<char *>(ic_malloc(out + 1));
  if (!dst)
    return nullptr;
  size_t o = 0;
  // The second pass repeats the same steps and stops at the measured length, so it never writes
  // past out.
  for (size_t i = 0, n; o < out; i += n ? n : 1) {
    n = utf8_sequence(p + i);
    if (n) {
      memcpy(dst + o, s + i, n);
      o += n;
    } else {
      memcpy(dst + o, REPLACEMENT, sizeof REPLACEMENT - 1);
      o += sizeof REPLACEMENT - 1;
    }
  }
  dst[out] = '\0';
  return dst;
}

bool ic_ascii_iequals(const char *a, const char *b) {
  for (; *a && *b; a++, b++) {
    char ca = (*a >= 'A' && *a <= 'Z') ? static_cast<char>(*a - 'A' + 'a') : *a;
    char cb = (*b >= 'A' && *b <= 'Z') ? static_cast<char>(*b - 'A' + 'a') : *b;
    if (ca != cb)
      return false;
  }
  // At least one text has ended here; they match only if both have. "ab" against "abc" compares
  // NUL with 'c'.
  return *a == *b;
}
