#include "common/tooloutput.h"

#include <gtest/gtest.h>

#include "common/fs.h"
#include "common/paths.h"
#include "support/temp_dir.h"

namespace cvagent {
namespace {

TEST(ToolLogs, OnlyTheNewestAreKeptAndForeignFilesStay) {
  test::TempDir dir;
  test::ScopedEnv data("ProgramData", dir.path());
  const std::string folder = ToolLogFolder();
  auto first = NewToolLog();
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_EQ(paths::Dir(*first), folder);
  test::TempDir::WriteFileAt(paths::Join(folder, "notes.txt"), "the operator's");
  std::vector<std::string> made = {*first};
  for (size_t k = 1; k < kToolLogsKept + 3; ++k) {
    auto log = NewToolLog();
    ASSERT_TRUE(log.ok());
    made.push_back(*log);
  }
  size_t kept = 0;
  for (const std::string& p : made) kept += PathExists(p) ? 1 : 0;
  EXPECT_EQ(kept, kToolLogsKept);
  EXPECT_TRUE(PathExists(made.back()));
  EXPECT_TRUE(PathExists(paths::Join(folder, "notes.txt")));
}

TEST(ToolLogs, ATextLongerThanTwoEndsIsCutAndKeptWhole) {
  test::TempDir dir;
  test::ScopedEnv data("ProgramData", dir.path());
  EXPECT_EQ(BoundedToolText("  short\n", "psql", 8), "short");
  const std::string text = "0123456789" + std::string(100, 'x') + "abcdefghij";
  const std::string got = BoundedToolText(text, "psql", 10);
  const std::string marker = "; the whole text is in ";
  const size_t at = got.find(marker);
  ASSERT_NE(at, std::string::npos) << got;
  EXPECT_EQ(got.rfind("0123456789\n[... 100 bytes of psql's messages left out", 0), 0u) << got;
  EXPECT_EQ(got.substr(got.size() - 10), "abcdefghij");
  const std::string log = got.substr(at + marker.size(), got.find(" ...]") - at - marker.size());
  EXPECT_EQ(test::ReadFileText(log), text);

  // A run's log: removed when whole in the text, kept when cut.
  auto shortLog = NewToolLog(), longLog = NewToolLog();
  ASSERT_TRUE(shortLog.ok() && longLog.ok());
  test::TempDir::WriteFileAt(*shortLog, "fine\n");
  test::TempDir::WriteFileAt(*longLog, text);
  EXPECT_EQ(TakeToolLog(*shortLog, "7-Zip", 10), "fine");
  EXPECT_FALSE(PathExists(*shortLog));
  EXPECT_NE(TakeToolLog(*longLog, "7-Zip", 10).find(*longLog), std::string::npos);
  EXPECT_TRUE(PathExists(*longLog));
}

}  // namespace
}  // namespace cvagent
