// Checks the links of a tail queue: every prev points at the forward link
// that points at its entry, and last is the final forward link.
#pragma once

#include "metrics/tailq.h"

#include <gtest/gtest.h>

#include <vector>

template <auto Link, typename T>
std::vector<T *> tailq_checked(const tailq_head<T> &head) {
  std::vector<T *> out;
  T *const *expect_prev = &head.first;
  for (T *e = head.first; e && out.size() < 100000; e = (e->*Link).next) {
    EXPECT_EQ((e->*Link).prev, expect_prev) << "bad prev at position " << out.size();
    out.push_back(e);
    expect_prev = &(e->*Link).next;
  }
  EXPECT_EQ(head.last, expect_prev) << "last does not end the list";
  return out;
}
