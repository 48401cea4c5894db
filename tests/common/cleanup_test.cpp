#include "common/cleanup.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <utility>

namespace cvagent {
namespace {

TEST(CleanupTest, RunsOnceOnEveryWayOutUnlessDismissed) {
  int runs = 0;
  { Cleanup c([&] { ++runs; }); }
  EXPECT_EQ(runs, 1);
  try {
    Cleanup c([&] { ++runs; });
    throw std::runtime_error("x");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(runs, 2);
  {
    Cleanup c([&] { ++runs; });
    c.Dismiss();
  }
  EXPECT_EQ(runs, 2);
  // A moved guard runs once, from where it ended up.
  {
    Cleanup a([&] { ++runs; });
    Cleanup b(std::move(a));
  }
  EXPECT_EQ(runs, 3);
}

}  // namespace
}  // namespace cvagent
