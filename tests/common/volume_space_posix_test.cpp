// Free space on a real small file system: a tmpfs of a known size in a mount namespace of
// the test's own.
#include <gtest/gtest.h>

#include "common/dirhandle.h"
#include "common/paths.h"
#include "common/volume_space.h"
#include "support/small_volume.h"
#include "support/temp_dir.h"

namespace cvagent {
namespace {

TEST(FreeBytesPosixTest, FollowsWhatIsWrittenOnASmallVolume) {
  test::TempDir dir;
  const std::string mount = dir.Sub("vol");
  test::TempDir::WriteFileAt(paths::Join(mount, ".keep"), "");
  const std::string outcome = test::RunOnSmallVolume(mount, 8u << 20, [&] {
    auto held = DirHandle::Open(mount);
    ASSERT_TRUE(held) << held.error().Message();
    auto before = FreeBytes(*held);
    ASSERT_TRUE(before) << before.error().Message();
    EXPECT_EQ(*before, 8u << 20);
    test::TempDir::WriteFileAt(paths::Join(mount, "three"), std::string(3u << 20, 'x'));
    auto after = FreeBytes(*held);
    ASSERT_TRUE(after);
    EXPECT_EQ(*after, 5u << 20);
    // A folder below measures the same volume.
    auto sub = held->MakeDirs("sub");
    ASSERT_TRUE(sub);
    auto viaSub = FreeBytes(*sub);
    ASSERT_TRUE(viaSub);
    EXPECT_EQ(*viaSub, 5u << 20);
  });
  if (outcome.rfind("skip:", 0) == 0) GTEST_SKIP() << outcome;
  EXPECT_EQ(outcome, "");
}

}  // namespace
}  // namespace cvagent
