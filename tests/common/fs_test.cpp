/*
 * Checks the basic file calls: removing a file, creating folders, renaming, and finding the
 * system's temporary folder. Failures come back as a Status whose message opens with the
 * operation, so the tests match that prefix and leave the system's own wording open.
 */
#include "common/fs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/paths.h"
#include "support/temp_dir.h"

namespace cvagent {
namespace {

using ::testing::StartsWith;

TEST(FsTest, RemoveFileTakesFilesButNeverAFolder) {
  test::TempDir tmp;
  const std::string file = tmp.WriteFile("a.txt", "x");
  ASSERT_TRUE(RemoveFile(file));
  EXPECT_FALSE(PathExists(file));
  EXPECT_TRUE(RemoveFile(file)) << "already gone is fine";

  const std::string folder = tmp.Sub("folder");
  tmp.WriteFile(paths::Join("folder", "inner.txt"), "keep");
  Status st = RemoveFile(folder);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), StartsWith("remove " + folder + ": "));
  EXPECT_EQ(test::ReadFileText(paths::Join(folder, "inner.txt")), "keep");
}

TEST(FsTest, FolderCreationAndRename) {
  test::TempDir tmp;
  const std::string deep = tmp.Sub(paths::Join("a", "b"));
  ASSERT_TRUE(CreateDirs(deep));
  ASSERT_TRUE(CreateDirs(deep));
  // Both outcomes are successes; the value tells them apart: true if this call made the folder,
  // false if it was already there.
  Result<bool> made = CreateDir(paths::Join(deep, "c"));
  ASSERT_TRUE(made);
  EXPECT_TRUE(*made);
  made = CreateDir(paths::Join(deep, "c"));
  ASSERT_TRUE(made);
  EXPECT_FALSE(*made);

  // A file in the way: the error names the folder and carries the system's reason alone.
  const std::string blocker = tmp.WriteFile("file", "x");
  Status st = CreateDirs(paths::Join(blocker, "sub"));
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), StartsWith("mkdir "));
  ASSERT_NE(st.error().Cause(), nullptr);
  EXPECT_EQ(st.error().Message().substr(st.error().Message().size() -
                                        st.error().Cause()->Message().size()),
            st.error().Cause()->Message());

  const std::string from = tmp.WriteFile("from.txt", "new");
  const std::string to = tmp.WriteFile("to.txt", "old");
  // An existing target is replaced. The source is then gone, so repeating the same rename below
  // has to fail.
  ASSERT_TRUE(RenamePath(from, to));
  EXPECT_FALSE(PathExists(from));
  EXPECT_EQ(test::ReadFileText(to), "new");
  st = RenamePath(from, to);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), StartsWith("rename " + from + " " + to + ": "));
}

TEST(FsTest, SystemTempDirHasNoTrailingSeparator) {
  const std::string dir = SystemTempDir();
  ASSERT_FALSE(dir.empty());
  EXPECT_TRUE(PathExists(dir));
  // A root such as "/" or "C:\" cannot lose its separator, so only paths longer than three
  // characters are checked.
  if (dir.size() > 3) {
    EXPECT_NE(dir.back(), '/');
    EXPECT_NE(dir.back(), '\\');
  }
}

}  // namespace
}  // namespace cvagent
