// What the tests' second plug-in (other_plugin.cpp) saw, summed over every
// client it was loaded for, and what it is told to do. The test holds the
// library open and reaches this through dlsym, so that it outlives the
// configurations that load the plug-in.
#pragma once

#include <atomic>

struct other_plugin_state {
  std::atomic<long> producers{0}, consumers{0}, destroys{0};
  std::atomic<long> sends{0}, acks_ok{0}, acks_failed{0}, consumed{0};
  // A partition that on_send moves every produced message to; -1: none.
  std::atomic<int> move_to{-1};
  void reset() {
    for (std::atomic<long> *c : {&producers, &consumers, &destroys, &sends, &acks_ok, &acks_failed,
                                 &consumed})
      *c = 0;
    move_to = -1;
  }
};

// The exported name of the plug-in's one other_plugin_state.
inline constexpr char OTHER_PLUGIN_SYMBOL[] = "other_plugin_shared";
