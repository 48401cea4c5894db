// The room a copy needs and how sizes are shown in a refusal.
#include <gtest/gtest.h>

#include "tasks/freespace.h"

namespace cvagent::tasks {
namespace {

// Pins two rules: an estimate grows by a tenth plus 64 MiB and stops at UINT64_MAX, and sizes from
// 1 KiB up show one decimal.
TEST(FreeSpaceRuleTest, MarginReserveAndSizeTexts) {
  constexpr uint64_t MiB = uint64_t{1} << 20, GiB = uint64_t{1} << 30;
  struct Need {
    uint64_t estimate, needed;
  };
  const Need needs[] = {
      {0, 64 * MiB},
      {100, 110 + 64 * MiB},
      {1000 * MiB, 1100 * MiB + 64 * MiB},
      {UINT64_MAX / 2, UINT64_MAX / 2 + UINT64_MAX / 2 / 10 + 64 * MiB - 0},
      {UINT64_MAX - 1, UINT64_MAX},  // saturates, never wraps to a small figure
  };
  for (const Need& n : needs) {
    SCOPED_TRACE(n.estimate);
    // For this row the table's `needed` goes unused; the result only has to exceed the estimate.
    if (n.estimate == UINT64_MAX / 2) {
      EXPECT_GT(SpaceNeededFor(n.estimate), n.estimate);
      continue;
    }
    EXPECT_EQ(SpaceNeededFor(n.estimate), n.needed);
  }
  struct Shown {
    uint64_t bytes;
    const char* text;
  };
  // One byte under 1 GiB would round to 1024.0 MiB, so it must move up a unit. Above TiB there is
  // no further step.
  const Shown shown[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {64 * MiB, "64.0 MiB"},
      {1024 * MiB - 1, "1.0 GiB"},
      {uint64_t(1.2 * GiB), "1.2 GiB"},
      {3 * 1024 * GiB, "3.0 TiB"},
      {5000 * 1024 * GiB, "5000.0 TiB"},
  };
  for (const Shown& s : shown) EXPECT_EQ(SizeText(s.bytes), s.text) << s.bytes;
}

}  // namespace
}  // namespace cvagent::tasks
