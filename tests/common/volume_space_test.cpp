// Free space through an opened folder, against the standard library's own figure for its
// path (on Windows under Wine too).
#include "common/volume_space.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/dirhandle.h"
#include "common/fs.h"
#include "support/temp_dir.h"

namespace cvagent {
namespace {

TEST(FreeBytesTest, MatchesTheVolumesFreeSpaceForALocalFolder) {
  test::TempDir dir;
  auto held = DirHandle::Open(dir.path());
  ASSERT_TRUE(held) << held.error().Message();
  auto free = FreeBytes(*held);
  ASSERT_TRUE(free) << free.error().Message();
  std::error_code ec;
  const auto space = std::filesystem::space(FsPath(dir.path()), ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_GT(*free, 0u);
  // Other work on the machine writes meanwhile.
  const uint64_t slack = uint64_t{256} << 20;
  EXPECT_LE(*free, space.available + slack);
  EXPECT_GE(*free + slack, space.available);

  EXPECT_FALSE(FreeBytes(DirHandle()));
}

}  // namespace
}  // namespace cvagent
