/*
 * These tests drive restore orders and leftover-database cleanup against fakes, then judge the
 * outcome by what was sent, logged and left on disk. An order runs through ExecuteRestore, whose
 * stagingRoot callback is replaced so that each test controls or observes the staging step. The
 * cleanup test goes through record files: it writes them below the temp folder setting, runs the
 * startup cleanup, and checks which records survive. The stop flag and tempDirSetting are shared
 * by the whole process, so the tests using them put them back before they end.
 */
#include "restore/restore.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/fs.h"
#include "common/paths.h"
#include "common/settings.h"
#include "common/stopping.h"
#include "support/fake_sql.h"
#include "support/fake_transport.h"
#include "support/recording_log.h"
#include "support/temp_dir.h"
#include "support/test_env.h"
#include "tasks/verifydb.h"

namespace cvagent::restore {
namespace {

using namespace protocol;
using test::FakeTransport;

TEST(RestoreTargetDescriptionTest, Forms) {
  RestoreJob pg;
  pg.TaskType = "postgres";
  pg.TargetDatabaseName = "db1";
  pg.TargetSource = RestoreTargetSource{};
  pg.TargetSource->Host = "h";
  pg.TargetSource->Port = 5432;
  EXPECT_EQ(restoreTargetDescription(pg), "db1@h:5432");
  // With neither a source nor a path left, the description falls back to fixed text instead of
  // printing an empty host and port.
  pg.TargetSource.reset();
  EXPECT_EQ(restoreTargetDescription(pg), "unknown target");
  pg.TargetPath = "/restore/here";
  EXPECT_EQ(restoreTargetDescription(pg), "/restore/here");
  // The copy holds both a path and a source but has an empty task type. The path is chosen, so the
  // mere presence of a source does not select the db@host:port form.
  RestoreJob other = pg;
  other.TaskType = "";
  other.TargetSource = RestoreTargetSource{};
  EXPECT_EQ(restoreTargetDescription(other), "/restore/here");
}

TEST(RestoreDispatchTest, SqlServerOrdersAreAnsweredPlainlyAndStagingIsRemoved) {
  auto transport = std::make_shared<FakeTransport>();
  APIClient client("https://srv", "key", transport);
  test::RecordingLog log;
  test::TempDir dir;
  RestoreDeps deps;
  std::string staging;
  // The inner folder makes the staging directory non-empty, so the later check passes only if
  // removal is recursive. The path is captured because the test has no other way to learn it.
  deps.stagingRoot = [&]() -> Result<std::string> {
    staging = dir.Sub("stage");
    std::filesystem::create_directories(staging + "/inner");
    return staging;
  };
  RestoreJob job;
  job.RestoreID = 61;
  job.TaskType = "mssql";
  job.SourceFilePath = "db.bak";
  ExecuteRestore(test::ClientEnv(client, log), Config{}, job, deps);
  auto sent = transport->SentTo(kRestoreReportPath);
  // An assertion, because the next statement indexes sent[0] and must not run on an empty list.
  ASSERT_EQ(sent.size(), 1u);
  // Comparing whole JSON values ignores key order but fails on an extra or absent field.
  EXPECT_EQ(nlohmann::json::parse(*sent[0].body),
            nlohmann::json({{"restore_id", 61},
                            {"status", "failed"},
                            {"error_message", mssqlRestoreUnavailableText()}}));
  EXPECT_TRUE(log.Contains("[restore #61] FAILED: " + mssqlRestoreUnavailableText()));
  EXPECT_FALSE(std::filesystem::exists(staging));

  // A staging folder that cannot be made ends the restore before anything else.
  deps.stagingRoot = []() -> Result<std::string> { return Error("mkdir cvtemp: read-only"); };
  // The client and transport are reused, so reports accumulate: this order's report is the second
  // one, at index 1.
  job.RestoreID = 62;
  job.TaskType = "files";
  job.TargetPath = "/x";
  ExecuteRestore(test::ClientEnv(client, log), Config{}, job, deps);
  sent = transport->SentTo(kRestoreReportPath);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(*sent[1].body)["error_message"],
            "failed to create staging directory: mkdir cvtemp: read-only");
}

TEST(RestoreDispatchTest, AnOrderArrivingDuringAStopIsLeftForTheServerToSendAgain) {
  // The stop state outlives a single test. It is reset first so the test starts from a known
  // state, and again below so later tests in the process do not see a stopping agent.
  ResetAgentStopForTest();
  BeginAgentStop();
  auto transport = std::make_shared<FakeTransport>();
  APIClient client("https://srv", "key", transport);
  test::RecordingLog log;
  RestoreDeps deps;
  // Records whether the callback ran. It must stay false, which proves the stop is checked before
  // any staging folder is made.
  bool staged = false;
  deps.stagingRoot = [&]() -> Result<std::string> {
    staged = true;
    return Error("not reached");
  };
  RestoreJob job;
  job.RestoreID = 63;
  job.TaskType = "files";
  ExecuteRestore(test::ClientEnv(client, log), Config{}, job, deps);
  // And a failure while stopping is logged, not reported.
  reportRestoreFailure(test::ClientEnv(client, log), 64, "pg_restore failed:  (exit status 1)");
  ResetAgentStopForTest();
  EXPECT_FALSE(staged);
  // Looks at requests to every path, not just the report path, so neither order may contact the
  // server in any way.
  EXPECT_TRUE(transport->Sent().empty());
  EXPECT_TRUE(log.Contains("[restore #63] not started: the agent is stopping"));
  // The double space belongs to the error text passed in above; the log must carry that text
  // unchanged.
  EXPECT_TRUE(
      log.Contains("[restore #64] stopped with the agent (pg_restore failed:  (exit "
                   "status 1)); not reported, so the server orders it again"));
  EXPECT_FALSE(log.Contains("FAILED"));
}

TEST(LeftoverVerificationTest, StartupDropsWhatTheRecordsNameAndKeepsWhatFails) {
  test::TempDir dir;
  // Verification records live in the cvverify folder below this process-wide setting, so pointing
  // it at the test's own folder keeps real records out of the run.
  tempDirSetting = dir.path();
  test::FakeSqlClient sql;
  test::RecordingLog log;
  Config config;
  // No such file exists, so dropping a PostgreSQL database fails when psql is started, with no
  // server needed.
  config.PsqlPath = dir.Sub("no-psql-here");
  // Writes one record and returns its file path, which the PathExists checks below rely on. The
  // result is dereferenced unchecked, so recording has to succeed here.
  auto record = [](const char* kind, int64_t id, const std::string& db, const std::string& pw) {
    tasks::VerifyDatabase v;
    v.kind = kind;
    v.restoreID = id;
    v.database = db;
    v.server.Host = "db02";
    v.server.Port = 1433;
    v.server.Instance = "SQLEXPRESS";
    v.server.AuthMode = "sql";
    v.server.Login = "sa";
    v.server.Password = pw;
    return *tasks::RecordVerifyDatabase(v);
  };
  // The bracket in the name tests quoting. Inside a bracketed SQL Server identifier a closing
  // bracket is doubled, so verify]1 becomes [verify]]1], while the bound parameter for DB_ID keeps
  // the plain name.
  record(tasks::kVerifyMSSQL, 1, "verify]1", "pw-one");
  DropLeftoverVerificationDatabases(test::QuietEnv(RealProcessRunner(), SystemClock(), log), config,
                                    &sql);
  ASSERT_TRUE(sql.Find("IF DB_ID(@p1) IS NOT NULL DROP DATABASE [verify]]1]"));
  EXPECT_EQ(sql.Find("IF DB_ID")->params, std::vector<std::string>{"verify]1"});
  ASSERT_TRUE(sql.LastSpec());
  // The config holds no SQL Server login, so the password and instance can only have come from the
  // record.
  EXPECT_EQ(sql.LastSpec()->password, "pw-one");
  EXPECT_EQ(sql.LastSpec()->instance, "SQLEXPRESS");
  EXPECT_EQ(sql.OpenPools(), 0);
  // A record is removed once its database has been dropped; otherwise the next start would try
  // again.
  EXPECT_TRUE(tasks::ListVerifyDatabases().empty());
  EXPECT_TRUE(
      log.Contains("[restore #1] verification database \"verify]1\" on db02\\SQLEXPRESS:1433 "
                   "was left by an earlier run: dropping it"));
  EXPECT_TRUE(log.Contains("[restore #1] verification database \"verify]1\" dropped"));

  // A refused drop, a PostgreSQL server out of reach and a damaged record all stay.
  const std::string refused = record(tasks::kVerifyMSSQL, 2, "verify_2", "pw-two");
  // Scripts a failure for this exact statement. The server's own message, "database in use", must
  // then appear at the end of the warning.
  sql.Fail("IF DB_ID(@p1) IS NOT NULL DROP DATABASE [verify_2]",
           test::FakeSqlClient::ServerError({{3702, "database in use"}}));
  const std::string pg = record(tasks::kVerifyPostgres, 3, "verify_3", "pw-three");
  // A lone brace is incomplete JSON. The damaged .json record is kept, whereas the .json.tmp file
  // below, with the same content, is deleted: the file name decides, not the content.
  const std::string damaged = dir.WriteFile(paths::Join("cvverify", "verify-4-x.json"), "{");
  const std::string cut = dir.WriteFile(paths::Join("cvverify", "verify-5-x.json.tmp"), "{");
  DropLeftoverVerificationDatabases(test::QuietEnv(RealProcessRunner(), SystemClock(), log), config,
                                    &sql);
  EXPECT_TRUE(PathExists(refused));
  EXPECT_TRUE(PathExists(pg));
  EXPECT_TRUE(PathExists(damaged));
  EXPECT_FALSE(PathExists(cut));
  EXPECT_TRUE(
      log.Contains("[restore #2] WARNING: verification database \"verify_2\" could not be "
                   "dropped (will be retried at the next agent start): database in use"));
  // The expected text stops after "psql: " because the reason that follows comes from the
  // operating system and varies.
  EXPECT_TRUE(
      log.Contains("[restore #3] WARNING: verification database \"verify_3\" could not be "
                   "dropped (will be retried at the next agent start): failed to start "
                   "psql: "));
  EXPECT_TRUE(log.Contains("Verification database record " + damaged +
                           " cannot be used (kept for the next start): damaged record: "));
  // The test passwords share the prefix "pw-", so one search per line shows that none of them
  // reached the log.
  for (const std::string& l : log.Lines()) {
    EXPECT_EQ(l.find("pw-"), std::string::npos) << l;
  }
  tempDirSetting.clear();
}

}  // namespace
}  // namespace cvagent::restore
