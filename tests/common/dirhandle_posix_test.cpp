// Races and file systems the opened folder must survive: a folder exchanged with a link in a
// loop while deletes run, kernels without openat2, and mounts without RENAME_NOREPLACE.

#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/dirhandle.h"
#include "common/fs.h"
#include "support/temp_dir.h"

namespace cvagent {
namespace {

using test::TempDir;

// Runs the body once with openat2 and once with the element-by-element walk.
class DirHandleModes : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { dirhandle_detail::gNoOpenat2 = GetParam(); }
  void TearDown() override { dirhandle_detail::gNoOpenat2 = false; }
};

// store/sub and store/lnk (a link to a folder outside) trade places all the time; deletes,
// writes and new folders below sub must never reach outside, whichever name they meet.
TEST_P(DirHandleModes, SwappedFolderNeverLeadsOutside) {
  constexpr int kFiles = 300;
  TempDir out, t;
  const std::string store = t.Sub("store");
  for (int i = 0; i < kFiles; ++i) {
    out.WriteFile("f" + std::to_string(i), "precious");
    TempDir::WriteFileAt(store + "/sub/f" + std::to_string(i), "inside");
  }
  ASSERT_EQ(::symlink(out.path().c_str(), (store + "/lnk").c_str()), 0);
  auto root = DirHandle::Open(store);
  ASSERT_TRUE(root.ok());

  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    const int fd = ::open(store.c_str(), O_RDONLY | O_DIRECTORY);
    while (!stop) (void)::renameat2(fd, "sub", fd, "lnk", RENAME_EXCHANGE);
    ::close(fd);
  });
  const std::string source = t.Sub("source.bin");
  TempDir::WriteFileAt(source, "copied");
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < kFiles; ++i) {
      const std::string n = std::to_string(round) + "_" + std::to_string(i);
      (void)root->Remove("sub/f" + std::to_string(i));
      (void)root->WriteNewFile("sub/w" + n, "written");
      (void)root->CopyNewFile("sub/c" + n, source);
      (void)root->MakeDirs("sub/d" + n);
    }
    (void)root->Remove("sub");
  }
  stop = true;
  swapper.join();
  for (int i = 0; i < kFiles; ++i) {
    ASSERT_EQ(test::ReadFileText(out.Sub("f" + std::to_string(i))), "precious") << i;
  }
  // Writes and new folders landed inside or failed; none reached the folder outside.
  auto left = DirHandle::Open(out.path());
  ASSERT_TRUE(left.ok());
  EXPECT_EQ(left->List()->size(), static_cast<size_t>(kFiles));
}

INSTANTIATE_TEST_SUITE_P(Walks, DirHandleModes, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ElementWalk" : "Openat2"; });

// Without RENAME_NOREPLACE (NFS, FUSE) folders still move, and still never replace anything.
TEST(DirHandleNoNoreplace, FoldersAndFilesMoveWithoutReplacing) {
  dirhandle_detail::gNoRenameNoreplace = true;
  TempDir t;
  t.WriteFile("d1/x", "1");
  t.WriteFile("a.txt", "a");
  t.WriteFile("b.txt", "b");
  ASSERT_TRUE(CreateDirs(t.Sub("empty")).ok());
  auto root = DirHandle::Open(t.path());
  ASSERT_TRUE(root.ok());
  EXPECT_FALSE(root->Rename("d1", "empty").ok());  // a plain rename would replace it
  EXPECT_FALSE(root->Rename("a.txt", "b.txt").ok());
  EXPECT_TRUE(root->Rename("d1", "d2").ok());
  EXPECT_TRUE(root->Rename("a.txt", "c.txt").ok());
  dirhandle_detail::gNoRenameNoreplace = false;
  EXPECT_EQ(test::ReadFileText(t.Sub("d2/x")), "1");
  EXPECT_EQ(test::ReadFileText(t.Sub("b.txt")), "b");
  EXPECT_EQ(test::ReadFileText(t.Sub("c.txt")), "a");
  EXPECT_FALSE(PathExists(t.Sub("d1")));
  EXPECT_FALSE(PathExists(t.Sub("a.txt")));
  EXPECT_TRUE(PathExists(t.Sub("empty")));
}

}  // namespace
}  // namespace cvagent
