#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include <filesystem>
#include <regex>

#include "common/fs.h"
#include "common/paths.h"
#include "common/settings.h"
#include "support/file_age.h"
#include "support/recording_log.h"
#include "support/temp_dir.h"
#include "support/test_links.h"
#include "tasks/storage.h"
#include "tasks/tempdir.h"
#include "tasks/utils.h"

namespace cvagent::tasks {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using paths::Flavor;

// An empty setting falls back to the default parent, a filled one replaces it. In both cases the
// work goes into a "cvtemp" folder below, so cleanup never works on the chosen folder itself.
TEST(WorkAreaTest, Folders) {
  test::TempDir dir;
  test::ScopedEnv pd("ProgramData", dir.path());
  tempDirSetting.clear();
  EXPECT_EQ(defaultTempParent(), paths::Join(dir.path(), "CorvaneAgent"));
  EXPECT_EQ(tempBase(), paths::Join(dir.path(), "CorvaneAgent", "cvtemp"));
  tempDirSetting = dir.Sub("work");
  EXPECT_EQ(tempBase(), paths::Join(dir.path(), "work", "cvtemp"));
  tempDirSetting.clear();
}

// An empty ProgramData counts as unset. Otherwise the result would be a relative path that depends
// on the current directory.
TEST(WorkAreaTest, DataFolderWithoutProgramData) {
  test::ScopedEnv pd("ProgramData", "");
  const std::string want = paths::Native() == Flavor::kWindows
                               ? "C:\\ProgramData\\CorvaneAgent"
                               : "/var/lib/CorvaneAgent";
  EXPECT_EQ(defaultTempParent(), want);
}

TEST(WorkAreaTest, StagingRootIsFreshAndPrivate) {
  test::TempDir dir;
  tempDirSetting = dir.path();
  auto a = StagingRoot();
  auto b = StagingRoot();
  // Cleared before the checks, because a failed ASSERT returns at once and would leave the setting
  // for the tests that follow.
  tempDirSetting.clear();
  ASSERT_TRUE(a.ok()) << a.error().Message();
  ASSERT_TRUE(b.ok());
  EXPECT_NE(*a, *b);
  // regex_match has to cover the whole name: exactly 32 lowercase hex digits, with nothing before
  // or after.
  EXPECT_TRUE(std::regex_match(paths::Base(*a), std::regex("[0-9a-f]{32}")));
  EXPECT_EQ(paths::Dir(*a), paths::Join(dir.path(), "cvtemp"));
  EXPECT_TRUE(fs::is_directory(FsPath(*a)));
  if (paths::Native() == Flavor::kPosix) {
    // Database dumps pass through this folder, so on POSIX only the owner may enter it.
    EXPECT_EQ(fs::status(FsPath(*a)).permissions() & fs::perms::all, fs::perms::owner_all);
  }
}

// With a failing random source every staging name is the same; the second folder must
// fail instead of sharing the first one's files.
TEST(WorkAreaTest, StagingLeafIsCreatedExclusively) {
  test::TempDir dir;
  // The parent "a" does not exist yet. createFreshDir has to make the parents as needed but must
  // insist on creating the last folder itself.
  const std::string leaf = paths::Join(paths::Join(dir.path(), "a"), "fallback");
  Status first = createFreshDir(leaf);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_TRUE(fs::is_directory(FsPath(leaf)));
  Status second = createFreshDir(leaf);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().Message(), "mkdir " + leaf + ": the folder already exists");
}

TEST(WorkAreaTest, OrphanCleanupRemovesOnlyOldFolders) {
  test::TempDir dir;
  test::ScopedEnv pd("ProgramData", dir.path());
  tempDirSetting.clear();
  const std::string base = tempBase();
  const std::string old1 = paths::Join(base, "0123456789abcdef0123456789abcdef");
  const std::string old2 = paths::Join(base, "7zcheck-0123456789abcdef");
  const std::string young = paths::Join(base, "young");
  const std::string oldFile = paths::Join(base, "note.txt");
  const std::string legacy = paths::Join(defaultTempParent(), "staging");
  const std::string legacyOld = paths::Join(legacy, "fedcba9876543210fedcba9876543210");
  for (const auto& d : {old1, old2, young, legacyOld}) fs::create_directories(FsPath(d));
  dir.WriteFile(paths::Join("CorvaneAgent", "cvtemp", "note.txt"), "x");
  dir.WriteFile(paths::Join({"CorvaneAgent", "cvtemp", "0123456789abcdef0123456789abcdef", "f"},
                           paths::Native()),
                "data");
  for (const auto& d : {old1, old2, oldFile, legacyOld}) test::Backdate(d, 25h);
  test::Backdate(young, 23h);

  test::RecordingLog log;
  CleanupOrphanedStaging(log, 24h);

  EXPECT_FALSE(fs::exists(FsPath(old1)));
  EXPECT_FALSE(fs::exists(FsPath(old2)));
  EXPECT_TRUE(fs::exists(FsPath(young)));
  EXPECT_TRUE(fs::exists(FsPath(oldFile)));
  EXPECT_FALSE(fs::exists(FsPath(legacy)));  // emptied, then removed
  EXPECT_TRUE(log.Contains(
      "Cleaned up 3 orphaned temporary director(ies) from a previous run (older than 24h0m0s)"))
      << (log.Lines().empty() ? "" : log.Lines().back());
  if (paths::Native() == Flavor::kPosix) {
    EXPECT_EQ(fs::status(FsPath(base)).permissions() & fs::perms::all, fs::perms::owner_all);
  }

  // Nothing to remove: nothing logged, a non-empty legacy folder stays.
  fs::create_directories(FsPath(paths::Join(legacy, "fresh")));
  test::RecordingLog quiet;
  CleanupOrphanedStaging(quiet, 24h);
  EXPECT_FALSE(quiet.Contains("Cleaned up"));
  EXPECT_TRUE(fs::exists(FsPath(legacy)));
  EXPECT_EQ(cleanupOrphansIn(dir.Sub("missing"), 24h), 0);
}

// A link at the temp base or at the legacy staging folder is never followed, on either
// platform (under Wine a Unix link, which Wine shows as a reparse point).
TEST(WorkAreaTest, LinksAtTheTopFoldersAreRefusedAndNothingBehindThemIsTouched) {
  test::TempDir dir, outside;
  test::ScopedEnv pd("ProgramData", dir.path());
  tempDirSetting.clear();
  const std::string hex = "0123456789abcdef0123456789abcdef";
  outside.WriteFile(paths::Join("ssh", "keep"), "x");
  outside.WriteFile(paths::Join(hex, "keep"), "x");
  fs::create_directories(FsPath(defaultTempParent()));
  if (!test::MakeTestLink(outside.path(), tempBase())) GTEST_SKIP() << "no links here";
  test::Backdate(outside.Sub(hex), 25h);

  test::RecordingLog log;
  EXPECT_FALSE(claimWorkArea(log));
  CleanupOrphanedStaging(log, Duration::zero());
  auto staging = StagingRoot();
  auto errLog = createErrorLog();
  EXPECT_TRUE(fs::exists(FsPath(outside.Sub(paths::Join(hex, "keep")))));
  EXPECT_TRUE(fs::exists(FsPath(outside.Sub(paths::Join("ssh", "keep")))));
  EXPECT_FALSE(fs::exists(FsPath(outside.Sub("agent.lock"))));
  EXPECT_TRUE(log.Contains("Cannot use the temporary folder " + tempBase() + ": " + tempBase() +
                           " is a symbolic link"))
      << (log.Lines().empty() ? "" : log.Lines().back());
  EXPECT_FALSE(staging.ok());
  EXPECT_FALSE(errLog.ok());
  ASSERT_TRUE(test::RemoveTestLink(tempBase()));

  // The legacy folder as a link: the temp base is made and used, the link's target kept.
  const std::string legacy = paths::Join(defaultTempParent(), "staging");
  ASSERT_TRUE(test::MakeTestLink(outside.path(), legacy));
  test::RecordingLog second;
  EXPECT_TRUE(claimWorkArea(second));
  CleanupOrphanedStaging(second, Duration::zero());
  EXPECT_TRUE(fs::exists(FsPath(outside.Sub(paths::Join(hex, "keep")))));
  EXPECT_FALSE(second.Contains("Cleaned up"));
  auto made = StagingRoot();
  ASSERT_TRUE(made.ok()) << made.error().Message();
  EXPECT_EQ(paths::Dir(*made), tempBase());
  ASSERT_TRUE(test::RemoveTestLink(legacy));
}

TEST(UtilsTest, FmtSizeHuman) {
  struct Case {
    int64_t bytes;
    const char* want;
  };
  // Below 1024 the bytes are shown whole, above that with two decimals. The unit is chosen before
  // rounding: 1048575 / 1024 is 1023.999, which prints as 1024.00 KB and not 1.00 MB. TB is the
  // largest unit, so 1024 TB stays in TB.
  const Case cases[] = {
      {0, "0 B"},
      {512, "512 B"},
      {1023, "1023 B"},
      {1024, "1.00 KB"},
      {1536, "1.50 KB"},
      {1048575, "1024.00 KB"},
      {1048576, "1.00 MB"},
      {1099511627776LL, "1.00 TB"},
      {1125899906842624LL, "1024.00 TB"},
  };
  for (const auto& c : cases) EXPECT_EQ(fmtSizeHuman(c.bytes), c.want) << c.bytes;
}

// The sizes add up through subfolders: 100 bytes in t/a and 23 in t/sub/b make 123.
TEST(UtilsTest, DirSizesAndCopy) {
  test::TempDir dir;
  dir.WriteFile(paths::Join("t", "a"), std::string(100, 'a'));
  dir.WriteFile(paths::Join("t", "sub", "b"), std::string(23, 'b'));
  auto checked = dirSizeChecked(dir.Sub("t"));
  EXPECT_FALSE(checked.error.has_value());
  EXPECT_EQ(checked.bytes, 123);
  EXPECT_EQ(dirSize(dir.Sub("t")), 123);
  EXPECT_EQ(dirSize(dir.Sub("missing")), 0);
  // dirSize turns a missing folder into 0, which looks the same as an empty one. A caller that
  // must tell them apart needs dirSizeChecked, whose error names the path.
  auto missing = dirSizeChecked(dir.Sub("missing"));
  ASSERT_TRUE(missing.error.has_value());
  EXPECT_NE(missing.error->Message().find(dir.Sub("missing")), std::string::npos);

  copyFile(dir.Sub(paths::Join("t", "a")), dir.Sub("copy"));
  EXPECT_EQ(test::ReadFileText(dir.Sub("copy")), std::string(100, 'a'));
  // copyFile reports no failure to its caller, so code that depends on the copy has to check for
  // the target itself.
  copyFile(dir.Sub("nope"), dir.Sub("copy2"));  // silently nothing
  EXPECT_FALSE(fs::exists(FsPath(dir.Sub("copy2"))));
}

}  // namespace
}  // namespace cvagent::tasks
