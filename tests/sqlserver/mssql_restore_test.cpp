// The SQL Server restore against the scripted client: the move plan, the statements on the
// dedicated connection, verification restores, unpacking and every failure text.
#include "sqlserver/mssql_restore.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "common/fs.h"
#include "common/paths.h"
#include "common/settings.h"
#include "sqlserver/mssql.h"
#include "support/fake_sql.h"
#include "support/fake_tool.h"
#include "support/fake_transport.h"
#include "support/peers.h"
#include "support/recording_log.h"
#include "support/temp_dir.h"
#include "support/test_env.h"
#include "support/wait.h"
#include "tasks/verifydb.h"

namespace cvagent::sqlserver {
namespace {

namespace fs = std::filesystem;
using namespace protocol;
using test::FakeSqlClient;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::StartsWith;

using test::kProps;
const char* kFileList = "RESTORE FILELISTONLY FROM DISK = @p1";
using test::kCount;
const char* kExisting = "SELECT mf.name, mf.physical_name FROM sys.master_files mf";
const char* kDefaults = "SELECT CAST(SERVERPROPERTY('InstanceDefaultDataPath')";
// Scripted answers and lookups go by how a statement begins. This one matches only the SINGLE_USER
// statement, because the MULTI_USER one starts with IF DB_ID, as kMulti does.
const char* kSingle = "ALTER DATABASE ";
const char* kRestore = "RESTORE DATABASE ";
const char* kMulti = "IF DB_ID(@p1) IS NOT NULL ALTER DATABASE ";
const char* kDrop = "IF DB_ID(@p1) IS NOT NULL DROP DATABASE ";
const char* kCheckdb = "DBCC CHECKDB ";
const char* kIdentity = "SELECT database_id, CONVERT(nvarchar(30), create_date, 126)";
// The drop of a leftover from an earlier run starts differently from kDrop, so a test can tell it
// from the drop that ends a verification.
const char* kGuardedDrop = "IF EXISTS (SELECT database_id, ";

// The agent joins the two columns with a slash: id 3 becomes "3/2026-01-02T03:04:05.000". A
// database made anew under the same name gets a different identity.
SqlRows identity(int64_t id) {
  return {FakeSqlClient::Row({"database_id", ""}, {id, std::string("2026-01-02T03:04:05.000")})};
}

SqlRow fileRow(const std::string& logical, const std::string& physical, const std::string& type) {
  // FILELISTONLY returns many more columns; only three are read.
  return FakeSqlClient::Row({"LogicalName", "PhysicalName", "Type", "FileGroupName", "Size"},
                            {logical, physical, type, std::monostate{}, int64_t{8}});
}

SqlRows defaults(const std::string& data, const std::string& log) {
  return {FakeSqlClient::Row({"", ""}, {data, log})};
}

SqlRows count(int64_t n) { return {FakeSqlClient::Row({""}, {n})}; }

TEST(RestoreMoves, NewDatabaseGetsNamesFromTheTarget) {
  FakeSqlClient fake;
  // One and two trailing backslashes: both are trimmed before the file name is joined, so no
  // doubled separator is left in the plan.
  fake.Answer(kDefaults, defaults("D:\\Data\\", "L:\\Logs\\\\"));
  auto pool = fake.Open({}, 2);
  // The first data file becomes Copy.mdf and the log Copy_log.ldf; later ones add their logical
  // name, as in Copy_SalesData2.ndf. Docs has no extension and, being type S, gets none. Raw is
  // type D and gets .mdf, because the dot in "old.dir" belongs to the directory and is no
  // extension.
  std::vector<mssqlBackupFile> files = {{"Sales", "C:\\old\\sales.MDF", "D"},
                                        {"Sales_log", "C:\\old\\sales_log.ldf", "L"},
                                        {"SalesData2", "C:\\old\\data2.ndf", "D"},
                                        {"Docs", "C:\\old\\docs", "S"},
                                        {"Raw", "C:\\old.dir\\raw", "D"}};
  auto plan = mssqlRestoreMoves(std::chrono::seconds(5), **pool, files, "Copy", false);
  ASSERT_TRUE(plan.ok()) << plan.error().Message();
  EXPECT_THAT(
      *plan,
      ElementsAre(Pair("Sales", "D:\\Data\\Copy.mdf"), Pair("Sales_log", "L:\\Logs\\Copy_log.ldf"),
                  Pair("SalesData2", "D:\\Data\\Copy_SalesData2.ndf"),
                  Pair("Docs", "D:\\Data\\Copy_Docs"), Pair("Raw", "D:\\Data\\Copy_Raw.mdf")));
  EXPECT_FALSE(fake.Find(kExisting));  // a new database has no files to keep
}

TEST(RestoreMoves, LinuxServerTakenNamesAndExistingFiles) {
  FakeSqlClient fake;
  // The separator follows the server's own path and not the system the agent runs on: slashes
  // here, with or without one at the end.
  fake.Answer(kDefaults, defaults("/var/opt/mssql/data/", "/var/opt/mssql/log"));
  // SALES has to match the backup's Sales without regard to case, so the file keeps its present
  // place. The second row lacks physical_name and must be passed over without failing the plan.
  fake.Answer(kExisting,
              {FakeSqlClient::Row({"name", "physical_name"},
                                  {std::string("SALES"), std::string("/keep/here/sales.mdf")}),
               FakeSqlClient::Row({"name"}, {std::string("broken row")})});
  auto pool = fake.Open({}, 2);
  // The colon in "a:b" cannot go into a file name and becomes an underscore. All three logs want
  // a_b_log.ldf: the first gets it, the second becomes a_b_log_2.ldf, and the third, finding both
  // taken, grows to a_b_log_2_3.ldf.
  std::vector<mssqlBackupFile> files = {{"Sales", "sales.mdf", "D"},
                                        {"L1", "a.ldf", "L"},
                                        {"L2", "b.LDF", "L"},
                                        {"L3", "c.ldf", "L"},
                                        {"Other", "x.mdf", "D"}};
  auto plan = mssqlRestoreMoves(std::chrono::seconds(5), **pool, files, "a:b", true);
  ASSERT_TRUE(plan.ok()) << plan.error().Message();
  EXPECT_THAT(*plan, ElementsAre(Pair("Sales", "/keep/here/sales.mdf"),
                                 Pair("L1", "/var/opt/mssql/log/a_b_log.ldf"),
                                 Pair("L2", "/var/opt/mssql/log/a_b_log_2.ldf"),
                                 Pair("L3", "/var/opt/mssql/log/a_b_log_2_3.ldf"),
                                 // The kept file does not count as the first data file.
                                 Pair("Other", "/var/opt/mssql/data/a_b.mdf")));
  EXPECT_EQ(fake.Find(kExisting)->statement,
            "SELECT mf.name, mf.physical_name FROM sys.master_files mf\n"
            "\t\t\tJOIN sys.databases d ON d.database_id = mf.database_id WHERE d.name = @p1");
  // The lookup uses the database name as it is; only file names are cleaned.
  EXPECT_EQ(fake.Find(kExisting)->params, std::vector<std::string>{"a:b"});
}

TEST(RestoreMoves, FailuresOfTheQueries) {
  FakeSqlClient fake;
  fake.Fail(kExisting, FakeSqlClient::ServerError({{229, "denied"}}));
  fake.Answer(kDefaults, defaults("D:\\Data", "D:\\Log"));
  auto pool = fake.Open({}, 2);
  auto plan =
      mssqlRestoreMoves(std::chrono::seconds(5), **pool, {{"Sales", "s.mdf", "D"}}, "Copy", true);
  ASSERT_TRUE(plan.ok());  // without the existing list, default names are used
  EXPECT_THAT(*plan, ElementsAre(Pair("Sales", "D:\\Data\\Copy.mdf")));
  // The default directories cannot be replaced by a guess, so this failure ends the plan, even
  // with an empty file list.
  fake.Fail(kDefaults, FakeSqlClient::ServerError({{229, "denied"}}));
  EXPECT_FALSE(mssqlRestoreMoves(std::chrono::seconds(5), **pool, {}, "Copy", false).ok());
}

// Everything one restore needs, with a scripted server that answers the happy path.
struct RestoreRig {
  // The callbacks capture this and deps.client points at the fake member, so a rig must stay where
  // it was built and must not be copied or moved.
  RestoreRig() {
    // The two settings are globals. The old backup directory is kept for the destructor to put
    // back, which lets EarlyFailures build rigs while the fixture's own rig is alive.
    savedBackupDir = mssqlBackupDirSetting;
    tempDirSetting = paths::Join(work.path(), "temp");  // verification records go below it
    handoff = paths::Join(work.path(), "handoff");
    mssqlBackupDirSetting = handoff;
    staging = paths::Join(work.path(), "staging");
    fs::create_directories(FsPath(staging));
    stored = paths::Join(work.path(), "stored.bak");
    { std::ofstream(FsPath(stored), std::ios::binary) << "backup bytes"; }
    // The default job is a plain .bak that needs no unpacking; only the archive tests set a real
    // or scripted tool here.
    config.SevenZipPath = "7z-not-used";

    job.RestoreID = 11;
    job.TaskType = "mssql";
    job.SourceFilePath = "sales/20260101_000000.bak";
    // The bracket shows where quoting happens: identifiers must read [x]]y], while parameters,
    // file names and messages carry x]y.
    job.TargetDatabaseName = "x]y";
    RestoreTargetSource t;
    t.Host = "db02";
    t.Port = 1433;
    t.Login = "sa";
    t.Password = "pw";
    t.AuthMode = "sql";
    job.TargetSource = t;

    // Stands in for the download: it notes which path was asked for and copies the stored file to
    // the place the restore chose. Replacing the stored path changes what is "downloaded".
    deps.copyFrom = [this](const std::string& sub, const std::string& local, const Env&,
                           const Destination&) -> Status {
      downloaded = sub;
      std::error_code ec;
      fs::remove(FsPath(local), ec);  // MinGW's copy_file cannot overwrite
      // copy_file sets ec anew, so a failed remove of a file that was not there does not count;
      // only the copy's own error is returned.
      fs::copy_file(FsPath(stored), FsPath(local), ec);
      if (ec) return Error(ErrorCodeText(ec));
      return {};
    };
    deps.passwordArg = [](const std::string&, const std::string& pw) {
      return Result<archives::SevenZipPassword>(
          archives::SevenZipPassword{{"-p" + pw}, std::nullopt});
    };
    // Both verdicts are collected and not just flagged, so a test can see that a run ended exactly
    // once. They add up over several runs until a test resets them.
    deps.fail = [this](const std::string& m) { failures.push_back(m); };
    deps.succeed = [this] { ++successes; };
    deps.client = &fake;

    fake.Answer(kProps, {FakeSqlClient::Row({"", "", "", ""},
                                            {std::string("16.0.1000.6"), std::string("Standard"),
                                             int64_t{2}, std::monostate{}})});
    fake.Answer(kFileList, {fileRow("Sales", "C:\\d\\sales.mdf", "D"),
                            fileRow("Sales_log", "C:\\d\\sales_log.ldf", "L")});
    // By default the target does not exist, so no SINGLE_USER step is expected; tests of an
    // existing database script a higher count.
    fake.Answer(kCount, count(0));
    fake.Answer(kDefaults, defaults("D:\\Data", "D:\\Log"));
  }
  ~RestoreRig() {
    mssqlBackupDirSetting = savedBackupDir;
    tempDirSetting.clear();
  }

  // May be called more than once on the same rig. The fake's calls, the log and the counters carry
  // over, which is why some tests note the number of calls before a further run. The clock is read
  // from the pointer here, so it must be set before the call.
  void run() {
    executeMSSQLRestore(test::ClientEnv(client, log, *restoreClock), staging, config, job, deps);
  }

  // A directory that was never created counts as empty, since a restore can fail before it puts a
  // copy there.
  bool handoffEmpty() {
    std::error_code ec;
    return !fs::exists(FsPath(handoff), ec) || fs::is_empty(FsPath(handoff), ec);
  }
  // Only what ran on the connection reserved for the restore, in order; queries on the pool are
  // left out. The list covers all runs of the rig so far.
  std::vector<std::string> dedicatedStatements() {
    std::vector<std::string> out;
    for (auto& c : fake.Calls()) {
      if (c.dedicated) out.push_back(c.statement);
    }
    return out;
  }

  test::TempDir work, tools;
  std::string savedBackupDir, handoff, staging, stored, downloaded;
  Config config;
  // Initialized before client, which is built from it.
  std::shared_ptr<test::FakeTransport> transport = std::make_shared<test::FakeTransport>();
  APIClient client{"https://srv", "key", transport};
  test::RecordingLog log;
  FakeSqlClient fake;
  MSSQLRestoreDeps deps;
  Clock* restoreClock = &SystemClock();
  RestoreJob job;
  std::vector<std::string> failures;
  int successes = 0;
};

// The rig is a base and not the fixture itself, so that a test can also build fresh rigs in a
// loop.
class MssqlRestore : public ::testing::Test, public RestoreRig {};

TEST_F(MssqlRestore, OverAnExistingDatabase) {
  fake.Answer(kCount, count(1));
  run();
  ASSERT_THAT(failures, IsEmpty());
  EXPECT_EQ(successes, 1);
  EXPECT_EQ(downloaded, "sales/20260101_000000.bak");
  auto list = fake.Find(kFileList);
  ASSERT_TRUE(list);
  const std::string copy = list->params.at(0);
  // The server reads the file by itself, so the path passed to it must lie in the handoff
  // directory and not in the agent's staging directory.
  EXPECT_EQ(paths::Dir(copy), handoff);
  EXPECT_THAT(paths::Base(copy), StartsWith("restore_"));
  EXPECT_EQ(paths::Base(copy).size(), 8u + 16u + 4u);
  EXPECT_EQ(fake.Find(kCount)->params, std::vector<std::string>{"x]y"});
  // One connection has to run all three: in SINGLE_USER mode the server admits a single session,
  // and another connection could take that place before RESTORE starts. REPLACE permits
  // overwriting the existing database. The last statement checks DB_ID first, because a failed
  // restore may leave no database to alter.
  EXPECT_THAT(dedicatedStatements(),
              ElementsAre("ALTER DATABASE [x]]y] SET SINGLE_USER WITH ROLLBACK IMMEDIATE",
                          "RESTORE DATABASE [x]]y] FROM DISK = @p1 WITH REPLACE, RECOVERY, "
                          "CHECKSUM, MOVE @p2 TO @p3, MOVE @p4 TO @p5",
                          "IF DB_ID(@p1) IS NOT NULL ALTER DATABASE [x]]y] SET MULTI_USER"));
  auto restore = fake.Find(kRestore);
  // @p1 is the copy; then each file takes two parameters, its logical name and its new path, so
  // Sales is @p2 and its path @p3.
  EXPECT_THAT(restore->params,
              ElementsAre(copy, "Sales", "D:\\Data\\x]y.mdf", "Sales_log", "D:\\Log\\x]y_log.ldf"));
  auto multi = fake.Find(kMulti);
  EXPECT_EQ(multi->params, std::vector<std::string>{"x]y"});
  // Lifting single-user mode has its own limit, separate from the one for the restore.
  EXPECT_EQ(multi->limit, kSettleLimit);
  EXPECT_TRUE(handoffEmpty());
  EXPECT_EQ(fake.OpenPools(), 0);
  EXPECT_EQ(fake.DedicatedOut(), 0);
  EXPECT_TRUE(log.Contains("[restore #11] downloading from destination..."));
  EXPECT_TRUE(log.Contains(
      "[restore #11] x]y exists: closing connections (SINGLE_USER WITH ROLLBACK IMMEDIATE)"));
  EXPECT_TRUE(log.Contains("[restore #11] RESTORE DATABASE x]y ..."));
}

TEST_F(MssqlRestore, VerificationRestoreIsDroppedAfterwards) {
  job.IsAutoVerify = true;
  job.TargetDatabaseName = "verify_1";
  run();
  ASSERT_THAT(failures, IsEmpty());
  // The name was free, so there is no SINGLE_USER step. The check has to come between the other
  // two: it needs the restored database, and the drop removes it.
  EXPECT_THAT(dedicatedStatements(),
              ElementsAre(StartsWith("RESTORE DATABASE [verify_1] FROM DISK = @p1"),
                          "DBCC CHECKDB ([verify_1]) WITH NO_INFOMSGS, ALL_ERRORMSGS",
                          "IF DB_ID(@p1) IS NOT NULL DROP DATABASE [verify_1]"));
  EXPECT_EQ(fake.Find(kDrop)->limit, kSettleLimit);
  EXPECT_EQ(fake.Find(kDrop)->params, std::vector<std::string>{"verify_1"});
  EXPECT_EQ(fake.Find(kCheckdb)->limit, deps.checkLimit);
  EXPECT_EQ(successes, 1);
  EXPECT_TRUE(log.Contains("[restore #11] RESTORE took "));
  EXPECT_TRUE(log.Contains("[restore #11] DBCC CHECKDB found no errors, took "));
}

// CHECKDB's answer decides a verification: damage fails it with the first messages, and
// the database still goes; a check that could not run or did not finish is logged as not
// checked and leaves the restore's own verdict.
TEST_F(MssqlRestore, VerificationIsCheckedByCheckdbBeforeTheDrop) {
  job.IsAutoVerify = true;
  job.TargetDatabaseName = "verify ]2";
  // Six messages: three about the damage, a summary for the table, one for the database, and a
  // repair hint. The failure text must start with the first, still hold the third and end up with
  // the database summary, but leave out the hint.
  fake.Fail(kCheckdb,
            FakeSqlClient::ServerError(
                {{8928,
                  "Object ID 581577110, index ID 1, partition ID 72057594043039744, alloc unit "
                  "ID 72057594048479232 (type In-row data): Page (1:153) could not be "
                  "processed.  See other errors for details."},
                 {8939,
                  "Table error: Object ID 581577110, index ID 1, partition ID "
                  "72057594043039744, alloc unit ID 72057594048479232 (type In-row data), page "
                  "(1:153). Test (IS_OFF (BUF_IOERR, pBUF->bstat)) failed. Values are 133129 "
                  "and -4."},
                 {2533,
                  "Table error: page (1:153) allocated to object ID 581577110, index ID 1, "
                  "partition ID 72057594043039744, alloc unit ID 72057594048479232 (type "
                  "In-row data) was not seen. The page may be invalid or may have an incorrect "
                  "page ID in its header."},
                 {8990,
                  "CHECKDB found 0 allocation errors and 3 consistency errors in table "
                  "'Orders' (object ID 581577110)."},
                 {8989,
                  "CHECKDB found 0 allocation errors and 3 consistency errors in database "
                  "'verify ]2'."},
                 {8958, "repair_allow_data_loss is the minimum repair level for the errors "
                        "found by DBCC CHECKDB (verify ]2)."}}));
  run();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_THAT(failures[0],
              StartsWith("the restored database failed its integrity check (DBCC CHECKDB): Msg "
                         "8928: Object ID 581577110, index ID 1"));
  EXPECT_THAT(failures[0], HasSubstr("\nMsg 2533: Table error: page (1:153)"));
  EXPECT_THAT(failures[0],
              HasSubstr("Msg 8989: CHECKDB found 0 allocation errors and 3 consistency errors "
                        "in database 'verify ]2'."));
  EXPECT_THAT(failures[0], Not(HasSubstr("8958")));
  EXPECT_EQ(successes, 0);
  // The name is quoted inside the brackets, so the closing bracket is doubled here, while the
  // messages above show it plain.
  EXPECT_EQ(fake.Find(kCheckdb)->statement,
            "DBCC CHECKDB ([verify ]]2]) WITH NO_INFOMSGS, ALL_ERRORMSGS");
  // The failed check must not leave the damaged copy behind: it is dropped, and its record goes
  // with it.
  ASSERT_TRUE(fake.Find(kDrop));
  EXPECT_TRUE(tasks::ListVerifyDatabases().empty());
  EXPECT_TRUE(log.Contains("[restore #11] DBCC CHECKDB found errors, took "));

  // None of these answers says anything about damage, so each must end in success with a log line.
  // The error number tells a refusal from a finding: 7983 and 916 are about rights, unlike 8928
  // above.
  struct Case {
    const char* name;
    Error error;
    const char* logged;
  } cases[] = {
      {"no rights", FakeSqlClient::ServerError({{7983, "User 'cv' does not have permission to "
                                                       "run DBCC checkdb for database 'x'."}}),
       "[restore #11] DBCC CHECKDB could not run (User 'cv' does not have permission"},
      {"refused", FakeSqlClient::ServerError({{916, "The server principal \"cv\" is not able "
                                                    "to access the database"}}),
       "[restore #11] DBCC CHECKDB could not run (The server principal"},
      {"timed out", sqlserver::sqlTimeoutError(std::chrono::hours(2)),
       "[restore #11] DBCC CHECKDB not finished within 2h0m0s: the database is not checked"},
  };
  // The rig is reused, so the verdicts are cleared for each case. The log is not, but each case
  // looks for a text of its own.
  for (auto& c : cases) {
    failures.clear();
    successes = 0;
    fake.Fail(kCheckdb, c.error);
    run();
    EXPECT_THAT(failures, IsEmpty()) << c.name;
    EXPECT_EQ(successes, 1) << c.name;
    EXPECT_TRUE(log.Contains(c.logged)) << c.name;
  }
}

TEST_F(MssqlRestore, VerificationNeverTouchesADatabaseThatMayExist) {
  job.IsAutoVerify = true;
  job.TargetDatabaseName = "Sales";
  // Two and not one: whatever is above zero means that the name is taken.
  fake.Answer(kCount, count(2));
  run();
  EXPECT_THAT(failures, ElementsAre("auto-verify target database \"Sales\" already exists - "
                                    "refusing to touch it"));
  EXPECT_THAT(dedicatedStatements(), IsEmpty());

  // Not knowing whether it exists is no better than knowing it does.
  failures.clear();
  fake.Fail(kCount, FakeSqlClient::ServerError({{229, "SELECT permission denied"}}));
  run();
  // The restore fails with the query's own error, instead of claiming that the database exists.
  EXPECT_THAT(failures, ElementsAre("i18n:{\"k\":\"srv.mssql_connect_failed\",\"p\":{\"error\":"
                                    "\"SELECT permission denied\"}}"));
  EXPECT_THAT(dedicatedStatements(), IsEmpty());
  // Looks at the pool too, which dedicatedStatements() leaves out.
  EXPECT_FALSE(fake.Find(kRestore));
  EXPECT_TRUE(handoffEmpty());
}

TEST_F(MssqlRestore, AFailedExistenceQueryCountsAsAbsentForAnOrdinaryRestore) {
  fake.Fail(kCount, FakeSqlClient::ServerError({{229, "SELECT permission denied"}}));
  run();
  EXPECT_THAT(failures, IsEmpty());
  // A single statement: with the database taken as absent, neither SINGLE_USER nor MULTI_USER is
  // sent. A verification stops at the same error, because it would drop the database afterwards.
  EXPECT_THAT(dedicatedStatements(), ElementsAre(StartsWith("RESTORE DATABASE [x]]y]")));
}

TEST_F(MssqlRestore, FailedRestoreStillLiftsSingleUserAndDropsTheVerificationCopy) {
  fake.Answer(kCount, count(1));
  // The server sends the cause first and the general message second; both are kept, joined by a
  // space.
  fake.Fail(kRestore,
            FakeSqlClient::ServerError({{3159, "The tail of the log has not been backed up."},
                                        {3013, "RESTORE DATABASE is terminating abnormally."}}));
  run();
  EXPECT_THAT(failures, ElementsAre("RESTORE DATABASE failed: The tail of the log has not been "
                                    "backed up. RESTORE DATABASE is terminating abnormally."));
  EXPECT_TRUE(fake.Find(kMulti));
  EXPECT_TRUE(handoffEmpty());
  EXPECT_EQ(fake.DedicatedOut(), 0);

  // A failed verification can leave a partly restored database: it goes too.
  failures.clear();
  job.IsAutoVerify = true;
  job.TargetDatabaseName = "v2";
  fake.Answer(kCount, count(0));
  // Error 3110 is turned into the missing-rights text, so "no rights" from the server does not
  // appear in the failure.
  fake.Fail(kRestore, FakeSqlClient::ServerError({{3110, "no rights"}}));
  run();
  EXPECT_THAT(failures, ElementsAre("i18n:{\"k\":\"srv.mssql_no_restore_rights\",\"p\":null}"));
  // The drop is sent although RESTORE failed; its DB_ID condition makes it harmless when no
  // database was left.
  ASSERT_TRUE(fake.Find(kDrop));
  EXPECT_EQ(fake.Find(kDrop)->params, std::vector<std::string>{"v2"});
  EXPECT_TRUE(tasks::ListVerifyDatabases().empty());
}

TEST_F(MssqlRestore, VerificationDatabaseIsOnRecordUntilItIsDropped) {
  job.IsAutoVerify = true;
  job.TargetDatabaseName = "verify_9";
  job.TargetSource->Instance = "SQLEXPRESS";
  auto gate = std::make_shared<test::SqlGate>();
  // The gate holds the fake inside RESTORE, which gives the test time to read the record while the
  // database is being made. The restore therefore runs on a second thread.
  fake.On(kRestore).gate = gate;
  deps.identityPoll = std::chrono::milliseconds(5);
  std::thread t([&] { run(); });
  ASSERT_TRUE(gate->AwaitEntered(1));
  // While RESTORE runs, the record names the database and can reconnect; once the server
  // lists the database RESTORE is making, the record says which one it is.
  auto during = tasks::ListVerifyDatabases();
  // No identity is scripted yet, so the record must already exist with an empty one. It is written
  // before RESTORE starts and completed later by polling.
  EXPECT_EQ(during.at(0).db.identity, "");
  fake.Answer(kIdentity, identity(3));
  EXPECT_TRUE(test::WaitUntil([] {
    auto now = tasks::ListVerifyDatabases();
    return !now.empty() && now[0].db.identity == "3/2026-01-02T03:04:05.000";
  }));
  gate->Release();
  t.join();
  // These values were read while RESTORE was held; by now the drop has removed the record, as the
  // last check of this part shows.
  ASSERT_EQ(during.size(), 1u);
  EXPECT_FALSE(during[0].error);
  EXPECT_EQ(during[0].db.kind, tasks::kVerifyMSSQL);
  EXPECT_EQ(during[0].db.restoreID, 11);
  EXPECT_EQ(during[0].db.database, "verify_9");
  EXPECT_EQ(during[0].db.server, static_cast<const Source&>(*job.TargetSource));
  // The record lets a later start reconnect, but the password must not stand in the file as plain
  // text.
  EXPECT_EQ(test::ReadFileText(during[0].file).find("\"pw\""), std::string::npos);
  EXPECT_EQ(successes, 1);
  EXPECT_TRUE(tasks::ListVerifyDatabases().empty());

  // A drop that fails keeps the record for the next start, with what the server calls the
  // database RESTORE made.
  fake.Fail(kDrop, FakeSqlClient::ServerError({{3702,
                                                "Cannot drop database because it is "
                                                "currently in use."}}));
  // A new id for the second run shows that the record takes the identity of the database made now:
  // "12/..." and not the earlier "3/...".
  fake.Answer(kIdentity, identity(12));
  run();
  // One success from each run: a drop that fails is only logged and does not turn a good restore
  // into a failure.
  EXPECT_EQ(successes, 2);
  EXPECT_TRUE(
      log.Contains("[restore #11] WARNING: failed to drop test database \"verify_9\" "
                   "after verification: Cannot drop database because it is currently in "
                   "use."));
  ASSERT_EQ(tasks::ListVerifyDatabases().size(), 1u);
  EXPECT_EQ(tasks::ListVerifyDatabases()[0].db.identity, "12/2026-01-02T03:04:05.000");
  EXPECT_EQ(fake.Find(kIdentity)->params, std::vector<std::string>{"verify_9"});

  // Nothing is created when the record cannot be written.
  std::error_code ec;
  // A plain file takes the place of the records directory, so no record can be written below it.
  fs::remove_all(FsPath(tasks::verifyRecordsDir()), ec);
  { std::ofstream(FsPath(tasks::verifyRecordsDir())) << "a file in the way"; }
  // Calls from the two earlier runs are still listed and contain RESTORE, so only the ones from
  // here on are examined.
  const size_t before = fake.Calls().size();
  run();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_THAT(failures[0],
              StartsWith("cannot record the verification database before creating it: "));
  for (size_t i = before; i < fake.Calls().size(); ++i) {
    EXPECT_THAT(fake.Calls()[i].statement, ::testing::Not(StartsWith(kRestore)));
  }
}

TEST_F(MssqlRestore, AReSentVerificationDropsWhatTheEarlierRunLeft) {
  job.IsAutoVerify = true;
  job.TargetDatabaseName = "verify_5";
  // The earlier run's record, as the crashed agent left it: RESTORE had made the database.
  tasks::VerifyDatabase left{tasks::kVerifyMSSQL, 11, "verify_5",
                             static_cast<const Source&>(*job.TargetSource),
                             "5/2026-01-02T03:04:05.000"};
  const std::string file = *tasks::RecordVerifyDatabase(left);
  // Called after the record is written, so that the record counts as one from an earlier run and
  // not as one of a verification still going on.
  tasks::StartNewVerifyRunForTest();
  // The fake keeps no databases, so the count stays 1 even after the drop. The first run passes
  // thanks to its record; the second, with the record gone, is refused on the same count.
  fake.Answer(kCount, count(1));
  fake.Answer(kIdentity, identity(5));
  run();
  ASSERT_THAT(failures, IsEmpty());
  EXPECT_EQ(successes, 1);
  // Dropped first (only as the database the record identifies), then restored and dropped
  // again as any verification.
  auto guarded = fake.Find(kGuardedDrop);
  ASSERT_TRUE(guarded);
  // Name, id and creation time go into the condition of the drop itself, so the server compares
  // the identity in the same statement that drops.
  EXPECT_EQ(guarded->params,
            (std::vector<std::string>{"verify_5", "5", "2026-01-02T03:04:05.000"}));
  int drops = 0;
  // The guarded drop begins with IF EXISTS and is not counted here; the one that remains is the
  // usual drop after the verification.
  for (const std::string& st : fake.Statements()) drops += st.rfind(kDrop, 0) == 0 ? 1 : 0;
  EXPECT_EQ(drops, 1);
  EXPECT_TRUE(
      log.Contains("[restore #11] verification database \"verify_5\" on db02:1433 was "
                   "left by an earlier run: dropping it"));
  EXPECT_TRUE(tasks::ListVerifyDatabases().empty());

  // Without a record of ours the name is somebody else's: refused as before.
  failures.clear();
  run();
  EXPECT_THAT(failures, ElementsAre("auto-verify target database \"verify_5\" already exists - "
                                    "refusing to touch it"));

  // A record of ours, but the database of that name was made anew since: left alone.
  failures.clear();
  (void)tasks::RecordVerifyDatabase(left);
  tasks::StartNewVerifyRunForTest();
  // The record says 5 and the server now says 6, so the name belongs to a database the agent did
  // not make.
  fake.Answer(kIdentity, identity(6));
  const size_t before = fake.Calls().size();
  run();
  EXPECT_THAT(failures, ElementsAre("auto-verify target database \"verify_5\" already exists - "
                                    "refusing to touch it"));
  for (size_t i = before; i < fake.Calls().size(); ++i) {
    // Searches the whole statement and not just its start, so the guarded form of the drop is
    // ruled out as well.
    EXPECT_THAT(fake.Calls()[i].statement, ::testing::Not(::testing::HasSubstr("DROP")));
  }
  EXPECT_TRUE(
      log.Contains("[restore #11] WARNING: database \"verify_5\" on db02:1433 is not "
                   "the verification database the agent made"));
  // The record is removed although the database stays: it describes a database that no longer
  // exists under this name.
  EXPECT_TRUE(tasks::ListVerifyDatabases().empty());
}

TEST_F(MssqlRestore, HungMultiUserDoesNotHoldTheRestore) {
  fake.Answer(kCount, count(1));
  fake.On(kMulti).gate = std::make_shared<test::SqlGate>();  // never released
  // The statement never returns, so the limit is what ends the wait; the short value keeps the
  // test quick. The restore was already done, so the verdict stays a success.
  deps.settleLimit = std::chrono::milliseconds(100);
  run();
  EXPECT_THAT(failures, IsEmpty());
  EXPECT_EQ(successes, 1);
}

TEST_F(MssqlRestore, ABrokenConnectionTakesNoMoreStatements) {
  // The link breaks during the RESTORE: single-user mode is lifted on the pool's other
  // connection, never on the broken one.
  fake.Answer(kCount, count(1));
  // The entry returned by On() is a reference, so error and breaks are set on the scripted answer
  // itself. With breaks set, the fake marks later calls on that connection as onBroken.
  auto& lost = fake.On(kRestore);
  lost.error = FakeSqlClient::ServerError({{0, "Communication link failure"}});
  lost.breaks = true;
  run();
  EXPECT_THAT(failures, ElementsAre("RESTORE DATABASE failed: Communication link failure"));
  auto multi = fake.Find(kMulti);
  ASSERT_TRUE(multi);
  // MULTI_USER still has to be sent, or the database would stay closed to its users after the
  // failed restore.
  EXPECT_FALSE(multi->dedicated);
  for (const auto& c : fake.Calls()) EXPECT_FALSE(c.onBroken) << c.statement;

  // A RESTORE cancelled at its time limit leaves the connection just as unusable.
  failures.clear();
  fake.On(kRestore).gate = std::make_shared<test::SqlGate>();  // never released
  // RESTORE never returns here, so this limit cancels it, and the failure text names the time
  // limit instead of a server message.
  deps.limit = std::chrono::milliseconds(300);
  run();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_THAT(failures[0], StartsWith("RESTORE DATABASE failed: the statement did not finish"));
  std::vector<FakeSqlClient::Call> multis;
  for (const auto& c : fake.Calls()) {
    EXPECT_FALSE(c.onBroken) << c.statement;
    if (c.statement.rfind(kMulti, 0) == 0) multis.push_back(c);
  }
  // One from each run; the second entry belongs to the cancelled RESTORE and must also come from
  // the pool.
  ASSERT_EQ(multis.size(), 2u);
  EXPECT_FALSE(multis[1].dedicated);
  EXPECT_EQ(fake.DedicatedOut(), 0);
}

TEST_F(MssqlRestore, RefusedOrTimedOutDropIsLoggedAndTriedOnceMore) {
  job.IsAutoVerify = true;
  job.TargetDatabaseName = "verify_2";
  auto& inUse = fake.On(kDrop);
  inUse.error = FakeSqlClient::ServerError(
      {{3702, "Cannot drop database \"verify_2\" because it is currently in use."}});
  // Only the first drop is refused, so the second try succeeds and the record of the problem is a
  // single warning.
  inUse.times = 1;
  run();
  EXPECT_THAT(failures, IsEmpty());
  EXPECT_EQ(successes, 1);
  std::vector<FakeSqlClient::Call> drops;
  for (const auto& c : fake.Calls()) {
    if (c.statement.rfind(kDrop, 0) == 0) drops.push_back(c);
  }
  // The first try uses the restore's own connection and the second a fresh one from the pool, each
  // with the settle limit to itself.
  ASSERT_EQ(drops.size(), 2u);
  EXPECT_TRUE(drops[0].dedicated);
  EXPECT_FALSE(drops[1].dedicated);
  EXPECT_EQ(drops[1].params, std::vector<std::string>{"verify_2"});
  EXPECT_EQ(drops[1].limit, kSettleLimit);
  EXPECT_TRUE(log.Contains(
      "[restore #11] WARNING: failed to drop test database \"verify_2\" after verification: "
      "Cannot drop database \"verify_2\" because it is currently in use. - trying once more on "
      "a fresh connection"));

  // Timed out on the dedicated connection, then refused again: both are logged, and the
  // restore itself still succeeded.
  fake.Fail(kDrop, FakeSqlClient::ServerError({{3701, "Cannot drop it."}}));
  auto& slow = fake.On(kDrop);                    // tried first
  slow.gate = std::make_shared<test::SqlGate>();  // never released
  // Used up by the first try, so the second falls through to the refusal scripted just before.
  slow.times = 1;
  deps.settleLimit = std::chrono::milliseconds(100);
  run();
  EXPECT_EQ(successes, 2);
  // The limit was 100 ms, but the text says 1s: a limit below a second is not shown as zero.
  EXPECT_TRUE(log.Contains(
      "[restore #11] WARNING: failed to drop test database \"verify_2\" after verification: the "
      "statement did not finish within 1s and was cancelled - trying once more on a fresh "
      "connection"));
  EXPECT_TRUE(log.Contains(
      "[restore #11] WARNING: failed to drop test database \"verify_2\" after verification: "
      "Cannot drop it."));
  for (const auto& c : fake.Calls()) EXPECT_FALSE(c.onBroken) << c.statement;
}

TEST_F(MssqlRestore, SingleUserFailureEndsBeforeTheRestore) {
  fake.Answer(kCount, count(1));
  // The database was never switched, so there is nothing to lift afterwards, and RESTORE must not
  // run. The failure still carries the RESTORE DATABASE prefix.
  fake.Fail(kSingle, FakeSqlClient::ServerError({{5011, "User does not have permission"}}));
  run();
  EXPECT_THAT(failures, ElementsAre("RESTORE DATABASE failed: User does not have permission"));
  EXPECT_FALSE(fake.Find(kRestore));
  EXPECT_FALSE(fake.Find(kMulti));
}

TEST_F(MssqlRestore, EarlyFailures) {
  // The cases follow the order of the restore: the job's fields, the download, the login, the
  // version, the file list, the default directories. Each setup breaks one step and leaves the
  // later ones working.
  struct Case {
    std::string name;
    std::function<void(RestoreRig&)> setup;
    std::string text;
  } cases[] = {
      {"no target", [](RestoreRig& t) { t.job.TargetSource.reset(); },
       "no target server or database specified for MS SQL restore"},
      {"empty name", [](RestoreRig& t) { t.job.TargetDatabaseName = ""; },
       "no target server or database specified for MS SQL restore"},
      {"download",
       [](RestoreRig& t) {
         t.deps.copyFrom = [](const std::string&, const std::string&, const Env&,
                              const Destination&) -> Status { return Error("object not found"); };
       },
       "failed to download from destination: object not found"},
      {"login",
       [](RestoreRig& t) {
         t.fake.pingError = FakeSqlClient::ServerError({{18456, "Login failed for user 'sa'."}});
       },
       "i18n:{\"k\":\"srv.mssql_connect_failed\",\"p\":{\"error\":\"Login failed for user "
       "'sa'.\"}}"},
      {"old",
       [](RestoreRig& t) {
         t.fake.Answer(
             kProps, {FakeSqlClient::Row({"", "", "", ""}, {std::string("12.0.1"), std::string("E"),
                                                            int64_t{2}, std::monostate{}})});
       },
       "i18n:{\"k\":\"srv.mssql_version_unsupported\",\"p\":{\"version\":\"SQL Server 12.0.1 "
       "(12.0.1) E\"}}"},
      {"filelist",
       [](RestoreRig& t) {
         t.fake.Fail(kFileList, FakeSqlClient::ServerError({{3241,
                                                             "media family is incorrectly "
                                                             "formed"}}));
       },
       "RESTORE DATABASE failed: media family is incorrectly formed"},
      {"defaults",
       [](RestoreRig& t) {
         // The server's "denied" is not passed on; a failure to read the default directories is
         // reported as missing restore rights.
         t.fake.Fail(kDefaults, FakeSqlClient::ServerError({{229, "denied"}}));
       },
       "i18n:{\"k\":\"srv.mssql_no_restore_rights\",\"p\":null}"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh rig per case, so that a broken step cannot leak into the next one. The fixture's own
    // rig is not used.
    RestoreRig r;
    c.setup(r);
    r.run();
    EXPECT_THAT(r.failures, ElementsAre(c.text));
    EXPECT_EQ(r.successes, 0);
    // Whatever step failed, no copy may stay in the handoff directory and no pool may stay open.
    EXPECT_TRUE(r.handoffEmpty());
    EXPECT_EQ(r.fake.OpenPools(), 0);
  }
}

TEST_F(MssqlRestore, HeartbeatWhileRestoring) {
  FakeClock clock;
  restoreClock = &clock;
  auto gate = std::make_shared<test::SqlGate>();
  fake.On(kRestore).gate = gate;
  std::thread t([&] { run(); });
  ASSERT_TRUE(gate->AwaitEntered(1));
  // The clock may move only once the heartbeat is waiting on it; otherwise the 20 seconds could
  // pass before anyone waits and no beat would be sent.
  ASSERT_TRUE(clock.AwaitWaiters(1));
  clock.Advance(std::chrono::seconds(20));
  // Waiting again means that the heartbeat has finished its round, so the beat is out before
  // RESTORE is released. The clock does not move further, which keeps the count at exactly one.
  ASSERT_TRUE(clock.AwaitWaiters(1));
  gate->Release();
  t.join();
  auto beats = transport->SentTo(kHeartbeatPath);
  ASSERT_EQ(beats.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(*beats[0].body)["current_activity"], "Restoring x]y");
  EXPECT_EQ(successes, 1);
}

TEST_F(MssqlRestore, ArchiveUnpackingFailures) {
  // The ending is in capitals on purpose: the archive has to be recognized without regard to case.
  job.SourceFilePath = "sales/20260101_000000.bak.7Z";
  job.DecryptionPassword = "wrong";
  const std::string rec = paths::Join(tools.path(), "args.txt");
  // The scripted tool writes its arguments to a file, prints the wrong-password message to its
  // error output and exits with 2, which the restore must turn into a readable text.
  config.SevenZipPath =
      test::MakeFakeTool(tools.path(), "7z",
                         "* => record " + test::ScriptWord(rec) +
                             " err \"ERROR: Wrong password : stored.bak\" exit 2\n");
  run();
  EXPECT_THAT(failures, ElementsAre("unpacking failed: wrong decryption password (exit status 2)"));
  // Unpacking comes before any contact with the server, so not even the version query was sent.
  EXPECT_FALSE(fake.Find(kProps));
  // The password switch before the end of the switches; the name is literal.
  std::vector<std::string> args;
  std::istringstream lines(test::ReadFileText(rec));
  for (std::string line; std::getline(lines, line);) args.push_back(line);
  // Two are compared first and the last seven after that; the one between them, args[2], is left
  // unchecked.
  ASSERT_EQ(args.size(), 10u);
  EXPECT_THAT(std::vector<std::string>(args.begin(), args.begin() + 2), ElementsAre("x", "-y"));
  EXPECT_THAT(std::vector<std::string>(args.begin() + 3, args.end()),
              ElementsAre("-pwrong", "-bsp1", "-bso2", "-spd", "--", EndsWith("downloaded"),
                          "--"));
  EXPECT_TRUE(log.Contains("the password goes to 7-Zip on its command line"));

  failures.clear();
  // Exit status 0 without any unpacked file: the tool's success alone is not enough, and the
  // result has to be looked at.
  config.SevenZipPath = test::MakeFakeTool(tools.path(), "7z-empty", "* => exit 0\n");
  run();
  EXPECT_THAT(failures, ElementsAre("the archive is empty"));
}

#ifndef _WIN32
// An encrypted copy made by the real 7-Zip: the first file of the archive reaches SQL Server.
TEST_F(MssqlRestore, EncryptedArchiveFromRealSevenZip) {
  if (!test::HaveProgram("7zz")) GTEST_SKIP() << "7zz is not installed";
  const std::string src = paths::Join(work.path(), "src");
  fs::create_directories(FsPath(src));
  { std::ofstream(FsPath(paths::Join(src, "a.bak")), std::ios::binary) << "the real copy"; }
  { std::ofstream(FsPath(paths::Join(src, "b.txt")), std::ios::binary) << "not this one"; }
  const std::string archive = paths::Join(work.path(), "copy.bak.7z");
  ProcessSpec make;
  make.program = "7zz";
  // With -mhe=on the list of names is encrypted too, so even listing this archive needs the
  // password.
  make.args = {"a",
               "-t7z",
               "-pS3cret",
               "-mhe=on",
               archive,
               paths::Join(src, "a.bak"),
               paths::Join(src, "b.txt")};
  make.output = OutputMode::kCombined;
  ASSERT_TRUE(RealProcessRunner().Run(make).ok());
  stored = archive;
  config.SevenZipPath = "7zz";
  job.SourceFilePath = "sales/copy.bak.7z";
  job.DecryptionPassword = "S3cret";
  auto& list = fake.On(kFileList);
  list.rows = {fileRow("Sales", "s.mdf", "D")};
  // The fake reads the file named by @p1 while the statement runs. Looking afterwards would be too
  // late, because the copy is deleted at the end of the restore.
  list.readParam = 1;
  run();
  ASSERT_THAT(failures, IsEmpty());
  EXPECT_EQ(list.seenContent, "the real copy");  // the first entry in name order
  EXPECT_EQ(paths::Dir(fake.Find(kFileList)->params.at(0)), handoff);
  EXPECT_TRUE(handoffEmpty());

  failures.clear();
  job.DecryptionPassword = "wrong";
  run();
  // Only the beginning is compared, since the part in parentheses depends on how the installed
  // 7-Zip ended.
  EXPECT_THAT(failures, ElementsAre(StartsWith("unpacking failed: wrong decryption password (")));
}
#endif

}  // namespace
}  // namespace cvagent::sqlserver
