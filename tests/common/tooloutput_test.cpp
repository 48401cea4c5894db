#include "common/tooloutput.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "common/cp866.h"
#include "common/fs.h"
#include "common/paths.h"
#include "common/utf8.h"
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

#ifndef _WIN32
TEST(ToolLogs, AToolLogFolderPlantedAsALinkIsNeverWrittenThrough) {
  test::TempDir dir, elsewhere;
  test::ScopedEnv data("ProgramData", dir.path());
  std::filesystem::create_directories(FsPath(paths::Join(dir.path(), "CorvaneAgent")));
  std::filesystem::create_directory_symlink(FsPath(elsewhere.path()), FsPath(ToolLogFolder()));
  auto log = NewToolLog();
  EXPECT_FALSE(log.ok());
  // The message is still cut, and names no file.
  const std::string got = BoundedToolText(std::string(300, 'x'), "psql", 10);
  EXPECT_NE(got.find("bytes of psql's messages left out ...]"), std::string::npos) << got;
  EXPECT_TRUE(std::filesystem::is_empty(FsPath(elsewhere.path())));
}
#endif

TEST(ToolLogs, FileTextIsBoundedAndStaysReadable) {
  const std::string kCyrillic = "\xd0\x9f\xd0\xb0\xd1\x80\xd0\xbe\xd0\xbb\xd1\x8c";
  auto bounded = [](const std::string& path, size_t keep = kToolOutputKeep) {
    return BoundedFileText(path, "7-Zip", keep).text;
  };
  test::TempDir dir;
  // Short logs come whole: trimmed, and code page 866 decoded.
  EXPECT_EQ(bounded(dir.WriteFile("short.log", "\n  \x8e\xe8\xa8\xa1\xaa\xa0\n")),
            "\xd0\x9e\xd1\x88\xd0\xb8\xd0\xb1\xd0\xba\xd0\xb0");  // "Ошибка"
  EXPECT_EQ(bounded(dir.Sub("missing.log")), "");
  EXPECT_EQ(bounded(dir.WriteFile("empty.log", "")), "");

  // A long UTF-8 log whose cuts fall inside two-byte letters: both ends stay UTF-8 and
  // are not read as code page 866.
  // With "AB" first, letters start at even offsets: an odd `keep` ends the head on a
  // letter's first byte and starts the tail on a letter's second byte.
  std::string body = "AB";
  for (int i = 0; i < 1000; ++i) body += kCyrillic;
  const std::string path = dir.WriteFile("long.log", body);
  const std::string got = bounded(path, 1001);
  EXPECT_TRUE(utf8::Valid(got));
  const size_t marker = got.find(" bytes of 7-Zip's messages left out ...]");
  ASSERT_NE(marker, std::string::npos);
  EXPECT_EQ(got.substr(0, 100), body.substr(0, 100));
  EXPECT_EQ(got.substr(got.size() - 100), body.substr(body.size() - 100));
  EXPECT_NE(got.find(fmt::format("[... {} bytes", body.size() - 2000)), std::string::npos) << got;
}

}  // namespace
}  // namespace cvagent
