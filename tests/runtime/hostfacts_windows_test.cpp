#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "runtime/osversion.h"
#include "runtime/sysload.h"

namespace cvagent::runtime {
namespace {

TEST(HostFactsWindowsTest, VersionAndLoadFromTheSystem) {
  std::string text = GetOsVersionString(RealProcessRunner());
  // Wine answers `reg query` like Windows, so the product name must have been found.
  EXPECT_NE(text, "Windows (version unknown)");
  EXPECT_FALSE(text.empty());

  auto mem = getMemoryStatus();
  ASSERT_TRUE(mem.has_value());
  EXPECT_GT(mem->TotalMB, 0);
  EXPECT_LE(mem->AvailableMB, mem->TotalMB);

  SystemLoadSampler sampler(getSystemTimes, getMemoryStatus);
  EXPECT_FALSE(sampler.Sample().CPUValid);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  SystemLoadInfo second = sampler.Sample();
  EXPECT_TRUE(second.CPUValid);
  EXPECT_LE(second.CPUUsagePercent, 100);
}

}  // namespace
}  // namespace cvagent::runtime
