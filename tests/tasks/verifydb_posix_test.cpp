// The records folder and its key as another account could leave them: real folders and
// files, owned by the user nobody, opened to others, or replaced by links.

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "common/fs.h"
#include "common/paths.h"
#include "common/secretseal.h"
#include "common/settings.h"
#include "support/temp_dir.h"
#include "tasks/verifydb.h"

namespace cvagent::tasks {
namespace {

namespace fs = std::filesystem;

class VerifyRecordsFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tempDirSetting = dir.path();
    recDir = verifyRecordsDir();
    key = paths::Join(recDir, "seal.key");
  }
  void TearDown() override { tempDirSetting.clear(); }

  static VerifyDatabase db() {
    VerifyDatabase d;
    d.kind = kVerifyPostgres;
    d.restoreID = 3;
    d.database = "verify_3";
    d.server.Host = "db1";
    d.server.Port = 5432;
    d.server.Login = "cv";
    d.server.Password = "pw";
    return d;
  }
  static uid_t nobody() {
    const passwd* p = ::getpwnam("nobody");
    return p != nullptr ? p->pw_uid : static_cast<uid_t>(65534);
  }
  std::string refusal() {
    auto rec = RecordVerifyDatabase(db());
    return rec ? std::string() : rec.error().Message();
  }

  test::TempDir dir;
  std::string recDir, key;
};

TEST_F(VerifyRecordsFolderTest, AFolderThatIsNotPrivatelyTheAgentsIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a folder to another user";
  const std::string elsewhere = dir.Sub("elsewhere");
  fs::create_directories(elsewhere);
  struct Case {
    const char* what;
    std::function<void()> make;
    const char* says;
  } cases[] = {
      {"mode 0777",
       [&] {
         fs::create_directory(recDir);
         ::chmod(recDir.c_str(), 0777);
       },
       "is open to other users (mode 0777): refused"},
      {"mode 0750",
       [&] {
         fs::create_directory(recDir);
         ::chmod(recDir.c_str(), 0750);
       },
       "is open to other users (mode 0750): refused"},
      {"owned by nobody",
       [&] {
         fs::create_directory(recDir);
         ::chmod(recDir.c_str(), 0700);
         ASSERT_EQ(::chown(recDir.c_str(), nobody(), static_cast<gid_t>(-1)), 0);
       },
       "belongs to another account (uid "},
      {"a link", [&] { fs::create_directory_symlink(elsewhere, recDir); }, "is a link: refused"},
      {"a file", [&] { test::TempDir::WriteFileAt(recDir, "x"); }, "is not a folder: refused"},
  };
  for (const Case& c : cases) {
    std::error_code ec;
    fs::remove_all(recDir, ec);
    c.make();
    const std::string why = refusal();
    EXPECT_NE(why.find("the records folder " + recDir + " " + c.says), std::string::npos)
        << c.what << ": " << why;
    EXPECT_TRUE(ListVerifyDatabases().empty()) << c.what;
    EXPECT_FALSE(CheckVerifyRecordsDir().ok()) << c.what;
    EXPECT_TRUE(fs::is_empty(elsewhere)) << c.what << ": wrote through the link";
  }
  // The folder is never repaired behind the administrator's back.
  std::error_code ec;
  fs::remove_all(recDir, ec);
  fs::create_directory(recDir);
  ::chmod(recDir.c_str(), 0777);
  (void)refusal();
  EXPECT_EQ(fs::status(recDir).permissions() & fs::perms::all, fs::perms::all);

  // Made fresh, it is private whatever the umask.
  fs::remove_all(recDir, ec);
  const mode_t old = ::umask(0);
  const std::string ok = refusal();
  ::umask(old);
  EXPECT_EQ(ok, "");
  EXPECT_EQ(fs::status(recDir).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(VerifyRecordsFolderTest, AKeyThatIsNotTheAgentsIsNeverUsed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a file to another user";
  ASSERT_TRUE(CheckVerifyRecordsDir().ok());
  const std::string planted(32, 'k');
  const std::string other = dir.WriteFile("other.key", planted);
  struct Case {
    const char* what;
    std::function<void()> make;
    const char* says;
  } cases[] = {
      {"planted by nobody",
       [&] {
         ASSERT_TRUE(WritePrivateFile(key, planted).ok());
         ASSERT_EQ(::chown(key.c_str(), nobody(), static_cast<gid_t>(-1)), 0);
       },
       "is not the agent's own (owner uid "},
      {"readable by others",
       [&] {
         ASSERT_TRUE(WritePrivateFile(key, planted).ok());
         ::chmod(key.c_str(), 0644);
       },
       "is not the agent's own (owner uid 0, mode 0644): refused"},
      {"a link", [&] { fs::create_symlink(other, key); }, "is a link: refused"},
  };
  for (const Case& c : cases) {
    std::error_code ec;
    fs::remove(key, ec);
    c.make();
    const std::string why = refusal();
    EXPECT_NE(why.find("the key file " + key + " " + c.says), std::string::npos)
        << c.what << ": " << why;
    EXPECT_FALSE(SealSecret("x", key, true).ok()) << c.what << ": replaced";
    EXPECT_EQ(test::ReadFileText(other), planted);
  }
}

TEST_F(VerifyRecordsFolderTest, ADamagedKeyIsReplacedOnlyWhenNoRecordNeedsIt) {
  ASSERT_TRUE(CheckVerifyRecordsDir().ok());
  // What a crash during a key write of the old kind left: a short key.
  ASSERT_TRUE(WritePrivateFile(key, "short").ok());
  // A second name for the damaged key shows whether the new key was written over it in
  // place (a crash then leaves a half key) or put in under a name of its own.
  const std::string second = dir.Sub("second-name");
  ASSERT_EQ(::link(key.c_str(), second.c_str()), 0);
  auto first = RecordVerifyDatabase(db());
  ASSERT_TRUE(first.ok()) << first.error().Message();
  const std::string fresh = test::ReadFileText(key);
  EXPECT_EQ(fresh.size(), 32u);
  EXPECT_EQ(test::ReadFileText(second), "short");
  EXPECT_EQ(ListVerifyDatabases().size(), 1u);
  EXPECT_FALSE(ListVerifyDatabases()[0].error);

  // Damaged again while a record needs it: refused, and the key is left for the
  // administrator to see.
  ASSERT_TRUE(WritePrivateFile(key, fresh.substr(0, 31)).ok());
  auto again = RecordVerifyDatabase(db());
  ASSERT_FALSE(again.ok());
  EXPECT_NE(again.error().Message().find("the key file " + key + " is damaged"), std::string::npos)
      << again.error().Message();
  EXPECT_EQ(test::ReadFileText(key), fresh.substr(0, 31));
  for (const auto& e : fs::directory_iterator(recDir)) {
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
  }
}

}  // namespace
}  // namespace cvagent::tasks
