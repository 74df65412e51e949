/*
 * Tests the platform layer: bounded formatting, random ids, the wall clock, allocation that can be
 * made to fail, blocks aligned to cache lines, and the clean-up of UTF-8 text. The tests don't
 * build on each other. Where Windows and other systems answer differently, the expected value is
 * chosen at compile time. Buffers are filled with a known letter beforehand where a test must tell
 * written bytes from untouched ones.
 */
#include "platform/cacheline.h"
#include "platform/os.h"
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

namespace {
// ic_vsnprintf takes a va_list, so this wraps it for calls with plain arguments and passes its
// result on unchanged.
int fmt(char *dst, size_t size, const char *f, ...) {
  va_list ap;
  va_start(ap, f);
  int r = ic_vsnprintf(dst, size, f, ap);
  va_end(ap);
  return r;
}
}  // namespace

#ifdef _WIN32
const int CUT_600 = -1, CUT_3 = -1;  // the Windows layer answers -1 whenever it cut
#else
const int CUT_600 = 600, CUT_3 = 3;  // the length the whole text needs
#endif

TEST(platform, vsnprintf_cuts_and_reports_full_length) {
  std::string long_text(600, 'x');
  char buf[512];
  memset(buf, 'Q', sizeof buf);
  // 512 bytes hold 511 characters and the NUL. As the buffer was full of Q, the NUL at index 511
  // must come from this call.
  EXPECT_EQ(fmt(buf, sizeof buf, "%s", long_text.c_str()), CUT_600);
  EXPECT_EQ(strlen(buf), 511u);
  EXPECT_EQ(buf[511], '\0');

  char small[8];
  EXPECT_EQ(fmt(small, sizeof small, "%d-%s", 42, "ab"), 5);
  EXPECT_STREQ(small, "42-ab");
  // A size of 1 leaves room for the NUL alone, so the text comes out empty while the result still
  // tells that it was cut.
  EXPECT_EQ(fmt(small, 1, "%s", "abc"), CUT_3);
  EXPECT_EQ(small[0], '\0');
  // The length modifiers z and ll have to be understood on each platform, or the second argument
  // could be read wrongly.
  EXPECT_EQ(fmt(small, sizeof small, "%zd|%lld", static_cast<ssize_t>(-3), 7LL), 4);
  EXPECT_STREQ(small, "-3|7");
}

TEST(platform, uuid_text_form_and_uniqueness) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; i++) {
    char buf[40];
    memset(buf, 'Z', sizeof buf);
    // 16 bytes as two hex digits each, plus the NUL, make 33. The buffer is larger so that a write
    // past the end shows in buf[33].
    ic_uuid_str(buf, 33);
    ASSERT_EQ(buf[32], '\0');
    ASSERT_EQ(buf[33], 'Z') << "nothing written past the NUL";
    ASSERT_EQ(strspn(buf, "0123456789abcdef"), 32u) << buf;
#ifdef _WIN32
    // The GUID's bytes as they lie in memory: its third field, which holds
    // the version, least significant byte first.
    EXPECT_EQ(buf[14], '4') << "version 4: " << buf;
#else
    EXPECT_EQ(buf[12], '4') << "version 4: " << buf;
#endif
    // Digit 16 opens the ninth byte, whose top two bits are 10 in this variant, which leaves 8, 9,
    // a or b. strchr would also find a NUL, but the strspn check above has ruled that out.
    EXPECT_NE(strchr("89ab", buf[16]), nullptr) << "RFC 4122 variant: " << buf;
    seen.insert(buf);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(platform_death, uuid_destination_too_small) {
  char buf[33];
  // 32 is one byte short of 16 * 2 + 1 = 33. The array itself is large enough, so it is the size
  // argument that must end the process. The pattern is a regular expression, hence the escaped *
  // and +.
  EXPECT_DEATH(ic_uuid_str(buf, 32), "dst_size >= 16\\*2\\+1");
}

TEST(platform, wallclock_ms_is_epoch_milliseconds) {
  int64_t a = ic_wallclock_ms();
  // The two bounds also catch a wrong unit: seconds would be about a thousand times too small,
  // microseconds a thousand times too large.
  EXPECT_GT(a, 1700000000000LL);
  EXPECT_LT(a, 4102444800000LL);  // before 2100
  EXPECT_GE(ic_wallclock_ms(), a);
}

#ifdef _WIN32
TEST(platform_windows, wall_clock_moves_in_whole_milliseconds) {
  struct timeval tv;
  for (int i = 0; i < 20; i++) {
    ic_os_gettimeofday(&tv);
    EXPECT_EQ(tv.tv_usec % 1000, 0);
    EXPECT_LT(tv.tv_usec, 1000000);
  }
  struct timespec ts;
  _tthread_timespec_get(&ts, TIME_UTC_BASE);
  // Compares with the last reading of the loop. One second of difference is allowed because the
  // second may turn between the two calls.
  EXPECT_LE(std::abs(static_cast<int64_t>(ts.tv_sec) - tv.tv_sec), 1);
}
#endif

TEST(platform, allocation_failure_seam) {
  // malloc, strdup and calloc draw on one count: the first two calls succeed, the third fails, and
  // after the reset allocation works again.
  ic_alloc_fail_after(2);
  void *a = ic_malloc(8);
  char *b = ic_strdup("x");
  void *c = ic_calloc(1, 8);
  ic_alloc_fail_reset();
  void *d = ic_malloc(8);
  EXPECT_NE(a, nullptr);
  EXPECT_NE(b, nullptr);
  EXPECT_EQ(c, nullptr);
  EXPECT_NE(d, nullptr);
  ic_free(a);
  ic_free(b);
  ic_free(d);
}

TEST(platform, line_allocations_start_a_line_of_the_target) {
#if defined(__x86_64__)
  EXPECT_EQ(IC_CACHE_LINE, 64u);
#elif defined(__aarch64__)
  // A generic arm64 build also runs where lines are 128 bytes (Apple
  // silicon, some servers).
  EXPECT_GE(IC_CACHE_LINE, 128u);
#endif
  // A topic-partition entry's two 64-byte parts fit in one pair.
  EXPECT_GE(IC_CACHE_PAIR, 128u);
  // Makes a block aligned to a pair start a cache line as well.
  EXPECT_EQ(IC_CACHE_PAIR % IC_CACHE_LINE, 0u);
  const struct {
    size_t size;
    bool pair;
  } cases[] = {{1, false}, {64, false}, {65, false}, {320, false}, {1, true}, {888, true}};
  for (const auto &c : cases) {
    const size_t align = c.pair ? IC_CACHE_PAIR : IC_CACHE_LINE;
    // Sixteen blocks are held at once, so that a single block aligned by chance can't pass the
    // test. They go back through ic_free_lines, the counterpart of ic_calloc_lines.
    void *p[16];
    for (auto &q : p) {
      q = ic_calloc_lines(c.size, c.pair);
      ASSERT_NE(q, nullptr);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(q) % align, 0u) << c.size << (c.pair ? " pair" : "");
      EXPECT_EQ(static_cast<unsigned char *>(q)[c.size - 1], 0) << "zeroed";
    }
    for (void *q : p)
      ic_free_lines(q);
  }
}

TEST(platform, utf8_copy_replaces_invalid_bytes_and_cuts_at_a_character) {
  const std::string R = "\xEF\xBF\xBD";  // U+FFFD
  // max counts bytes without the NUL, and each invalid byte becomes a U+FFFD of three bytes. So
  // "a\xFF" would need 1 + 3 = 4 bytes, and with max 3 just "a" remains.
  struct {
    std::string in;
    size_t max;
    std::string out;
  } cases[] = {
      {"plain-ascii", 511, "plain-ascii"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", 511, "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"app\xFF\xFE", 511, "app" + R + R},
      {"\xC0\xAF", 511, R + R},                   // overlong '/'
      {"\xED\xA0\x80", 511, R + R + R},           // a surrogate
      {"\xF4\x90\x80\x80", 511, R + R + R + R},   // above U+10FFFF
      {"ab\xE2\x82", 511, "ab" + R + R},          // cut short
      {"\xE9t\xE9", 511, R + "t" + R},            // Latin-1
      {"ab\xC3\xA9", 3, "ab"},                    // no half character
      {"ab\xC3\xA9", 4, "ab\xC3\xA9"},
      {"a\xFF", 3, "a"},                          // no room for the replacement
      {"", 511, ""},
  };
  for (const auto &c : cases) {
    char *out = ic_utf8_dup(c.in.c_str(), c.max);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(std::string(out), c.out) << "'" << c.in << "' max " << c.max;
    EXPECT_LE(strlen(out), c.max);
    ic_free(out);
  }
  // 600 two-byte characters: 255 of them fit in 511 bytes.
  std::string long_id;
  for (int i = 0; i < 600; i++)
    long_id += "\xC3\xA9";
  char *out = ic_utf8_dup(long_id.c_str(), 511);
  // 255 characters take 510 bytes. The 511th byte stays unused, as it could hold only half a
  // character.
  EXPECT_EQ(std::string(out), long_id.substr(0, 510));
  ic_free(out);
}
