// A failure's kind is set where the system reports it, and survives wrapping.

#include <gtest/gtest.h>

#include "common/dirhandle.h"
#include "common/error.h"
#include "support/temp_dir.h"

namespace cvagent {
namespace {

TEST(ErrorKindTest, SetWhereTheSystemReportsIt) {
  test::TempDir t;
  auto missing = DirHandle::Open(t.Sub("missing"));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(ErrorKind::kNotFound)) << missing.error().Message();
  EXPECT_TRUE(Wrap("open the storage", missing.error()).Is(ErrorKind::kNotFound));

  auto opened = DirHandle::Open(t.path());
  ASSERT_TRUE(opened.ok()) << opened.error().Message();
  auto absent = opened->ReadFile("absent.txt", 10);
  ASSERT_FALSE(absent.ok());
  EXPECT_TRUE(absent.error().Is(ErrorKind::kNotFound)) << absent.error().Message();

  // A failure of another kind is not taken for a missing file.
  t.WriteFile("sub/x.txt", "x");
  auto folder = opened->ReadFile("sub", 10);
  ASSERT_FALSE(folder.ok());
  EXPECT_FALSE(folder.error().Is(ErrorKind::kNotFound)) << folder.error().Message();
}

}  // namespace
}  // namespace cvagent
