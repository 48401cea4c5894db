// Staging, stack generations and folder sizes when the folders lie past 260 characters.

#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "common/fs.h"
#include "common/paths.h"
#include "common/settings.h"
#include "common/wide.h"
#include "support/file_age.h"
#include "support/recording_log.h"
#include "support/temp_dir.h"
#include "tasks/storage.h"
#include "tasks/tempdir.h"
#include "tasks/utils.h"

namespace cvagent::tasks {
namespace {

using namespace std::chrono_literals;

// Runs staging, its clean-up, the stack shift and dirSize on folders whose paths have at least 300
// characters. longFolder builds such a path below a temporary folder, and textOf turns a read
// failure into text, so a failed comparison shows the reason.
std::string longFolder(const std::string& base) {
  std::string p = base;
  for (int i = 0; p.size() < 300; ++i) {
    // Length comes from many elements of about 46 characters, because a single name may not exceed
    // 255.
    p = paths::Join(p, std::string(45, 'w') + std::to_string(i));
  }
  return p;
}

// The file's content, or the reason it could not be read.
std::string textOf(const std::string& path) {
  Result<std::string> r = ReadWholeFile(path);
  return r ? *r : "<" + r.error().Message() + ">";
}

TEST(LongPathTasksWindows, StagingInALongTemporaryFolderAndItsCleanUp) {
  test::TempDir tmp;
  tempDirSetting = longFolder(tmp.path());
  Result<std::string> staging = StagingRoot();
  ASSERT_TRUE(staging) << staging.error().Message();
  EXPECT_EQ(paths::Dir(*staging), paths::Join(tempDirSetting, "cvtemp"));
  const std::string file = paths::Join(*staging, "dump.backup");
  ASSERT_TRUE(WritePrivateFile(file, std::string(1000, 'x')));
  EXPECT_EQ(dirSize(*staging), 1000);

  // The second folder is made before the first is aged, so the clean-up finds one on each side of
  // its 24-hour limit and must count exactly one.
  Result<std::string> fresh = StagingRoot();
  ASSERT_TRUE(fresh) << fresh.error().Message();
  test::Backdate(*staging, 25h);
  test::RecordingLog log;
  CleanupOrphanedStaging(log, 24h);
  EXPECT_FALSE(PathExists(*staging)) << "an old leftover goes";
  EXPECT_TRUE(PathExists(*fresh)) << "a recent one stays";
  EXPECT_TRUE(
      log.Contains("Cleaned up 1 orphaned temporary director(ies) from a previous run "
                   "(older than 24h0m0s)"));
  // The setting outlives this test, while its folder goes with `tmp`.
  tempDirSetting.clear();
}

TEST(LongPathTasksWindows, StackGenerationsShiftInALongFolder) {
  test::TempDir tmp;
  const std::string folder = longFolder(tmp.path());
  ASSERT_TRUE(StackPrepare(folder));
  const std::string incoming = paths::Join(folder, StackIncomingLocal());
  ASSERT_TRUE(WritePrivateFile(paths::Join(incoming, "db.backup"), "new"));
  ASSERT_TRUE(StackShift(folder, 3));
  EXPECT_EQ(textOf(paths::Join(folder, "days\\1\\db.backup")), "new");

  // A second round through the same `incoming` path must push the first copy from generation 1 to
  // 2.
  ASSERT_TRUE(StackPrepare(folder));
  ASSERT_TRUE(WritePrivateFile(paths::Join(incoming, "db.backup"), "newer"));
  ASSERT_TRUE(StackShift(folder, 3));
  EXPECT_EQ(textOf(paths::Join(folder, "days\\1\\db.backup")), "newer");
  EXPECT_EQ(textOf(paths::Join(folder, "days\\2\\db.backup")), "new");
  // Five bytes of `newer` and three of `new`: nothing is left behind in `incoming` or stored
  // twice.
  EXPECT_EQ(dirSize(folder), 8);
}

}  // namespace
}  // namespace cvagent::tasks
