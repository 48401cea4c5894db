// The opened folder on real folders and real links: every step stays below the handle and
// never crosses a link, and two names for one folder are one folder.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/dirhandle.h"
#include "common/fs.h"
#include "common/paths.h"
#include "support/temp_dir.h"
#include "support/test_links.h"

namespace cvagent {
namespace {

using test::TempDir;
using ::testing::HasSubstr;

std::string subPath(std::string_view a, std::string_view b) { return paths::Join(a, b); }

TEST(DirHandleTest, RefusesPathsThatAreNotPlainRelativeOnes) {
  TempDir t;
  auto root = DirHandle::Open(t.path());
  ASSERT_TRUE(root.ok());
  for (const std::string rel : {"", "/etc", "a//b", "a/./b", "a/../b", "..", ".", "a/"}) {
    SCOPED_TRACE(rel);
    EXPECT_FALSE(root->Stat(rel).ok());
    EXPECT_FALSE(root->Remove(rel).ok());
    EXPECT_FALSE(root->MakeDirs(rel).ok());
    EXPECT_FALSE(root->Rename(rel, "x").ok());
  }
}

// A link anywhere below the root fails every step, and nothing it points at is touched.
TEST(DirHandleTest, NeverCrossesALink) {
  TempDir out;
  out.WriteFile(subPath("sub", "keep.txt"), "precious");
  TempDir t;
  t.WriteFile(subPath("real", "f.txt"), "f");
  if (!test::MakeTestLink(out.path(), t.Sub("lnk"))) GTEST_SKIP() << "no test links here";
  auto root = DirHandle::Open(t.path());
  ASSERT_TRUE(root.ok());
  const std::string keep = subPath("lnk", subPath("sub", "keep.txt"));
  EXPECT_FALSE(root->Stat(keep).ok());
  EXPECT_FALSE(root->OpenDir("lnk").ok());
  EXPECT_FALSE(root->OpenDir(subPath("lnk", "sub")).ok());
  EXPECT_FALSE(root->ReadFile(keep, 100).ok());
  EXPECT_FALSE(root->Remove(keep).ok());
  EXPECT_FALSE(root->Remove(subPath("lnk", "sub")).ok());
  EXPECT_FALSE(root->MakeDirs(subPath("lnk", "new")).ok());
  EXPECT_FALSE(root->WriteNewFile(subPath("lnk", "new.txt"), "x").ok());
  EXPECT_FALSE(root->Rename(subPath("lnk", "sub"), "stolen").ok());
  EXPECT_FALSE(root->Rename(subPath("real", "f.txt"), subPath("lnk", "f.txt")).ok());
  Status st = root->Remove(keep);
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().Message(), HasSubstr("symbolic link or junction"));
  EXPECT_EQ(test::ReadFileText(out.Sub(subPath("sub", "keep.txt"))), "precious");
  EXPECT_FALSE(PathExists(out.Sub("new")));
  EXPECT_FALSE(PathExists(out.Sub("new.txt")));
  EXPECT_TRUE(PathExists(t.Sub(subPath("real", "f.txt"))));
  // The link itself is an entry of the storage and goes as the link.
  auto seen = root->Stat("lnk");
  ASSERT_TRUE(seen.ok() && seen->has_value());
  EXPECT_TRUE((*seen)->isLink);
}

TEST(DirHandleTest, AliasesShareOneIdentity) {
  TempDir t;
  t.WriteFile(subPath("store", "f.txt"), "f");
  auto a = DirHandle::Open(t.Sub("store"));
  auto b = DirHandle::Open(t.Sub("store") + paths::Separator(paths::Native()) + ".");
  auto other = DirHandle::Open(t.path());
  ASSERT_TRUE(a.ok() && b.ok() && other.ok());
  EXPECT_EQ(*a->Identity(), *b->Identity());
  EXPECT_FALSE(*a->Identity() == *other->Identity());
  if (test::MakeTestLink(t.Sub("store"), t.Sub("alias"))) {
    auto viaLink = DirHandle::Open(t.Sub("alias"));
    ASSERT_TRUE(viaLink.ok());
    EXPECT_EQ(*viaLink->Identity(), *a->Identity());
  }
}

// Nothing is ever replaced: not a file, not a folder, not even an empty one.
TEST(DirHandleTest, RenameNeverReplaces) {
  TempDir t;
  t.WriteFile("a.txt", "a");
  t.WriteFile("b.txt", "b");
  t.WriteFile(subPath("d1", "x"), "1");
  ASSERT_TRUE(CreateDirs(t.Sub("empty")).ok());
  auto root = DirHandle::Open(t.path());
  ASSERT_TRUE(root.ok());
  EXPECT_FALSE(root->Rename("a.txt", "b.txt").ok());
  EXPECT_FALSE(root->Rename("d1", "empty").ok());
  EXPECT_EQ(test::ReadFileText(t.Sub("b.txt")), "b");
  EXPECT_TRUE(PathExists(t.Sub("empty")));
  Status moved = root->Rename("d1", subPath("empty", "d2"));
  ASSERT_TRUE(moved.ok()) << moved.error().Message();
  EXPECT_EQ(test::ReadFileText(t.Sub(subPath("empty", subPath("d2", "x")))), "1");
  ASSERT_TRUE(root->Rename("a.txt", "c.txt").ok());
  EXPECT_EQ(test::ReadFileText(t.Sub("c.txt")), "a");
}

TEST(DirHandleTest, MakeWriteReadListRemove) {
  TempDir t;
  auto root = DirHandle::Open(t.path());
  ASSERT_TRUE(root.ok());
  // Held only while it is written into: Windows keeps a folder that is open.
  auto made = std::make_unique<Result<DirHandle>>(root->MakeDirs(subPath("days", "incoming")));
  ASSERT_TRUE(made->ok()) << made->error().Message();
  ASSERT_TRUE(root->WriteNewFile(subPath("days", "r.json"), "{}").ok());
  EXPECT_FALSE(root->WriteNewFile(subPath("days", "r.json"), "again").ok());
  EXPECT_EQ(*root->ReadFile(subPath("days", "r.json"), 100), "{}");
  EXPECT_EQ(*root->ReadFile(subPath("days", "r.json"), 1), "{");  // never past the bound
  EXPECT_EQ(*root->List("days"), (std::vector<std::string>{"incoming", "r.json"}));
  ASSERT_TRUE((*made)->WriteNewFile("copy", "c").ok());
  made.reset();
  EXPECT_TRUE(PathExists(t.Sub(subPath("days", subPath("incoming", "copy")))));
  Status removed = root->Remove("days");
  ASSERT_TRUE(removed.ok()) << removed.error().Message();
  EXPECT_FALSE(PathExists(t.Sub("days")));
  EXPECT_TRUE(root->Remove(subPath("days", "gone")).ok());  // missing: nothing to do
  auto none = root->Stat(subPath("days", "gone"));
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
}

}  // namespace
}  // namespace cvagent
