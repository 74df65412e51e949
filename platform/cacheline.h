// The cache line of the target, from this one place: what one thread
// writes is kept this far from what another thread writes (the alignment
// of per-thread tables, and of ic_calloc_lines).
#pragma once

#include <cstddef>
#include <new>

#if defined(__aarch64__) && defined(__APPLE__)
// Apple silicon: 128-byte lines.
inline constexpr std::size_t IC_CACHE_LINE = 128;
#elif defined(__cpp_lib_hardware_interference_size)
// The compiler's own: GCC gives 64 on x86-64 and 256 on arm64 (generic
// tuning, which covers 64-byte lines, 128 on Apple silicon and older
// servers, and 256). The value changes with -mtune, but every object of the
// plug-in is built with the same flags and no layout crosses its one
// export, so the warning about that is off here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winterference-size"
#endif
inline constexpr std::size_t IC_CACHE_LINE = std::hardware_destructive_interference_size;
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#elif defined(__aarch64__)
inline constexpr std::size_t IC_CACHE_LINE = 128;
#else
inline constexpr std::size_t IC_CACHE_LINE = 64;
#endif

// Two lines where they are 64 bytes: x86 processors fetch aligned pairs of
// lines together, so a pair keeps an allocation clear of its neighbours'
// fetches too. Where lines are larger, one.
inline constexpr std::size_t IC_CACHE_PAIR = IC_CACHE_LINE < 128 ? 2 * IC_CACHE_LINE : IC_CACHE_LINE;

static_assert(IC_CACHE_LINE >= 64 && (IC_CACHE_LINE & (IC_CACHE_LINE - 1)) == 0,
              "a cache line is a power of two of at least 64 bytes");
