// The records of verification databases and the start-up claim of the work area.

#include "tasks/verifydb.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "common/fs.h"
#include "common/paths.h"
#include "common/settings.h"
#include "support/recording_log.h"
#include "support/temp_dir.h"
#include "tasks/tempdir.h"

namespace cvagent::tasks {
namespace {

namespace fs = std::filesystem;
using paths::Flavor;

class VerifyRecordsTest : public ::testing::Test {
 protected:
  void SetUp() override { tempDirSetting = dir.path(); }
  void TearDown() override { tempDirSetting.clear(); }

  static VerifyDatabase pg(int64_t id, const std::string& name) {
    VerifyDatabase db;
    db.kind = kVerifyPostgres;
    db.restoreID = id;
    db.database = name;
    db.server.Host = "db1";
    db.server.Port = 5432;
    db.server.Login = "cv";
    db.server.Password = "Secret-Pw-91c2";
    return db;
  }
  // A record as an earlier run of the agent wrote it.
  std::string earlierRun(const std::string& file) {
    auto j = nlohmann::json::parse(test::ReadFileText(file));
    j["run"] = "0000000000000000";
    std::error_code ec;
    fs::remove(FsPath(file), ec);
    EXPECT_TRUE(WritePrivateFile(file, j.dump()).ok());
    return file;
  }

  test::TempDir dir;
  test::RecordingLog log;
};

TEST_F(VerifyRecordsTest, RecordHoldsWhatADropNeedsButNoPassword) {
  VerifyDatabase sql = pg(8, "verify \"x\"");
  sql.kind = kVerifyMSSQL;
  sql.server.Instance = "SQLEXPRESS";
  sql.server.AuthMode = "sql";
  auto a = RecordVerifyDatabase(pg(7, "verify_a"));
  auto b = RecordVerifyDatabase(sql);
  ASSERT_TRUE(a.ok()) << a.error().Message();
  ASSERT_TRUE(b.ok()) << b.error().Message();
  EXPECT_EQ(paths::Dir(*a), paths::Join(dir.path(), "cvverify"));
  EXPECT_EQ(verifyRecordsDir(), paths::Join(dir.path(), "cvverify"));
  for (const std::string& f : {*a, *b}) {
    const std::string text = test::ReadFileText(f);
    EXPECT_EQ(text.find("Secret-Pw"), std::string::npos) << text;
    EXPECT_NE(text.find("\"login\":\"cv\""), std::string::npos) << text;
  }
  if (paths::Native() == Flavor::kPosix) {
    EXPECT_EQ(fs::status(FsPath(verifyRecordsDir())).permissions() & fs::perms::all,
              fs::perms::owner_all);
    EXPECT_EQ(fs::status(FsPath(*a)).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }

  auto list = ListVerifyDatabases();
  ASSERT_EQ(list.size(), 2u);
  for (const VerifyRecord& r : list) {
    EXPECT_FALSE(r.error) << r.error->Message();
    EXPECT_FALSE(r.leftover);  // this process wrote them
    const VerifyDatabase& want = r.file == *a ? pg(7, "verify_a") : sql;
    EXPECT_EQ(r.db.kind, want.kind);
    EXPECT_EQ(r.db.restoreID, want.restoreID);
    EXPECT_EQ(r.db.database, want.database);
    EXPECT_EQ(r.db.server, want.server);  // the password unsealed again
  }
  EXPECT_EQ(verifyServerText(sql), "db1\\SQLEXPRESS:5432");
  EXPECT_EQ(verifyServerText(pg(1, "x")), "db1:5432");

  ForgetVerifyDatabase(*a);
  ASSERT_EQ(ListVerifyDatabases().size(), 1u);
  EXPECT_EQ(ListVerifyDatabases()[0].file, *b);
}

TEST_F(VerifyRecordsTest, LeftoversOfAnEarlierRunAndDamagedRecords) {
  const std::string mine = *RecordVerifyDatabase(pg(1, "verify_1"));
  const std::string old = earlierRun(*RecordVerifyDatabase(pg(2, "verify_1")));
  const std::string otherDb = earlierRun(*RecordVerifyDatabase(pg(3, "verify_3")));
  VerifyDatabase elsewhere = pg(4, "verify_1");
  elsewhere.server.Port = 5433;
  earlierRun(*RecordVerifyDatabase(elsewhere));

  protocol::Source server = pg(0, "").server;
  server.Password = "a newer password";
  auto left = LeftoverVerifyRecordsFor(kVerifyPostgres, server, "verify_1");
  ASSERT_EQ(left.size(), 1u);  // not this process's own, nor another database or port
  EXPECT_EQ(left[0].file, old);
  EXPECT_TRUE(LeftoverVerifyRecordsFor(kVerifyMSSQL, server, "verify_1").empty());

  // The drop decides whether the record goes.
  EXPECT_FALSE(DropLeftoverVerifyDatabase(
      log, left[0], [](const VerifyDatabase&) -> Status { return Error("connection refused"); }));
  EXPECT_TRUE(PathExists(old));
  EXPECT_TRUE(
      log.Contains("[restore #2] verification database \"verify_1\" on db1:5432 was left "
                   "by an earlier run: dropping it"));
  EXPECT_TRUE(
      log.Contains("[restore #2] WARNING: verification database \"verify_1\" could not "
                   "be dropped (will be retried at the next agent start): connection "
                   "refused"));
  std::string seenPassword;
  EXPECT_TRUE(DropLeftoverVerifyDatabase(log, left[0], [&](const VerifyDatabase& db) -> Status {
    seenPassword = db.server.Password;
    return OkStatus();
  }));
  EXPECT_EQ(seenPassword, "Secret-Pw-91c2");
  EXPECT_FALSE(PathExists(old));
  EXPECT_TRUE(log.Contains("[restore #2] verification database \"verify_1\" dropped"));
  EXPECT_TRUE(PathExists(mine));

  // A damaged record, a password that does not unseal, a record cut short by a crash.
  dir.WriteFile(paths::Join("cvverify", "verify-9-bad.json"), "{\"kind\":");
  auto j = nlohmann::json::parse(test::ReadFileText(otherDb));
  j["password"] = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  ASSERT_TRUE(WritePrivateFile(otherDb, j.dump()).ok());
  const std::string cut = dir.WriteFile(paths::Join("cvverify", "verify-10-x.json.tmp"), "{");
  int damaged = 0;
  for (const VerifyRecord& r : ListVerifyDatabases()) {
    if (r.error) ++damaged;
  }
  EXPECT_EQ(damaged, 2);
  RemoveUnfinishedVerifyRecords();
  EXPECT_FALSE(PathExists(cut));
  EXPECT_EQ(ListVerifyDatabases().size(), 4u);
}

TEST_F(VerifyRecordsTest, StartupTakesTheWorkAreaAndEmptiesItsTempFolder) {
  const std::string base = tempBase();
  const std::string fresh = paths::Join(base, "0123456789abcdef0123456789abcdef");
  const std::string selfTest = paths::Join(base, "7zcheck-0123456789abcdef");
  fs::create_directories(FsPath(paths::Join(fresh, "sub")));
  fs::create_directories(FsPath(selfTest));
  const std::string note = dir.WriteFile(paths::Join("cvtemp", "note.txt"), "x");

  EXPECT_TRUE(claimWorkArea(log));
  CleanupOrphanedStaging(log, Duration::zero());
  EXPECT_FALSE(PathExists(fresh));
  EXPECT_FALSE(PathExists(selfTest));
  EXPECT_TRUE(PathExists(note));
  EXPECT_TRUE(log.Contains("Cleaned up 2 temporary director(ies) left by a previous run"));

  // A second agent with the same folder finds it taken.
  test::RecordingLog second;
  EXPECT_FALSE(claimWorkArea(second));
  EXPECT_TRUE(second.Contains("Another agent is running with the temporary folder " + base +
                              ": its work there is left alone"));
}

}  // namespace
}  // namespace cvagent::tasks
