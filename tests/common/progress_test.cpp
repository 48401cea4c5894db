#include "common/progress.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace cvagent {
namespace {

using std::chrono::seconds;
constexpr int64_t kKiB = 1024;
constexpr int64_t kMiB = 1024 * kKiB;
constexpr int64_t kGiB = 1024 * kMiB;

TEST(ProgressFormatTest, Table) {
  struct Case {
    ProgressView view;
    const char* want;
  };
  const Case cases[] = {
      // Nothing known yet: no text at all.
      {{}, ""},
      // A dump against its database's size: an estimate, a rate, the time left.
      {{1288490189, 3650722202LL, TotalKind::kEstimate, {}, 45.0 * kMiB, {}},
       "1.2 GiB of about 3.4 GiB, 45 MiB/s, about 50 s left"},
      // An estimate already passed is dropped, and so is the time left.
      {{5 * kGiB, 4 * kGiB, TotalKind::kEstimate, {}, 10.0 * kMiB, {}}, "5.0 GiB, 10 MiB/s"},
      // An exact total shows its percentage; a finished copy no time left.
      {{512 * kMiB, kGiB, TotalKind::kExact, {}, 64.0 * kMiB, {}},
       "512 MiB of 1.0 GiB (50%), 64 MiB/s, about 8 s left"},
      {{kGiB, kGiB, TotalKind::kExact, {}, 64.0 * kMiB, {}}, "1.0 GiB of 1.0 GiB (100%), 64 MiB/s"},
      // More than the exact total (a file that grew) never shows more than 100%.
      {{3 * kGiB, 2 * kGiB, TotalKind::kExact, {}, {}, {}}, "3.0 GiB of 3.0 GiB (100%)"},
      // No rate (a quiet tool): bytes only, no time left.
      {{900, {}, TotalKind::kExact, {}, {}, {}}, "900 B"},
      {{10 * kKiB - 1, {}, TotalKind::kExact, {}, {}, {}}, "10 KiB"},
      {{1023 * kKiB + 1000, {}, TotalKind::kExact, {}, {}, {}}, "1.0 MiB"},
      // A total known before any byte.
      {{0, 2 * kGiB, TotalKind::kEstimate, {}, {}, {}}, "0 B of about 2.0 GiB"},
      // Only a tool's percentage: its own pace gives the time left.
      {{0, {}, TotalKind::kExact, 45.0, {}, 0.5}, "45%, about 2 min left"},
      {{0, {}, TotalKind::kExact, 10.0, {}, 0.01}, "10%, about 2 h 30 min left"},
      {{0, {}, TotalKind::kExact, 99.6, {}, {}}, "99%"},
      {{0, {}, TotalKind::kExact, 100.0, {}, 1.0}, "100%"},
      // Minutes in the time left.
      {{kGiB, 2 * kGiB, TotalKind::kExact, {}, 1.0 * kMiB, {}},
       "1.0 GiB of 2.0 GiB (50%), 1.0 MiB/s, about 17 min left"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatProgress(c.view), c.want) << c.want;
  }
  EXPECT_EQ(FormatBytes(-5), "0 B");
  EXPECT_EQ(FormatBytes(1023), "1023 B");
  EXPECT_EQ(FormatBytes(1024), "1.0 KiB");
  EXPECT_EQ(FormatBytes(1536 * kGiB), "1.5 TiB");
  EXPECT_EQ(FormatSecondsLeft(0.2), "1 s");
  EXPECT_EQ(FormatSecondsLeft(89), "89 s");
  EXPECT_EQ(FormatSecondsLeft(90), "2 min");
  EXPECT_EQ(FormatSecondsLeft(1e300), FormatSecondsLeft(1e9));
}

TEST(ProgressTest, NumbersNeverGoBackAndTheRateComesFromTheWindow) {
  FakeClock clock;
  Progress p(clock);
  EXPECT_EQ(WithProgress("Dumping sales", &p), "Dumping sales");
  EXPECT_EQ(WithProgress("Dumping sales", nullptr), "Dumping sales");
  p.SetTotal(100 * kMiB, TotalKind::kEstimate);
  p.SetDone(10 * kMiB);
  clock.Advance(seconds(10));
  p.SetDone(30 * kMiB);
  // A smaller reading (a file rewritten, a tool's counter reset) is ignored.
  p.SetDone(5 * kMiB);
  EXPECT_EQ(p.View().done, 30 * kMiB);
  EXPECT_EQ(WithProgress("Dumping sales", &p),
            "Dumping sales: 30 MiB of about 100 MiB, 2.0 MiB/s, about 35 s left");
  // Only the last 30 s count: a burst long ago no longer lifts the rate.
  for (int i = 0; i < 6; ++i) {
    clock.Advance(seconds(10));
    p.SetDone(30 * kMiB + (i + 1) * kMiB);
  }
  ProgressView v = p.View();
  ASSERT_TRUE(v.rate.has_value());
  EXPECT_NEAR(*v.rate, 0.1 * kMiB, 1.0);
  // A reader that went quiet: no rate and no time left, the bytes stay.
  clock.Advance(seconds(20));
  EXPECT_EQ(p.Text(), "36 MiB of about 100 MiB");
}

TEST(ProgressTest, PercentagesFromToolsNeverGoBack) {
  FakeClock clock;
  Progress p(clock);
  p.SetPercent(20);
  clock.Advance(seconds(10));
  p.SetPercent(30);
  p.SetPercent(25);
  p.SetPercent(-1);
  EXPECT_EQ(p.Text(), "30%, about 70 s left");
  // Bytes, once known, win over a percentage.
  p.SetDone(kMiB);
  EXPECT_EQ(p.Text(), "1.0 MiB");
  p.SetPercent(90);
  EXPECT_FALSE(p.View().percent.has_value());
}

TEST(ProgressTest, ReadersAndTheHeartbeatShareItSafely) {
  FakeClock clock;
  Progress p(clock);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int64_t i = 1; i <= 20000; ++i) p.SetDone(i);
    stop = true;
  });
  int64_t last = 0;
  while (!stop) {
    int64_t now = p.View().done;
    EXPECT_GE(now, last);
    last = now;
  }
  writer.join();
  EXPECT_EQ(p.View().done, 20000);
}

TEST(ToolProgressTest, LinesAndReadersOfEachTool) {
  std::vector<std::string> lines;
  LineSplitter split([&](std::string_view l) { lines.emplace_back(l); }, 8);
  // 7-Zip rewrites its progress with backspaces; rclone ends lines with \n, Windows tools
  // with \r\n. A piece may end in the middle of a line.
  split.Feed("  5% 1 + a\b\b\b\b\b\b\b\b\b\b  7% 2 ");
  split.Feed("+ b\r\nlong line that is cut\n\n   \r");
  split.Finish();
  EXPECT_EQ(lines, (std::vector<std::string>{"  5% 1 +", "  7% 2 +", "long lin"}));

  FakeClock clock;
  Progress seven(clock);
  for (const char* l : {"Scanning the drive:", " 12% 3 + data/a.bin", "  9%", " 45%", "100%",
                        "Everything is Ok", "1234% x"}) {
    ReadSevenZipProgressLine(l, seven);
  }
  EXPECT_EQ(seven.View().percent, 100.0);

  Progress json(clock);
  ReadRcloneStatsLine(R"({"level":"info","msg":"x","stats":{"bytes":1048576,)"
                      R"("totalBytes":4194304,"speed":1}})",
                      json);
  ReadRcloneStatsLine(R"j({"level":"info","msg":"Copied (new)","object":"a"})j", json);
  ReadRcloneStatsLine("{not json", json);
  EXPECT_EQ(json.Text(), "1.0 MiB of 4.0 MiB (25%)");

  Progress oneLine(clock);
  ReadRcloneStatsLine("2027/01/04 22:50:01 NOTICE:     1.500 MiB / 3 MiB, 50%, 1 MiB/s, ETA 1s",
                      oneLine);
  ReadRcloneStatsLine("2027/01/04 22:50:01 ERROR : a: Failed to copy: x / y, z", oneLine);
  EXPECT_EQ(oneLine.Text(), "1.5 MiB of 3.0 MiB (50%)");
  // An error text keeps its own lines only.
  EXPECT_EQ(DropRcloneStatsLines("2027/01/04 22:45:22 NOTICE:     1.027 MiB / 2.861 MiB, 36%, "
                                 "1.027 MiB/s, ETA 1s\nERROR : a.bin: Failed to copy: x / y, z\n"
                                 "2027/01/04 22:45:23 NOTICE: 0 B / 0 B, -, 0 B/s, ETA -"),
            "ERROR : a.bin: Failed to copy: x / y, z\n");

  Progress sql(clock);
  for (const char* l : {"10 percent processed.", "Processed 368 pages for database 'x'.",
                        "20 percent processed.", "5 percent processed."}) {
    ReadSqlServerStatsLine(l, sql);
  }
  EXPECT_EQ(sql.Text(), "20%");
}

}  // namespace
}  // namespace cvagent
