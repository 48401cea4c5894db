/*
 * Writes through Logger into temporary directories and reads the files back to check what reached
 * the disk. The tests cover the stamp before each message, the switch that suspends local writing,
 * creation of the file, and whole lines under concurrent use. The last test checks the time format
 * without a logger.
 */
#include "runtime/logger.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace cvagent::runtime {
namespace {

using test::ReadFileText;
using test::TempDir;

// A final newline adds no empty element, so the count equals the number of lines written.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST(LoggerTest, AppendsStampedLinesAndObeysTheSwitch) {
  TempDir dir;
  const std::string file = dir.WriteFile("agent.log", "old line\n");
  Logger logger(file, SystemClock());
  logger.Printf("first {}", 1);
  logger.SetEnableLocalLog(false);
  logger.Printf("console only");
  logger.SetEnableLocalLog(true);
  logger.Printf("two\nlines");

  const std::string text = ReadFileText(file);
  EXPECT_EQ(text.find('\r'), std::string::npos);
  auto got = lines(text);
  // One old line, one for the first message and two for the last; the message sent while the
  // switch was off leaves nothing.
  ASSERT_EQ(got.size(), 4u) << text;
  EXPECT_EQ(got[0], "old line");
  const std::regex stamped(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} (.*))");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(got[1], m, stamped)) << got[1];
  EXPECT_EQ(m[1], "first 1");
  ASSERT_TRUE(std::regex_match(got[2], m, stamped)) << got[2];
  EXPECT_EQ(m[1], "two");
  EXPECT_EQ(got[3], "lines");  // a message of several lines keeps them, after one stamp
}

TEST(LoggerTest, CreatesTheFileOnFirstLine) {
  TempDir dir;
  const std::string file = dir.Sub("new.log");
  Logger logger(file, SystemClock());
  logger.Printf("hello");
  EXPECT_NE(ReadFileText(file).find(" hello\n"), std::string::npos);
}

TEST(LoggerTest, ConcurrentLinesNeverMix) {
  TempDir dir;
  const std::string file = dir.Sub("c.log");
  Logger logger(file, SystemClock());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&logger, t] {
      // Each thread repeats its own letter, 0 with a up to 3 with d, so interleaved writes would
      // break the pattern below.
      for (int i = 0; i < 200; ++i) logger.Printf("thread-{}-{}", t, std::string(200, 'a' + t));
    });
  }
  for (auto& th : threads) th.join();
  auto got = lines(ReadFileText(file));
  ASSERT_EQ(got.size(), 800u);
  // The back-reference asks for 199 more of the captured letter, 200 in all.
  const std::regex whole(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} thread-(\d)-([a-d])\2{199})");
  for (const auto& l : got) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, whole)) << l;
    EXPECT_EQ(m[2].str()[0], 'a' + (m[1].str()[0] - '0'));
  }
}

TEST(LoggerTest, TimeFormat) {
  // 2026-01-02 03:04:05 local time, built from the local calendar.
  std::tm tm{};
  // Years count from 1900 and months from 0.
  tm.tm_year = 126;
  tm.tm_mon = 0;
  tm.tm_mday = 2;
  tm.tm_hour = 3;
  tm.tm_min = 4;
  tm.tm_sec = 5;
  // Lets mktime work out daylight saving for the local zone.
  tm.tm_isdst = -1;
  const WallTime t = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  EXPECT_EQ(FormatLocalTime(t), "2026-01-02 03:04:05");
  EXPECT_EQ(FormatLocalTime(t, '/'), "2026/01/02 03:04:05");
}

}  // namespace
}  // namespace cvagent::runtime
