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

// Each test works in a temporary folder of its own: the process-wide tempDirSetting points at it,
// so the records folder (cvverify) and the temp base (cvtemp) both fall below it.
class VerifyRecordsTest : public ::testing::Test {
 protected:
  void SetUp() override { tempDirSetting = dir.path(); }
  // The setting outlives the fixture, so it is cleared here; otherwise a later test that expects
  // the default place would still be sent to this test's folder.
  void TearDown() override { tempDirSetting.clear(); }

  // Besides making records, this supplies the server for lookups: pg(0, "").server carries the
  // same host, port and login whatever the id and name. The password is an unusual string so that
  // a search of a record file for part of it means something.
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

  test::TempDir dir;
  test::RecordingLog log;
};

TEST_F(VerifyRecordsTest, RecordIsSealedWholeAndReadsBack) {
  // The quotes in the name have to survive being written and read back.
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
    // Nothing in the clear: neither the secret nor what a drop would aim at.
    const std::string text = test::ReadFileText(f);
    // The login is searched for with its quotes, as a JSON value would show it, because the two
    // bare letters could turn up in the sealed text by chance.
    for (const char* word : {"Secret-Pw", "verify", "\"cv\"", "login", "database"}) {
      EXPECT_EQ(text.find(word), std::string::npos) << word << " in " << text;
    }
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
    // The streamed message is evaluated only when the expectation fails, that is when there is an
    // error to read.
    EXPECT_FALSE(r.error) << r.error->Message();
    EXPECT_FALSE(r.leftover);  // this process wrote them
    // Records are matched by file path, so the test does not depend on the order of the list.
    const VerifyDatabase& want = r.file == *a ? pg(7, "verify_a") : sql;
    EXPECT_EQ(r.db.kind, want.kind);
    EXPECT_EQ(r.db.restoreID, want.restoreID);
    EXPECT_EQ(r.db.database, want.database);
    EXPECT_EQ(r.db.server, want.server);  // the password unsealed again
    // The identity stays empty until UpdateVerifyRecord stores one, as happens further down.
    EXPECT_EQ(r.db.identity, "");
  }
  EXPECT_EQ(verifyServerText(sql), "db1\\SQLEXPRESS:5432");
  EXPECT_EQ(verifyServerText(pg(1, "x")), "db1:5432");

  // The identity learnt after creation replaces the record whole.
  VerifyDatabase made = pg(7, "verify_a");
  made.identity = "16384";
  ASSERT_TRUE(UpdateVerifyRecord(*a, made).ok());
  EXPECT_FALSE(PathExists(*a + ".tmp"));
  // From here on this same process sees its records as left by an earlier run: leftover was false
  // above and is true below.
  StartNewVerifyRunForTest();
  // Kind, server and name select the record, so the SQL Server one does not show up here.
  auto left = LeftoverVerifyRecordsFor(kVerifyPostgres, pg(0, "").server, "verify_a");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].db.identity, "16384");
  EXPECT_TRUE(left[0].leftover);

  ForgetVerifyDatabase(*a);
  ASSERT_EQ(ListVerifyDatabases().size(), 1u);
  EXPECT_EQ(ListVerifyDatabases()[0].file, *b);
}

TEST_F(VerifyRecordsTest, RecordsEditedOnDiskNameNothing) {
  const std::string good = *RecordVerifyDatabase(pg(1, "verify_1"));
  const std::string sealed = test::ReadFileText(good);
  const std::string recDir = verifyRecordsDir();
  auto blob = nlohmann::json::parse(sealed)["sealed"].get<std::string>();
  std::string flipped = blob;
  // One character in the middle is swapped for 'A', or for 'B' if it already is 'A', so the text
  // is sure to change while its length stays the same.
  flipped[flipped.size() / 2] = flipped[flipped.size() / 2] == 'A' ? 'B' : 'A';
  // A record as the agent once wrote it, with the database name in the clear: an attacker
  // would only have to change that name.
  nlohmann::json plain = {{"kind", "postgres"}, {"restore_id", 5}, {"database", "sales"},
                          {"host", "db1"},      {"port", 5432},    {"login", "cv"},
                          {"password", blob},   {"run", "earlier"}};
  struct Case {
    const char* name;
    std::string content;
  } cases[] = {
      {"verify-2-altered.json", nlohmann::json{{"sealed", flipped}}.dump()},
      {"verify-3-plain.json", plain.dump()},
      // A valid record copied under another name.
      {"verify-4-copy.json", sealed},
      {"verify-5-cut.json", sealed.substr(0, sealed.size() / 2)},
  };
  for (const Case& c : cases) dir.WriteFile(paths::Join("cvverify", c.name), c.content);
  StartNewVerifyRunForTest();

  int usable = 0;
  // Bad records are still listed, each with its error and an empty database name, so a caller has
  // to check the error before using the entry.
  for (const VerifyRecord& r : ListVerifyDatabases()) {
    if (r.file == good) {
      EXPECT_FALSE(r.error);
      ++usable;
      continue;
    }
    EXPECT_TRUE(r.error) << r.file << " was accepted";
    EXPECT_EQ(r.db.database, "") << r.file;
  }
  EXPECT_EQ(usable, 1);
  EXPECT_TRUE(LeftoverVerifyRecordsFor(kVerifyPostgres, pg(0, "").server, "sales").empty());
  // The copy in verify-4-copy.json holds the same sealed text, yet only the original file counts,
  // hence one match and not two.
  EXPECT_EQ(LeftoverVerifyRecordsFor(kVerifyPostgres, pg(0, "").server, "verify_1").size(), 1u);

  // A record cut short by a crash, and a key that was being written: both go at start-up.
  const std::string cut = dir.WriteFile(paths::Join("cvverify", "verify-10-x.json.tmp"), "{");
  const std::string key = dir.WriteFile(paths::Join("cvverify", "seal.key.tmp-0123"), "k");
  RemoveUnfinishedVerifyRecords();
  EXPECT_FALSE(PathExists(cut));
  EXPECT_FALSE(PathExists(key));
  // The good record and the four unusable ones remain: the clean-up takes unfinished files only
  // and leaves unreadable records in place.
  EXPECT_EQ(ListVerifyDatabases().size(), 5u);
}

TEST_F(VerifyRecordsTest, EachDropOutcomeIsLoggedAndDecidesTheRecord) {
  // The outcome is what the drop callback returns, free is the result expected from
  // DropLeftoverVerifyDatabase, and kept says whether the record file is still there afterwards.
  // Only a failed drop keeps its record, for the retry; kNotOurs and kUnproven give up the record
  // although the name is not free.
  struct Case {
    Result<VerifyDrop> outcome;
    bool free;
    bool kept;
    const char* line;
  } cases[] = {
      {VerifyDrop::kDropped, true, false, "[restore #2] verification database \"v\" dropped"},
      {VerifyDrop::kGone, true, false, "[restore #2] verification database \"v\" is gone already"},
      {VerifyDrop::kNotOurs, false, false,
       "[restore #2] WARNING: database \"v\" on db1:5432 is not the verification database the "
       "agent made (the server's identity of it differs): left alone"},
      {VerifyDrop::kUnproven, false, false,
       "[restore #2] WARNING: database \"v\" on db1:5432 may be the verification database of a "
       "restore that was cut short, but the agent stopped before it could record what the "
       "server calls it, so nothing proves it is the agent's: left alone; drop it by hand if "
       "it is"},
      {Error("connection refused"), false, true,
       "[restore #2] WARNING: verification database \"v\" could not be dropped (will be retried "
       "at the next agent start): connection refused"},
  };
  for (const Case& c : cases) {
    const std::string file = *RecordVerifyDatabase(pg(2, "v"));
    StartNewVerifyRunForTest();
    auto left = LeftoverVerifyRecordsFor(kVerifyPostgres, pg(0, "").server, "v");
    ASSERT_EQ(left.size(), 1u);
    std::string seenPassword;
    // A log for each case, so that a line from an earlier case cannot satisfy the checks.
    test::RecordingLog one;
    EXPECT_EQ(DropLeftoverVerifyDatabase(one, left[0],
                                         [&](const VerifyDatabase& db) {
                                           seenPassword = db.server.Password;
                                           return c.outcome;
                                         }),
              c.free)
        << c.line;
    EXPECT_EQ(seenPassword, "Secret-Pw-91c2");
    EXPECT_EQ(PathExists(file), c.kept) << c.line;
    EXPECT_TRUE(one.Contains(
        "[restore #2] verification database \"v\" on db1:5432 was left by an earlier run: "
        "dropping it"));
    EXPECT_TRUE(one.Contains(c.line)) << c.line;
    // The failed drop leaves its record behind; without this, a case added after it would find two
    // leftovers for "v" instead of one.
    ForgetVerifyDatabase(file);
  }
}

TEST_F(VerifyRecordsTest, StartupTakesTheWorkAreaAndEmptiesItsTempFolder) {
  const std::string base = tempBase();
  // Folders named with 32 hex digits, or with 7zcheck- and 16 hex digits, are taken for the
  // agent's own leftovers; note.txt fits neither pattern and has to stay.
  const std::string fresh = paths::Join(base, "0123456789abcdef0123456789abcdef");
  const std::string selfTest = paths::Join(base, "7zcheck-0123456789abcdef");
  fs::create_directories(FsPath(paths::Join(fresh, "sub")));
  fs::create_directories(FsPath(selfTest));
  const std::string note = dir.WriteFile(paths::Join("cvtemp", "note.txt"), "x");

  EXPECT_TRUE(claimWorkArea(log));
  // With a zero duration even folders made a moment ago are removed. The count logged is 2 because
  // the nested "sub" goes with its parent and is not counted.
  CleanupOrphanedStaging(log, Duration::zero());
  EXPECT_FALSE(PathExists(fresh));
  EXPECT_FALSE(PathExists(selfTest));
  EXPECT_TRUE(PathExists(note));
  EXPECT_TRUE(log.Contains("Cleaned up 2 temporary director(ies) left by a previous run"));

  // A second agent with the same folder finds it taken.
  test::RecordingLog second;
  // The claim made above is still held, so a second one fails even from within the same process.
  EXPECT_FALSE(claimWorkArea(second));
  EXPECT_TRUE(second.Contains("Another agent is running with the temporary folder " + base +
                              ": its work there is left alone"));
}

}  // namespace
}  // namespace cvagent::tasks
