// Sealed secrets open only with this machine's key and never show the secret.

#include "common/secretseal.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/filelock.h"
#include "common/fs.h"
#include "common/paths.h"
#include "support/temp_dir.h"

namespace cvagent {
namespace {

namespace fs = std::filesystem;

TEST(SecretSealTest, RoundTripOnlyWithTheSameKeyAndUnaltered) {
  test::TempDir dir;
  const std::string key = dir.Sub("seal.key");
  const std::string secret = "Db-Pass\xC3\xA4-7f3a";
  auto sealed = SealSecret(secret, key);
  ASSERT_TRUE(sealed.ok()) << sealed.error().Message();
  EXPECT_EQ(sealed->find("Db-Pass"), std::string::npos);
  EXPECT_EQ(sealed->find_first_of("\"\\\n"), std::string::npos) << "not plain JSON text";
  auto again = SealSecret(secret, key);
  ASSERT_TRUE(again.ok());
  EXPECT_NE(*again, *sealed);  // a fresh nonce each time
  for (const std::string& s : {*sealed, *again}) {
    auto opened = OpenSealedSecret(s, key);
    ASSERT_TRUE(opened.ok()) << opened.error().Message();
    EXPECT_EQ(*opened, secret);
  }
  auto empty = SealSecret("", key);
  ASSERT_TRUE(empty.ok());
  auto openedEmpty = OpenSealedSecret(*empty, key);
  ASSERT_TRUE(openedEmpty.ok());
  EXPECT_EQ(*openedEmpty, "");

  // One character changed anywhere: the text no longer opens, or opens as the very same
  // secret (a DPAPI that ignores a header field, as Wine's does), never as another one. The
  // last character is left alone: its low bits may carry no data.
  int refused = 0;
  for (size_t i = 0; i + 1 < sealed->size(); ++i) {
    std::string altered = *sealed;
    altered[i] = altered[i] == 'A' ? 'B' : 'A';
    auto opened = OpenSealedSecret(altered, key);
    if (!opened.ok()) {
      ++refused;
    } else {
      EXPECT_EQ(*opened, secret) << "character " << i;
    }
  }
  if (paths::Native() == paths::Flavor::kPosix) {
    EXPECT_EQ(refused, static_cast<int>(sealed->size()) - 1);
  } else {
    EXPECT_GT(refused, 0);
  }
  EXPECT_FALSE(OpenSealedSecret("not sealed", key).ok());

  if (paths::Native() == paths::Flavor::kPosix) {
    EXPECT_EQ(fs::status(FsPath(key)).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    // Another machine's key does not open it.
    EXPECT_FALSE(OpenSealedSecret(*sealed, dir.Sub("other.key")).ok());
    ASSERT_TRUE(SealSecret("x", dir.Sub("other.key")).ok());
    EXPECT_FALSE(OpenSealedSecret(*sealed, dir.Sub("other.key")).ok());
  }
}

TEST(FileLockTest, HeldForTheProcessLife) {
  test::TempDir dir;
  const std::string lock = dir.Sub("agent.lock");
  auto first = HoldFileLockForLife(lock);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_TRUE(*first);
  auto second = HoldFileLockForLife(lock);
  ASSERT_TRUE(second.ok()) << second.error().Message();
  EXPECT_FALSE(*second);
  auto other = HoldFileLockForLife(dir.Sub("other.lock"));
  EXPECT_TRUE(other.ok() && *other);
  EXPECT_FALSE(HoldFileLockForLife(dir.Sub("missing/x.lock")).ok());
}

}  // namespace
}  // namespace cvagent
