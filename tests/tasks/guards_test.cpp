// The stack's path rewriting and the keys under which output paths are claimed.

#include <gtest/gtest.h>

#include <string>

#include "common/paths.h"
#include "tasks/storage.h"

namespace cvagent::tasks {
namespace {

using paths::Flavor;

// Checks with fixed examples that stackFinalPath replaces only a whole `days/incoming` followed by
// a separator, and that claimKey and OutputClaims treat different spellings of one output file as
// the same claim.
TEST(GuardsTest, StackFinalPath) {
  const std::pair<std::string, std::string> cases[] = {
      {"days/incoming/db1.dump", "days/1/db1.dump"},
      {"mydays/incoming/x", "mydays/incoming/x"},
      {R"(\\srv\b\days\incoming\db1.dump)", R"(\\srv\b\days\1\db1.dump)"},
      {"/srv/b/days/incoming/db1/toc.dat", "/srv/b/days/1/db1/toc.dat"},
      {"days/incoming", "days/incoming"},
      {"days/incoming/days/incoming/x", "days/incoming/days/1/x"},
      // The forward slash wins when both qualify.
      {R"(days\incoming\a/days/incoming/b)", R"(days\incoming\a/days/1/b)"},
      {"x/days/incomingx/y", "x/days/incomingx/y"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(stackFinalPath(in), out) << in;
}

// Windows keys ignore case, slash direction and a trailing dot, while POSIX keys keep case and
// only tidy the separators.
TEST(GuardsTest, ClaimKeysJoinWhatWindowsOpensAsOneFile) {
  EXPECT_EQ(claimKey(R"(D:\Out\X.dump)", Flavor::kWindows),
            claimKey(R"(d:/OUT/x.dump.)", Flavor::kWindows));
  EXPECT_EQ(claimKey("D:\\out\\\xC3\x84.dump", Flavor::kWindows),
            claimKey("D:\\out\\\xC3\xA4.dump", Flavor::kWindows));
  EXPECT_NE(claimKey(R"(D:\out\a.dump)", Flavor::kWindows),
            claimKey(R"(D:\out\b.dump)", Flavor::kWindows));
  EXPECT_NE(claimKey("/out/X.dump", Flavor::kPosix), claimKey("/out/x.dump", Flavor::kPosix));
  EXPECT_EQ(claimKey("/out//x.dump", Flavor::kPosix), claimKey("/out/x.dump", Flavor::kPosix));

  OutputClaims claims;
  auto first = claims.Take("/out/x.dump");
  ASSERT_TRUE(first.ok());
  // The first claim is still held in `first`, so this spelling of the same file is refused; the
  // message repeats the path as it was asked for.
  auto second = claims.Take("/out/./x.dump");
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().Message(), "another job of this run already writes /out/./x.dump");
  { OutputClaims::Claim released = std::move(*first); }
  // Moving the claim into the inner block ended it there, so the path can be taken again.
  EXPECT_TRUE(claims.Take("/out/x.dump").ok());
}

}  // namespace
}  // namespace cvagent::tasks
