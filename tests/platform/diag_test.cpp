#include "platform/diag.h"
#include "support/stderr_capture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

TEST(diag_log, levels_and_cutting) {
  struct {
    bool instance;
    int debug, level;
    bool written;
  } cases[] = {
      {false, 0, 0, true}, {false, 0, 1, false}, {true, 0, 1, false},
      {true, 1, 1, true},  {true, 0, 0, true},
  };
  char id[] = "cid";
  diag d{id, 0};
  for (const auto &c : cases) {
    d.debug = c.debug;
    stderr_capture err;
    diag_log(c.instance ? &d : nullptr, c.level, "hello %d", 7);
    std::string want = c.instance ? "QVIC: cid: hello 7\n" : "QVIC: : hello 7\n";
    EXPECT_EQ(err.take(), c.written ? want : "") << c.instance << c.debug << c.level;
  }
  std::string big(600, 'm');
  stderr_capture err;
  diag_log(&d, 0, "%s", big.c_str());
  EXPECT_EQ(err.take(), "QVIC: cid: " + big.substr(0, 511) + "\n");
  // Outside text is printed as it is, never used as a format.
  stderr_capture err2;
  diag_log(&d, 0, "topic \"%s\"", "%n%s%x");
  EXPECT_EQ(err2.take(), "QVIC: cid: topic \"%n%s%x\"\n");
}

TEST(diag_limiter, one_line_per_interval_at_every_clock_reading) {
  const int64_t MIN = INT64_MIN, MAX = INT64_MAX, H = DIAG_HOUR_MS;
  struct {
    bool written;  // a line was written before, at last
    int64_t last, now, interval;
    bool due;
  } cases[] = {
      {false, 0, MIN, H, true},  // the first line, whatever the clock says
      {false, 0, MAX, H, true},
      {true, 0, H - 1, H, false},
      {true, 0, H, H, true},  // an interval exactly
      {true, 1700000000000, 1700000000000 + H - 1, H, false},
      {true, 1700000000000, 1700000000000 + H, H, true},
      {true, H, 0, H, false},  // earlier than the last line
      {true, MAX, MIN, H, false},
      {true, MAX - 10, MAX, H, false},  // last + interval is past the range
      {true, MAX - H, MAX, H, true},
      {true, MIN, MAX, H, true},  // the difference takes all 64 bits
      {true, MIN, MIN + H - 1, H, false},
      {true, -5, H - 5, H, true},
      {true, 7, 7, 0, true},  // no interval: every line
      {true, 0, MAX, MAX, true},
      {true, -1, MAX - 1, MAX, true},
      {true, 0, MAX - 1, MAX, false},
  };
  for (const auto &c : cases) {
    diag_limiter l{};
    if (c.written)
      diag_mark(&l, c.last);
    EXPECT_EQ(diag_due(&l, c.now, c.interval), c.due)
        << c.written << " " << c.last << " " << c.now << " " << c.interval;
    // Taking marks the line only when it was due.
    const diag_limiter before = l;
    EXPECT_EQ(diag_take(&l, c.now, c.interval), c.due);
    EXPECT_TRUE(l.written || !c.due);
    EXPECT_EQ(l.last_ms, c.due ? c.now : before.last_ms);
  }
}
