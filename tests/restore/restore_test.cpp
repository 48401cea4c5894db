/*
 * Drives restores against a fake transport, a fake SQL client and a recording log, then judges
 * them by the reports sent, the log lines and what is left on disk. ExecuteRestore gets its
 * staging folder through a hook in RestoreDeps, so a case can decide whether staging succeeds or
 * notice that it was tried at all. The clean-up case writes verification records, advances the run
 * so that they count as left over, and only then cleans up. The stop state and tempDirSetting
 * outlive a single call, so the tests that change them reset them at the end.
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
  // The database name is still set here, but without a source it is not enough: the fallback text
  // is used until a path is given.
  pg.TargetSource.reset();
  EXPECT_EQ(restoreTargetDescription(pg), "unknown target");
  pg.TargetPath = "/restore/here";
  EXPECT_EQ(restoreTargetDescription(pg), "/restore/here");
  RestoreJob other = pg;
  other.TaskType = "";
  // The copy has both a database name and a source again, yet with an empty task type the path is
  // described instead of the name@host:port form.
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
  // ExecuteRestore does not hand the folder back, so the hook keeps its path for the check below.
  // The inner folder makes the staging folder non-empty, so only a recursive removal passes.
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
  ASSERT_EQ(sent.size(), 1u);
  // Comparing parsed JSON ignores key order, while whole-object equality still fails on an extra
  // or missing field.
  EXPECT_EQ(nlohmann::json::parse(*sent[0].body),
            nlohmann::json({{"restore_id", 61},
                            {"status", "failed"},
                            {"error_message", mssqlRestoreUnavailableText()}}));
  EXPECT_TRUE(log.Contains("[restore #61] FAILED: " + mssqlRestoreUnavailableText()));
  EXPECT_FALSE(std::filesystem::exists(staging));

  // A staging folder that cannot be made ends the restore before anything else.
  deps.stagingRoot = []() -> Result<std::string> { return Error("mkdir cvtemp: read-only"); };
  job.RestoreID = 62;
  job.TaskType = "files";
  job.TargetPath = "/x";
  ExecuteRestore(test::ClientEnv(client, log), Config{}, job, deps);
  sent = transport->SentTo(kRestoreReportPath);
  // The transport keeps the first job's report, so the second job's report is at index 1.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(*sent[1].body)["error_message"],
            "failed to create staging directory: mkdir cvtemp: read-only");
}

TEST(RestoreDispatchTest, AnOrderArrivingDuringAStopIsLeftForTheServerToSendAgain) {
  // Clears a stop left by an earlier test before this one begins its own.
  ResetAgentStopForTest();
  BeginAgentStop();
  auto transport = std::make_shared<FakeTransport>();
  APIClient client("https://srv", "key", transport);
  test::RecordingLog log;
  RestoreDeps deps;
  bool staged = false;
  deps.stagingRoot = [&]() -> Result<std::string> {
    // Reaching the hook would set this flag, which shows whether the stop is checked before
    // staging.
    staged = true;
    return Error("not reached");
  };
  RestoreJob job;
  job.RestoreID = 63;
  job.TaskType = "files";
  ExecuteRestore(test::ClientEnv(client, log), Config{}, job, deps);
  // And a failure while stopping is logged, not reported.
  reportRestoreFailure(test::ClientEnv(client, log), 64, "pg_restore failed:  (exit status 1)");
  // Ends the stop before the checks, so tests that run later are not refused as well.
  ResetAgentStopForTest();
  EXPECT_FALSE(staged);
  EXPECT_TRUE(transport->Sent().empty());
  EXPECT_TRUE(log.Contains("[restore #63] not started: the agent is stopping"));
  EXPECT_TRUE(
      log.Contains("[restore #64] stopped with the agent (pg_restore failed:  (exit "
                   "status 1)); not reported, so the server orders it again"));
  // An ordinary failure logs "FAILED", as the SQL Server case shows; a failure during a stop must
  // not.
  EXPECT_FALSE(log.Contains("FAILED"));
}

TEST(LeftoverVerificationTest, StartupDropsOnlyTheDatabaseTheRecordIdentifies) {
  test::TempDir dir;
  // Records are kept below this folder, so the test works on its own records and not on those of
  // an installed agent.
  tempDirSetting = dir.path();
  test::FakeSqlClient sql;
  test::RecordingLog log;
  Config config;
  // There is no such program, so the PostgreSQL drop further down fails when psql is started and
  // no server is needed.
  config.PsqlPath = dir.Sub("no-psql-here");
  const std::string kIdentity =
      "SELECT database_id, CONVERT(nvarchar(30), create_date, 126) FROM sys.databases WHERE "
      "name = @p1";
  const std::string kGuarded = "IF EXISTS (SELECT database_id, ";
  // One row in the shape of the identity query: the id, then the creation date as text. Joined by
  // a slash, the two give the recorded form, such as 5/2026-01-02T03:04:05.000.
  auto identityRow = [](int64_t id, const std::string& date) {
    return sqlserver::SqlRows{test::FakeSqlClient::Row({"database_id", ""}, {id, date})};
  };
  auto record = [](const char* kind, int64_t id, const std::string& db, const std::string& pw,
                   const std::string& identity) {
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
    v.identity = identity;
    // Gives back the record's path, which the checks below use to see whether the record was kept
    // or removed.
    return *tasks::RecordVerifyDatabase(v);
  };
  auto cleanUp = [&] {
    DropLeftoverVerificationDatabases(test::QuietEnv(RealProcessRunner(), SystemClock(), log),
                                      config, &sql);
  };

  // This run's own record belongs to a restore that is still running: not touched.
  const std::string own =
      record(tasks::kVerifyMSSQL, 1, "verify]1", "pw-one", "5/2026-01-02T03:04:05.000");
  // The order matters: the record written above now belongs to an earlier run, while the one
  // written next belongs to the current run.
  tasks::StartNewVerifyRunForTest();
  const std::string mine = record(tasks::kVerifyMSSQL, 9, "verify_9", "pw-nine", "");
  sql.Answer(kIdentity, identityRow(5, "2026-01-02T03:04:05.000"));
  cleanUp();
  auto drop = sql.Find(kGuarded);
  ASSERT_TRUE(drop);
  // The identity is tested in the same statement as the drop, so a database remade after the first
  // query is not dropped. The bracket in the name is doubled for quoting, verify]1 becoming
  // [verify]]1], while the parameter keeps the plain name.
  EXPECT_EQ(drop->statement,
            "IF EXISTS (SELECT database_id, CONVERT(nvarchar(30), create_date, 126) FROM "
            "sys.databases WHERE name = @p1 AND database_id = @p2 AND CONVERT(nvarchar(30), "
            "create_date, 126) = @p3) DROP DATABASE [verify]]1]");
  EXPECT_EQ(drop->params, (std::vector<std::string>{"verify]1", "5", "2026-01-02T03:04:05.000"}));
  ASSERT_TRUE(sql.LastSpec());
  EXPECT_EQ(sql.LastSpec()->password, "pw-one");
  EXPECT_EQ(sql.LastSpec()->instance, "SQLEXPRESS");
  EXPECT_EQ(sql.OpenPools(), 0);
  EXPECT_FALSE(PathExists(own));
  EXPECT_TRUE(PathExists(mine));
  EXPECT_FALSE(log.Contains("verify_9"));
  EXPECT_TRUE(
      log.Contains("[restore #1] verification database \"verify]1\" on db02\\SQLEXPRESS:1433 "
                   "was left by an earlier run: dropping it"));
  EXPECT_TRUE(log.Contains("[restore #1] verification database \"verify]1\" dropped"));
  // The run advances again below, and this record would then count as left over too.
  tasks::ForgetVerifyDatabase(mine);

  // Made anew under the same name since, or never identified: left alone, and said so. A
  // refused drop, a PostgreSQL server out of reach and a damaged record stay for next time.
  const std::string remade =
      record(tasks::kVerifyMSSQL, 2, "verify_2", "pw-two", "6/2026-01-02T03:04:05.000");
  const std::string unproven = record(tasks::kVerifyMSSQL, 3, "verify_3", "pw-three", "");
  const std::string refused =
      record(tasks::kVerifyMSSQL, 4, "verify_4", "pw-four", "7/2026-01-02T03:04:05.000");
  // This answer serves every name asked about. Record 2 holds id 6 and differs by the id alone,
  // the date being equal; record 4 holds id 7 and matches, so only its drop is attempted.
  sql.Answer(kIdentity, identityRow(7, "2026-01-02T03:04:05.000"));
  sql.Fail(kGuarded, test::FakeSqlClient::ServerError({{3702, "database in use"}}));
  const std::string pg = record(tasks::kVerifyPostgres, 5, "verify_5", "pw-five", "16384");
  const std::string damaged = dir.WriteFile(paths::Join("cvverify", "verify-6-x.json"), "{");
  tasks::StartNewVerifyRunForTest();
  cleanUp();
  // These two records go although their databases stay, so the warning is given once and not at
  // every start.
  EXPECT_FALSE(PathExists(remade));
  EXPECT_FALSE(PathExists(unproven));
  EXPECT_TRUE(PathExists(refused));
  EXPECT_TRUE(PathExists(pg));
  EXPECT_TRUE(PathExists(damaged));
  // The fake keeps the calls of both clean-ups, so the count covers them together. The first
  // parameter is the database name.
  int guarded = 0;
  for (const auto& c : sql.Calls()) {
    if (c.statement.rfind(kGuarded, 0) == 0) {
      ++guarded;
      EXPECT_NE(c.params[0], "verify_2");
      EXPECT_NE(c.params[0], "verify_3");
    }
  }
  EXPECT_EQ(guarded, 2);  // verify]1 before, verify_4 now
  EXPECT_TRUE(log.Contains(
      "[restore #2] WARNING: database \"verify_2\" on db02\\SQLEXPRESS:1433 is not the "
      "verification database the agent made (the server's identity of it differs): left alone"));
  EXPECT_TRUE(
      log.Contains("[restore #3] WARNING: database \"verify_3\" on "
                   "db02\\SQLEXPRESS:1433 may be the verification database of a "
                   "restore that was cut short"));
  EXPECT_TRUE(
      log.Contains("[restore #4] WARNING: verification database \"verify_4\" could not be "
                   "dropped (will be retried at the next agent start): database in use"));
  EXPECT_TRUE(
      log.Contains("[restore #5] WARNING: verification database \"verify_5\" could not be "
                   "dropped (will be retried at the next agent start): failed to start "
                   "psql: "));
  EXPECT_TRUE(log.Contains("Verification database record " + damaged +
                           " cannot be used (kept for the next start): damaged record: "));
  // Every password used above starts with "pw-", so one search finds any of them in the log, error
  // texts included.
  for (const std::string& l : log.Lines()) {
    EXPECT_EQ(l.find("pw-"), std::string::npos) << l;
  }
  tempDirSetting.clear();
}

}  // namespace
}  // namespace cvagent::restore
