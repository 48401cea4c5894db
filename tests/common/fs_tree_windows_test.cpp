// The link-aware tree helpers against real files. Under Wine the links are Unix links made
// by the kernel (see support/test_links.h): Wine shows a link to a folder as a reparse point
// but opens any link by following it, and cannot remove one without removing its target.
// The delete must then leave such a link in place and say so; on Windows it removes the
// link itself.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <functional>
#include <string>
#include <vector>

#include "common/fs.h"
#include "common/fs_tree_detail.h"
#include "common/lowercase.h"
#include "common/paths.h"
#include "common/wide.h"
#include "support/swap_hook.h"
#include "support/temp_dir.h"
#include "support/test_links.h"
#include "support/test_paths.h"

namespace cvagent {
namespace {

using test::TempDir;
using ::testing::HasSubstr;

std::string join(const std::string& a, const std::string& b) { return a + "\\" + b; }

using testing::LongFolder;

bool movePath(const std::string& from, const std::string& to) {
  return MoveFileExW(WinPath(from).c_str(), WinPath(to).c_str(), 0) != 0;
}

using test::OutsideFolder;
using test::SwapHook;

TEST(FsTreeWindows, AFolderSwappedMidDeleteIsNeverFollowed) {
  enum Swap { kDirLink, kFileLink, kOtherFolder };
  struct Case {
    std::string swapped;  // below the tree's top; "" for the top itself
    Swap by;
    bool longPath;
  };
  const std::vector<Case> cases = {
      {"", kDirLink, false},        {"a", kDirLink, false},       {"a\\b", kDirLink, false},
      {"a\\b\\c", kDirLink, false}, {"a\\b", kFileLink, false},   {"a\\b", kOtherFolder, false},
      {"a\\b", kDirLink, true},     {"a\\b", kOtherFolder, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("swapped: " + c.swapped + " by " + std::to_string(c.by) +
                 (c.longPath ? " (long path)" : ""));
    OutsideFolder out;
    TempDir t;
    const std::string base = c.longPath ? LongFolder(t.path()) : t.path();
    const std::string top = join(base, "tree");
    for (const char* f : {"a\\b\\c\\f.txt", "a\\b\\g.txt", "y\\h.txt", "z.txt"}) {
      TempDir::WriteFileAt(join(top, f), "x");
    }
    TempDir::WriteFileAt(join(base, "stranger\\own.txt"), "own");
    const std::string victim = c.swapped.empty() ? top : join(top, c.swapped);
    bool linked = false;
    SwapHook hook(victim, [&] {
      ASSERT_TRUE(movePath(victim, join(base, "moved-away"))) << GetLastError();
      if (c.by == kOtherFolder) {
        ASSERT_TRUE(movePath(join(base, "stranger"), victim)) << GetLastError();
      } else {
        linked = test::MakeTestLink(c.by == kFileLink ? out.dir.Sub("keep.txt") : out.dir.path(),
                                    victim, c.by == kDirLink);
      }
    });

    Status st = RemoveTree(top);
    ASSERT_TRUE(hook.fired());
    if (c.by != kOtherFolder && !linked) GTEST_SKIP() << "this system lets the test make no link";
    out.ExpectIntact();
    if (c.by == kOtherFolder) {
      EXPECT_EQ(test::ReadFileText(join(victim, "own.txt")), "own");
    }
    // Windows itself may remove a link it finds there as the link; Wine cannot, and a
    // folder that is not the one listed is never emptied.
    if (c.by == kOtherFolder || test::UnderWine()) {
      ASSERT_FALSE(st);
      EXPECT_THAT(st.error().Message(), HasSubstr("remove " + victim + ": "));
    }
    if (!c.swapped.empty()) {
      EXPECT_FALSE(PathExists(join(top, "y")));
      EXPECT_FALSE(PathExists(join(top, "z.txt")));
    }
    if (linked && test::UnderWine()) {
      EXPECT_TRUE(test::RemoveTestLink(victim));
    }
    EXPECT_TRUE(RemoveTree(top));
    EXPECT_FALSE(PathExists(top));
    out.ExpectIntact();
  }
}

// While a folder is emptied, it and the folders above it up to the top are held without
// delete sharing: nothing can move them away and put something else in their place.
TEST(FsTreeWindows, HeldFoldersCannotBeMovedAway) {
  TempDir t;
  const std::string top = t.Sub("tree");
  t.WriteFile("tree\\a\\b\\f.txt", "f");
  bool movedTop = true, movedA = true;
  {
    SwapHook hook(t.Sub("tree\\a\\b"), [&] {
      movedTop = movePath(top, t.Sub("top-moved"));
      movedA = movePath(t.Sub("tree\\a"), t.Sub("a-moved"));
    });
    ASSERT_TRUE(RemoveTree(top));
    ASSERT_TRUE(hook.fired());
  }
  EXPECT_FALSE(movedTop);
  EXPECT_FALSE(movedA);
  EXPECT_FALSE(PathExists(top));
}

TEST(FsTreeWindows, LinksAreNeverFollowed) {
  OutsideFolder out;
  TempDir t;
  const std::string top = t.Sub("tree");
  t.WriteFile("tree\\a\\f.txt", "f");
  if (!test::MakeTestLink(out.dir.path(), t.Sub("tree\\a\\dirlink"))) {
    GTEST_SKIP() << "this system lets the test make no link";
  }
  Result<TreeEntry> e = StatEntry(t.Sub("tree\\a\\dirlink"));
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->isLink);
  std::vector<std::string> walked;
  ASSERT_TRUE(WalkTree(top, [&](const TreeEntry& x) {
    walked.push_back(paths::Base(x.path) + (x.isLink ? "@" : ""));
    return true;
  }));
  EXPECT_THAT(walked, ::testing::ElementsAre("a", "dirlink@", "f.txt"));

  Status st = RemoveTree(top);
  out.ExpectIntact();
  if (test::UnderWine()) {
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Message(), HasSubstr("remove " + t.Sub("tree\\a\\dirlink") + ": "));
    EXPECT_FALSE(PathExists(t.Sub("tree\\a\\f.txt"))) << "the rest still goes";
    ASSERT_TRUE(test::RemoveTestLink(t.Sub("tree\\a\\dirlink")));
  }
  ASSERT_TRUE(RemoveTree(top));
  EXPECT_FALSE(PathExists(top));

  // A link to a file (plain to Wine's eyes), and a link as the top path itself.
  ASSERT_TRUE(test::MakeTestLink(out.dir.Sub("keep.txt"), t.Sub("filelink"), false));
  ASSERT_TRUE(test::MakeTestLink(out.dir.path(), t.Sub("toplink")));
  for (const std::string& link : {t.Sub("filelink"), t.Sub("toplink")}) {
    SCOPED_TRACE(link);
    st = RemoveTree(link);
    out.ExpectIntact();
    if (test::UnderWine()) {
      EXPECT_FALSE(st);
      EXPECT_TRUE(test::RemoveTestLink(link));
    } else {
      EXPECT_TRUE(st);
      EXPECT_FALSE(StatEntry(link).ok());
    }
  }
  EXPECT_TRUE(RemoveTree(t.Sub("never-there")));
}

TEST(FsTreeWindows, CheckNoLinkBelowComparesAsWindowsOpens) {
  TempDir t;
  const std::string root = t.Sub("Store");
  t.WriteFile("Store\\real\\x", "x");
  t.WriteFile("outside\\inner\\keep.txt", "keep");
  const bool linked = test::MakeTestLink(t.Sub("outside\\inner"), t.Sub("Store\\lnk"));
  const std::string longRoot = LongFolder(root);
  TempDir::WriteFileAt(join(longRoot, "deep\\y"), "y");
  std::string slashed = root;
  for (char& ch : slashed) ch = ch == '\\' ? '/' : ch;

  enum Want { kOk, kLink, kRefused, kOutside };
  struct Case {
    std::string root;
    std::string path;
    Want want;
  };
  std::vector<Case> cases = {
      {root, root + "\\real\\x", kOk},
      {root, UpperPathText(root) + "\\REAL\\x", kOk},
      {root, slashed + "/real/x", kOk},
      {root, root + "/real\\missing\\y", kOk},
      {root, longRoot + "\\deep\\y", kOk},
      {longRoot, longRoot + "\\deep\\missing", kOk},
      {root, root + "\\lnk\\..\\x", kRefused},
      {root, root + "\\real\\..\\x", kRefused},
      {root, root + "\\.\\real", kRefused},
      {root, root + "\\\\real", kRefused},
      {root, root + "\\real.\\x", kRefused},
      {root, root + "\\real \\x", kRefused},
      {root, root + "\\real\\x:hidden", kRefused},
      {root, root + "x\\real", kOutside},
      {root, t.Sub("outside\\inner\\keep.txt"), kOutside},
      {root, "\\\\?\\" + root + "\\real\\x", kOutside},
  };
  if (linked) {
    cases.push_back({root, root + "\\lnk", kLink});
    cases.push_back({root, root + "/lnk/keep.txt", kLink});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Status st = CheckNoLinkBelow(c.root, c.path);
    EXPECT_EQ(PathCrossesLink(c.root, c.path), !st.ok());
    if (c.want == kOk) {
      EXPECT_TRUE(st) << st.error().Message();
      continue;
    }
    ASSERT_FALSE(st);
    const std::string& msg = st.error().Message();
    if (c.want == kLink) {
      EXPECT_THAT(msg, HasSubstr("lnk is a symbolic link or junction; refusing to follow it"));
    } else if (c.want == kOutside) {
      EXPECT_EQ(msg, c.path + " is not inside " + c.root);
    } else {
      EXPECT_THAT(msg, HasSubstr("refusing to use it"));
    }
  }
  if (linked && test::UnderWine()) {
    EXPECT_TRUE(test::RemoveTestLink(t.Sub("Store\\lnk")));
  }
}

}  // namespace
}  // namespace cvagent
