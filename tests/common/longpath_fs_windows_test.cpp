// Paths past the 260-character limit, as file servers hold them: every helper that touches
// files must reach them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "common/fs.h"
#include "common/paths.h"
#include "common/wide.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"

namespace cvagent {
namespace {

using ::testing::ElementsAre;

using testing::LongFolder;

TEST(LongPathWindows, WinPathUsesTheExtendedFormOnlyForLongPaths) {
  // This one name is longer than the 260-character limit, so any path holding it needs the
  // extended form.
  const std::string dir(300, 'd');
  struct Case {
    std::string in;
    std::string want;
  };
  // Windows does not normalise a path that starts with the extended prefix, so separators and dots
  // must be resolved before the prefix is added. Where the input already has the prefix, ".."
  // stays in the text, because there it is taken literally.
  const std::vector<Case> cases = {
      {"C:\\short\\file.txt", "C:\\short\\file.txt"},
      {"", ""},
      {"C:\\" + dir + "\\f.txt", "\\\\?\\C:\\" + dir + "\\f.txt"},
      // Normalised the way Windows opens it: separators, "." and "..", one trailing dot of a
      // folder, every trailing dot and blank of the last name.
      {"C:/" + dir + "/x/../y/./f.txt", "\\\\?\\C:\\" + dir + "\\y\\f.txt"},
      {"C:\\" + dir + "\\sub.\\f.txt. .", "\\\\?\\C:\\" + dir + "\\sub\\f.txt"},
      {"\\\\server\\share\\" + dir + "\\f.txt", "\\\\?\\UNC\\server\\share\\" + dir + "\\f.txt"},
      // Already extended or a device path: taken as it is.
      {"\\\\?\\C:\\" + dir + "\\a\\..\\f.txt", "\\\\?\\C:\\" + dir + "\\a\\..\\f.txt"},
      {"\\\\.\\pipe\\" + dir, "\\\\.\\pipe\\" + dir},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in.substr(0, 40));
    EXPECT_EQ(Narrow(WinPath(c.in)), c.want);
  }
  // The text form follows the same rule: 10 characters stay as they are, 303 get the prefix.
  EXPECT_EQ(LongPathText("C:\\short"), "C:\\short");
  EXPECT_EQ(LongPathText("C:\\" + dir), "\\\\?\\C:\\" + dir);
}

TEST(LongPathWindows, FilesFoldersWalkSizeRenameAndDelete) {
  test::TempDir tmp;
  const std::string deep = LongFolder(tmp.path());
  // If the folder came out short, every call below would pass without touching the long-path
  // handling.
  ASSERT_GE(deep.size(), 300u);

  ASSERT_TRUE(CreateDirs(deep)) << "create";
  ASSERT_TRUE(CreateDirs(deep)) << "an existing folder is fine";
  ASSERT_TRUE(PathExists(deep));
  const std::string sub = paths::Join(deep, "sub");
  // The result has two layers: an error if the call failed, otherwise whether this call made the
  // folder. An existing folder is therefore a success holding false.
  Result<bool> made = CreateDir(sub);
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_TRUE(*made);
  made = CreateDir(sub);
  ASSERT_TRUE(made);
  EXPECT_FALSE(*made) << "already there";

  const std::string a = paths::Join(deep, "a.txt");
  ASSERT_TRUE(WritePrivateFile(a, "hello"));
  Result<std::string> read = ReadWholeFile(a);
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(*read, "hello");
  {
    // The inner scope ends the file object's life before the walk adds up sizes and the tree is
    // deleted.
    auto f = AppendFile::Open(paths::Join(sub, "b.log"));
    ASSERT_TRUE(f) << f.error().Message();
    EXPECT_TRUE((*f)->Write("12345678"));
  }
  // Two different helpers each do one rename, a.txt to a2.txt to c.txt, so the five bytes of
  // "hello" are looked for under c.txt below.
  ASSERT_TRUE(DurableRename(a, paths::Join(deep, "a2.txt")));
  ASSERT_TRUE(RenamePath(paths::Join(deep, "a2.txt"), paths::Join(deep, "c.txt")));
  EXPECT_FALSE(PathExists(a));

  Result<TreeEntry> file = StatEntry(paths::Join(deep, "c.txt"));
  ASSERT_TRUE(file) << file.error().Message();
  EXPECT_EQ(file->size, 5);
  std::vector<std::string> seen;
  int64_t bytes = 0;
  ASSERT_TRUE(WalkTree(deep, [&](const TreeEntry& e) {
    // Cutting off deep.size() characters works only if the walk reports paths in the caller's
    // spelling. An extended prefix in e.path would shift the cut and break the comparison below.
    seen.push_back(e.path.substr(deep.size()) + (e.isDir ? "/" : ""));
    bytes += e.isDir ? 0 : e.size;
    return true;
  }));
  // The order is part of the check: names in sequence, and a folder before what it holds. The
  // sizes are 5 for c.txt and 8 for b.log, 13 together.
  EXPECT_THAT(seen, ElementsAre("\\c.txt", "\\sub/", "\\sub\\b.log"));
  EXPECT_EQ(bytes, 13);

  // The whole long branch goes, from its top folder.
  const std::string top = deep.substr(0, deep.find('\\', tmp.path().size() + 1));
  // top is the first folder below the temp folder. The search starts behind the separator that
  // follows the temp path: for C:\t and C:\t\aa\bb it starts at index 5 and finds the separator
  // after aa.
  ASSERT_TRUE(RemoveTree(top));
  EXPECT_FALSE(PathExists(deep));
  EXPECT_FALSE(PathExists(top));
}

TEST(LongPathWindows, LinkAwareDeleteRemovesTheLinkNotItsTarget) {
  test::TempDir tmp;
  const std::string outside = tmp.WriteFile("outside\\keep.txt", "keep");
  const std::string deep = LongFolder(tmp.Sub("tree"));
  ASSERT_TRUE(CreateDirs(deep));
  const std::string link = paths::Join(deep, "link");
  // This calls Windows directly, so the link's own long path has to go through WinPath. The target
  // is the folder that holds keep.txt, outside the tree.
  if (!CreateSymbolicLinkW(WinPath(link).c_str(), Widen(paths::Dir(outside)).c_str(),
                           SYMBOLIC_LINK_FLAG_DIRECTORY | 0x2)) {
    GTEST_SKIP() << "this system does not let the test make a symbolic link";
  }
  Result<TreeEntry> e = StatEntry(link);
  // Wine 8 makes the link but cannot read it back.
  if (!e || !e->isLink) GTEST_SKIP() << "this system does not show the link as a link";
  // The link is in the middle of this path, not at its end. The second check shows that the long
  // folder above the link is not itself taken for one.
  EXPECT_TRUE(PathCrossesLink(tmp.Sub("tree"), paths::Join(link, "keep.txt")));
  EXPECT_FALSE(PathCrossesLink(tmp.Sub("tree"), deep));

  std::vector<std::string> seen;
  ASSERT_TRUE(WalkTree(tmp.Sub("tree"), [&](const TreeEntry& x) {
    if (x.path.find("keep.txt") != std::string::npos) seen.push_back(x.path);
    return true;
  }));
  EXPECT_TRUE(seen.empty()) << "the walk went through the link";

  // The outside folder is a sibling of the tree, so keep.txt can only be lost if the delete goes
  // through the link.
  ASSERT_TRUE(RemoveTree(tmp.Sub("tree")));
  EXPECT_FALSE(PathExists(tmp.Sub("tree")));
  EXPECT_EQ(test::ReadFileText(outside), "keep");
}

}  // namespace
}  // namespace cvagent
