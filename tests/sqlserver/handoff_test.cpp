// The start-up clean-up of hand-off copies on both platforms, in a folder named by
// MSSQL_BACKUP_DIR: only the agent's own names, only plain files, never a link's target and
// never while another agent holds the folder.
#include "sqlserver/handoff.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/cleanup.h"
#include "common/fs.h"
#include "common/paths.h"
#include "common/settings.h"
#include "sqlserver/backup.h"
#include "support/recording_log.h"
#include "support/temp_dir.h"
#include "support/test_links.h"

namespace cvagent::sqlserver {
namespace {
namespace handoff_sweep {

namespace fs = std::filesystem;

TEST(HandoffLeftovers, OnlyTheAgentsOwnCopiesGoAndOnlyWhenNoAgentHoldsTheFolder) {
  test::TempDir work;
  const std::string saved = mssqlBackupDirSetting;
  mssqlBackupDirSetting = work.Sub("handoff");
  Cleanup reset([&] { mssqlBackupDirSetting = saved; });
  auto dir = mssqlBackupDir("");
  ASSERT_TRUE(dir.ok()) << dir.error().Message();

  const std::vector<std::string> own = {"Sales_0123456789abcdef.bak",
                                        "restore_fedcba9876543210.bak", "a_b_00000000000000ff.bak"};
  const std::vector<std::string> kept = {"notes.txt",
                                         "Sales_0123.bak",
                                         "Upper_0123456789ABCDEF.bak",
                                         "Sales_0123456789abcdefg.bak",
                                         "Sales_0123456789abcdef.bak.7z",
                                         "_0123456789abcdef.bak"};
  for (const auto& n : own) work.WriteFile(paths::Join("handoff", n), "copy");
  for (const auto& n : kept) work.WriteFile(paths::Join("handoff", n), "other");
  // A folder of such a name was not made by the agent: it stays with what is in it.
  const std::string folder = dir->PathOf("Dir_00000000000000bb.bak");
  test::TempDir::WriteFileAt(paths::Join(folder, "inner_00000000000000cc.bak"), "x");
  const std::string target = work.WriteFile("elsewhere/Big_00000000000000aa.bak", "keep");
  const std::string link = dir->PathOf("Big_00000000000000aa.bak");
#ifndef _WIN32
  // Wine shows a Unix link to a file as a plain file; Windows' own links are reparse points.
  ASSERT_TRUE(test::MakeTestLink(target, link, false));
#endif

  // Held by an agent that has a copy in flight: nothing is touched.
  auto held = lockHandoffShared(*dir);
  ASSERT_TRUE(held.ok()) << held.error().Message();
  auto alone = lockHandoffAlone(*dir);
  ASSERT_TRUE(alone.ok()) << alone.error().Message();
  EXPECT_EQ(*alone, nullptr);
  test::RecordingLog log;
  CleanupHandoffLeftovers(log);
  for (const auto& n : own) EXPECT_TRUE(PathExists(dir->PathOf(n))) << n;
  EXPECT_TRUE(log.Contains("Another agent is using the SQL Server hand-off folder"));

  held->reset();
  CleanupHandoffLeftovers(log);
  for (const auto& n : own) EXPECT_FALSE(PathExists(dir->PathOf(n))) << n;
  for (const auto& n : kept) EXPECT_TRUE(PathExists(dir->PathOf(n))) << n;
  EXPECT_TRUE(PathExists(paths::Join(folder, "inner_00000000000000cc.bak")));
  EXPECT_EQ(ReadWholeFile(target).value(), "keep");
#ifndef _WIN32
  EXPECT_TRUE(fs::is_symlink(FsPath(link)));
#endif
  EXPECT_TRUE(log.Contains("Removed the SQL Server hand-off copy " + dir->PathOf(own[0]) +
                           ", left by an earlier run"));

  // The clean-up holds the folder alone only while it runs.
  auto again = lockHandoffAlone(*dir);
  ASSERT_TRUE(again.ok() && *again != nullptr);
  again->reset();
  auto shared = lockHandoffShared(*dir);
  EXPECT_TRUE(shared.ok() && *shared != nullptr);
}

}  // namespace handoff_sweep
}  // namespace
}  // namespace cvagent::sqlserver
