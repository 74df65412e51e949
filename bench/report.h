// Rows of the benchmark table printed by scripts/bench.
#pragma once

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

// Prints measurements as fixed-width table rows, a negative verdict leaving the last column blank,
// and reduces samples to their median.
inline void report(const std::string &what, double value, const char *unit,
                   const std::string &target = "", int verdict = -1, int decimals = 1) {
  printf("| %-70s | %12.*f %-6s | %-14s | %-4s |\n", what.c_str(), decimals, value, unit,
         target.c_str(), verdict < 0 ? "" : verdict ? "ok" : "MISS");
  fflush(stdout);
}

// Sorts its own copy, so the caller's order stays.
inline double median(std::vector<double> v) {
  if (v.empty())
    return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  // With an even count the middle two are averaged: 1, 2, 4, 9 gives 3.
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}
