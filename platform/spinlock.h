// A lock of one word for critical sections of a few dozen instructions
// (recording one message, handing a topic-partition's windows over to the
// publishing pass): no system call when free, and a waiter spins briefly,
// then yields, so a holder that lost its CPU gets it back.
#pragma once

#include "platform/tinycthread.h"

#include <atomic>
#include <cstdint>

namespace ic_spin_detail {
// A short wait that tells the CPU this is a spin. x86's pause waits tens
// of cycles or more; arm64's yield is a no-op on most cores, so that 200 of
// them would send a waiter to thrd_yield before a holder of a few dozen
// instructions is done: arm64 waits with isb, which drains the pipeline
// first.
inline void pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("isb" ::: "memory");
#endif
}
}  // namespace ic_spin_detail

// The word is 0 when free: a zeroed allocation holds a free lock.
inline void ic_spin_lock(uint32_t *word) {
  std::atomic_ref<uint32_t> w(*word);
  for (int spins = 0;; spins++) {
    if (w.load(std::memory_order_relaxed) == 0 && w.exchange(1, std::memory_order_acquire) == 0)
      return;
    if (spins < 200)
      ic_spin_detail::pause();
    else
      thrd_yield();
  }
}

// Takes the lock only if it is free.
inline bool ic_spin_trylock(uint32_t *word) {
  std::atomic_ref<uint32_t> w(*word);
  return w.load(std::memory_order_relaxed) == 0 && w.exchange(1, std::memory_order_acquire) == 0;
}

inline void ic_spin_unlock(uint32_t *word) {
  std::atomic_ref<uint32_t>(*word).store(0, std::memory_order_release);
}
