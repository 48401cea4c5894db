/*
 * Queries the real machine through the real process runner, so it checks shape and range instead
 * of fixed values. A missing pg_dump skips its test, and a missing os-release file drops only the
 * name check. The load test samples twice with a pause between, because a load figure comes from
 * the difference between two counter readings.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "runtime/osversion.h"
#include "runtime/sysload.h"
#include "runtime/pgdumpversion.h"

namespace cvagent::runtime {
namespace {

TEST(HostFactsPosixTest, RealPgDumpGivesItsVersion) {
  std::string path;
  // The first path that can be executed wins, and the pattern below accepts only major version 15.
  for (const char* p : {"/usr/lib/postgresql/15/bin/pg_dump", "/usr/bin/pg_dump"}) {
    if (access(p, X_OK) == 0) {
      path = p;
      break;
    }
  }
  if (path.empty()) GTEST_SKIP() << "pg_dump is not installed";
  auto version = GetPgDumpVersion(path, RealProcessRunner());
  ASSERT_TRUE(version.has_value());
  EXPECT_TRUE(std::regex_match(*version, std::regex(R"(15\.\d+)"))) << *version;
}

TEST(HostFactsPosixTest, OsVersionNamesDistributionAndKernel) {
  std::string text = GetOsVersionString(RealProcessRunner());
  EXPECT_THAT(text, ::testing::HasSubstr(" (kernel "));
  EXPECT_EQ(text.back(), ')');
  std::ifstream in("/etc/os-release");
  if (in) {
    std::stringstream ss;
    ss << in.rdbuf();
    std::string pretty = parseOsReleasePrettyName(ss.str());
    if (!pretty.empty()) {
      // rfind with position 0 can match only at the very start, which makes this a prefix check.
      EXPECT_EQ(text.rfind(pretty, 0), 0u) << text;
    }
  }
}

TEST(HostFactsPosixTest, RealMemoryAndLoad) {
  auto mem = getMemoryStatus();
  ASSERT_TRUE(mem.has_value());
  EXPECT_GT(mem->TotalMB, 0);
  EXPECT_GT(mem->AvailableMB, 0);
  EXPECT_LE(mem->AvailableMB, mem->TotalMB);

  SystemLoadInfo first = GetSystemLoadInfo();
  EXPECT_TRUE(first.MemoryValid);
  // The tick counters move every 10 ms per processor.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  SystemLoadInfo second = GetSystemLoadInfo();
  EXPECT_TRUE(second.CPUValid);
  EXPECT_GE(second.CPUUsagePercent, 0);
  EXPECT_LE(second.CPUUsagePercent, 100);
}

}  // namespace
}  // namespace cvagent::runtime
