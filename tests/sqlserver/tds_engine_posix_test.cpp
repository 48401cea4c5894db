// The SQL Server backup and restore engines through the real unixODBC and FreeTDS driver,
// against the stand-in SQL Server that runs as another account with only the hand-off
// folder's group. Operating-system failures (3201, 5133, 3634) happen for real; what cannot
// happen here (no rights, a full disk, damage found by CHECKDB) the server answers with SQL
// Server's own numbers and texts.
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "common/fs.h"
#include "common/settings.h"
#include "sqlserver/backup.h"
#include "sqlserver/mssql_restore.h"
#include "support/fake_mssql.h"
#include "support/fake_transport.h"
#include "support/recording_log.h"
#include "support/temp_dir.h"
#include "support/test_env.h"

namespace cvagent::sqlserver {
namespace {
namespace through_tds {

namespace fs = std::filesystem;
using namespace protocol;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const char* kPassword = "Sql pa55;{x";

nlohmann::json baseScenario() {
  return {{"logins", {{"sa", kPassword}}},
          {"databases",
           {{"Sales", nlohmann::json::object()},
            {"Damaged", {{"corrupt", true}}},
            {"Restoring", {{"state", 1}}}}}};
}

class ThroughTds : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = test::FakeMssql::SkipReason(); !why.empty()) GTEST_SKIP() << why;
    ::chmod(work.path().c_str(), 0755);
    programData = work.Sub("lib");
    fs::create_directories(FsPath(programData));
    ::chmod(programData.c_str(), 0755);
    env = std::make_unique<test::ScopedEnv>("ProgramData", programData);
    saved = {tempDirSetting, mssqlBackupDirSetting, mssqlGroupSetting};
    tempDirSetting.clear();
    mssqlBackupDirSetting.clear();
    mssqlGroupSetting = test::FakeMssql::kGroup;
    config.SevenZipPath = "7zz";
    started = true;
  }
  void TearDown() override {
    if (!started) return;
    tempDirSetting = saved[0];
    mssqlBackupDirSetting = saved[1];
    mssqlGroupSetting = saved[2];
  }

  // Starts the stand-in with `scenario`; false (with a test failure) when it did not start.
  bool serve(nlohmann::json scenario = baseScenario()) {
    sql = std::make_unique<test::FakeMssql>(std::move(scenario));
    const std::string err = sql->Start();
    EXPECT_EQ(err, "");
    return err.empty();
  }

  Source source(const std::string& password = kPassword) const {
    Source s;
    s.Host = "127.0.0.1";
    s.Port = sql->port();
    s.Login = "sa";
    s.Password = password;
    s.AuthMode = "sql";
    return s;
  }

  AgentReportItem backup(const std::string& db, const std::string& password = kPassword,
                         Clock& clock = SystemClock(), const APIClient* beatsTo = nullptr) {
    Task task;
    task.TaskID = 3;
    task.TaskType = "mssql";
    task.Source = source(password);
    task.Destination.Kind = "local";
    task.Destination.UNCPath = storage.path();
    tasks::EngineContext ctx{
        config, Env{clock, RealProcessRunner(), log, beatsTo ? beatsTo : &client}, nullptr};
    auto job = StartMSSQLBackup(tasks::taskQueueItem{0, task, db, storage.path(), false}, ctx);
    EXPECT_TRUE(job.ok()) << (job ? "" : job.error().Message());
    if (!job) return {};
    return CompleteMSSQLBackup(**job, ctx);
  }

  // Runs a restore of the stored copy `file`; the failure text, or empty on success.
  std::string restore(const std::string& file, const std::string& target, bool verify) {
    RestoreJob job;
    job.RestoreID = 9;
    job.TaskType = "mssql";
    job.SourceFilePath = file;
    job.Destination.Kind = "local";
    job.Destination.UNCPath = storage.path();
    job.TargetDatabaseName = target;
    job.IsAutoVerify = verify;
    RestoreTargetSource t;
    static_cast<Source&>(t) = source();
    job.TargetSource = t;
    MSSQLRestoreDeps deps;
    deps.copyFrom = [](const std::string& sub, const std::string& local, const Env&,
                       const Destination&) -> Status {
      std::error_code ec;
      fs::copy_file(FsPath(sub), FsPath(local), fs::copy_options::overwrite_existing, ec);
      if (ec) return Error(ErrorCodeText(ec));
      return {};
    };
    deps.passwordArg = [](const std::string&, const std::string& pw) {
      return Result<archives::SevenZipPassword>(
          archives::SevenZipPassword{{"-p" + pw}, std::nullopt});
    };
    std::string failure;
    int successes = 0;
    deps.fail = [&](const std::string& m) { failure = m; };
    deps.succeed = [&] { ++successes; };
    deps.identityPoll = std::chrono::milliseconds(20);
    test::TempDir staging;
    executeMSSQLRestore(test::ClientEnv(client, log), staging.path(), config, job, deps);
    EXPECT_EQ(successes + !failure.empty(), 1);
    return failure;
  }

  std::string handoffDir() const { return programData + "/cvmssql/MSSQLSERVER"; }
  bool handoffEmpty() const {
    std::error_code ec;
    return !fs::exists(FsPath(handoffDir()), ec) || fs::is_empty(FsPath(handoffDir()), ec);
  }
  int count(const std::string& head) const {
    int n = 0;
    for (const auto& s : sql->Statements()) n += s.rfind(head, 0) == 0;
    return n;
  }

  test::TempDir work, storage;
  std::string programData;
  std::unique_ptr<test::ScopedEnv> env;
  std::vector<std::string> saved;
  bool started = false;
  Config config;
  test::RecordingLog log;
  APIClient client{"https://srv", "key", std::make_shared<test::FakeTransport>()};
  std::unique_ptr<test::FakeMssql> sql;
};

// The start of a coded message: its key and the start of its parameters.
std::string coded(const std::string& key, const std::string& params) {
  return "i18n:{\"k\":\"" + key + "\",\"p\":" + params;
}

// Each failure the backup classifies, as SQL Server reports it, and what the operator reads.
TEST_F(ThroughTds, BackupFailuresReachTheReportInTheirOwnWords) {
  if (!serve()) return;
  struct Case {
    const char* name;
    const char* db;
    nlohmann::json change;  // merged into the scenario
    std::string password;
    std::string expected;  // the start of the error message
    std::string alsoHas;
  } cases[] = {
      {"wrong password", "Sales", nlohmann::json::object(), "wrong",
       coded("srv.mssql_connect_failed", "{\"error\":\"Login failed for user 'sa'."), ""},
      {"SQL Server 2014",
       "Sales",
       {{"version", "12.0.6024.0"}, {"edition", "Standard Edition"}},
       kPassword,
       coded("srv.mssql_version_unsupported",
             "{\"version\":\"SQL Server 12.0.6024.0 (12.0.6024.0) Standard Edition\"}}"),
       ""},
      {"no such database", "Nope", nlohmann::json::object(), kPassword,
       "Database Nope not found on SQL Server", ""},
      {"database not online (911)", "Restoring", nlohmann::json::object(), kPassword,
       "BACKUP DATABASE Restoring failed: Database 'Restoring' does not exist. Make sure that "
       "the name is entered correctly. BACKUP DATABASE is terminating abnormally.",
       ""},
      {"no rights (262)",
       "Sales",
       {{"fail",
         {{"backup",
           {{262, 14, "BACKUP DATABASE permission denied in database '{db}'."},
            {3013, 16, "BACKUP DATABASE is terminating abnormally."}}}}}},
       kPassword,
       coded("srv.mssql_no_backup_rights", "{\"db\":\"Sales\"}}"),
       ""},
      {"disk full (3202)",
       "Sales",
       {{"fail",
         {{"backup",
           {{3202, 16, "Write on \"{path}\" failed: 112(There is not enough space on the disk.)"},
            {3013, 16, "BACKUP DATABASE is terminating abnormally."}}}}}},
       kPassword,
       coded("srv.mssql_no_space", "{\"db\":\"Sales\"}}"),
       ""},
      {"damaged copy (3241)",
       "Sales",
       {{"fail",
         {{"verify",
           {{3241, 16,
             "The media family on device '{path}' is incorrectly formed. SQL Server cannot "
             "process this media family."},
            {3013, 16, "VERIFY DATABASE is terminating abnormally."}}}}}},
       kPassword,
       coded("srv.mssql_verify_failed",
             "{\"db\":\"Sales\",\"error\":\"The media family on device '"),
       "VERIFY DATABASE is terminating abnormally."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json sc = baseScenario();
    sc.merge_patch(c.change);
    sc["run_as"] = sql->scenario()["run_as"];
    sc["data_path"] = sql->scenario()["data_path"];
    sc["log_path"] = sql->scenario()["log_path"];
    sql->Set(sc);
    AgentReportItem item = backup(c.db, c.password);
    EXPECT_EQ(item.Status, "failed");
    const std::string text = item.ErrorMessage.value_or("");
    EXPECT_THAT(text, StartsWith(c.expected));
    EXPECT_THAT(text, HasSubstr(c.alsoHas));
    EXPECT_THAT(text, ::testing::Not(HasSubstr("[FreeTDS]")));
    EXPECT_THAT(text, ::testing::Not(HasSubstr(kPassword)));
    EXPECT_TRUE(handoffEmpty());
  }
  // A database with transparent data encryption: a copy, with the coded warning.
  nlohmann::json sc = baseScenario();
  sc["databases"]["Secret"] = {{"encrypted", true}};
  for (const char* kept : {"run_as", "data_path", "log_path"}) sc[kept] = sql->scenario()[kept];
  sql->Set(sc);
  AgentReportItem tde = backup("Secret");
  EXPECT_EQ(tde.Status, "success") << tde.ErrorMessage.value_or("");
  EXPECT_EQ(tde.WarningSummary.value_or(""),
            coded("srv.mssql_tde_warning", "{\"db\":\"Secret\"}}"));
  ASSERT_TRUE(tde.FilePath.has_value());
  fs::remove(FsPath(*tde.FilePath));
  // Nothing else reached the storage.
  std::vector<std::string> left;
  for (const auto& e : fs::recursive_directory_iterator(FsPath(storage.path()))) {
    if (e.is_regular_file()) left.push_back(PathText(e.path()));
  }
  EXPECT_THAT(left, ::testing::IsEmpty());
}

// SQL Server's account lacks the hand-off folder's group: the server really cannot open
// the file, and says so with its own numbers.
TEST_F(ThroughTds, ServerThatCannotReachTheHandoffFolderGivesItsOwnError) {
  nlohmann::json sc = baseScenario();
  const group* other = ::getgrnam("nogroup");
  if (other == nullptr) GTEST_SKIP() << "no group nogroup";
  const gid_t otherGid = other->gr_gid;
  sql = std::make_unique<test::FakeMssql>(sc);
  nlohmann::json s = sql->scenario();
  s["run_as"][1] = otherGid;
  sql->Set(s);
  ASSERT_EQ(sql->Start(), "");
  AgentReportItem item = backup("Sales");
  EXPECT_EQ(item.Status, "failed");
  EXPECT_THAT(item.ErrorMessage.value_or(""),
              ::testing::MatchesRegex("BACKUP DATABASE Sales failed: Cannot open backup device "
                                      "'.*/cvmssql/MSSQLSERVER/Sales_[0-9a-f]{16}\\.bak'\\. "
                                      "Operating system error 5\\(Access is denied\\.\\)\\. "
                                      "BACKUP DATABASE is terminating abnormally\\."));
  EXPECT_TRUE(handoffEmpty());
}

// Express makes its copies without compression and 7-Zip compresses them; an edition that
// refuses compression (1844) gets the copy made again without it. A login without CREATE
// DATABASE cannot verify, which is logged, not failed.
// SQL Server's "N percent processed." messages come one by one while the backup runs, and
// the heartbeats carry them as they come.
TEST_F(ThroughTds, BackupHeartbeatsCarryTheServersGrowingPercentages) {
  nlohmann::json sc = baseScenario();
  sc["stats_seconds"] = 0.2;
  ASSERT_TRUE(serve(sc));
  auto transport = std::make_shared<test::FakeTransport>();
  APIClient beatsTo("https://srv", "key", transport);
  FakeClock clock;
  auto run =
      std::async(std::launch::async, [&] { return backup("Sales", kPassword, clock, &beatsTo); });
  using namespace std::chrono_literals;
  while (run.wait_for(0s) != std::future_status::ready) {
    if (clock.AwaitWaiters(1)) clock.Advance(std::chrono::seconds(20));
    std::this_thread::sleep_for(100ms);  // pacing only: the server spaces its messages out
  }
  AgentReportItem item = run.get();
  EXPECT_EQ(item.Status, "success") << item.ErrorMessage.value_or("");

  std::vector<int> percents;
  std::vector<std::string> texts;
  const std::regex shape(R"(Backing up Sales: (\d+)%(, about .+ left)?)");
  for (const auto& b : transport->SentTo("/api/agent/heartbeat")) {
    texts.push_back(nlohmann::json::parse(*b.body)["current_activity"]);
    if (texts.back().rfind("Backing up Sales", 0) != 0) continue;
    if (texts.back() == "Backing up Sales") continue;  // before the first message
    std::smatch m;
    EXPECT_TRUE(std::regex_match(texts.back(), m, shape)) << texts.back();
    if (!m.empty()) percents.push_back(std::stoi(m[1]));
  }
  ASSERT_GE(percents.size(), 2u) << ::testing::PrintToString(texts);
  EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end())) << ::testing::PrintToString(texts);
  EXPECT_LT(percents.front(), percents.back()) << ::testing::PrintToString(texts);
  EXPECT_LT(percents.front(), 100) << ::testing::PrintToString(texts);
}

TEST_F(ThroughTds, EditionsWithoutCompressionAndAVerifyWithoutRightsStillGiveACopy) {
  nlohmann::json sc = baseScenario();
  sc["engine_edition"] = 4;
  sc["edition"] = "Express Edition (64-bit)";
  sc["fail"]["verify"] = {{262, 14, "CREATE DATABASE permission denied in database 'master'."},
                          {3013, 16, "VERIFY DATABASE is terminating abnormally."}};
  if (!serve(sc)) return;
  const std::string head =
      "BACKUP DATABASE [Sales] TO DISK = @P1 WITH COPY_ONLY, CHECKSUM, INIT, FORMAT, "
      "STATS = 5";
  AgentReportItem item = backup("Sales");
  ASSERT_EQ(item.Status, "success") << item.ErrorMessage.value_or("");
  EXPECT_THAT(item.FilePath.value_or(""), ::testing::EndsWith(".bak.7z"));
  EXPECT_TRUE(log.Contains("RESTORE VERIFYONLY skipped: the login has no CREATE DATABASE"));
  EXPECT_EQ(count(head + ", COMPRESSION"), 0);
  EXPECT_EQ(count(head), 1);
  // The stored archive holds the server's own file, whole.
  test::TempDir out;
  ProcessSpec x;
  x.program = "7zz";
  x.args = {"x", "-y", "-o" + out.path(), "--", *item.FilePath};
  ASSERT_EQ(RunProcess(x).exitCode, 0);
  std::vector<std::string> inside;
  for (const auto& e : fs::directory_iterator(FsPath(out.path()))) {
    inside.push_back(test::ReadFileText(PathText(e.path())));
  }
  ASSERT_EQ(inside.size(), 1u);
  EXPECT_THAT(inside[0], StartsWith("CVFAKEMSSQL1\n{\"db\": \"Sales\""));
  // And it restores from there, into a new database and then over it: the second time the
  // database is taken to single-user mode, keeps its files where they are, and is let go.
  EXPECT_EQ(restore(*item.FilePath, "Sales2", false), "");
  EXPECT_TRUE(fs::exists(FsPath(sql->dataPath() + "/Sales2.mdf")));
  EXPECT_EQ(restore(*item.FilePath, "Sales2", false), "");
  EXPECT_EQ(count("ALTER DATABASE [Sales2] SET SINGLE_USER WITH ROLLBACK IMMEDIATE"), 1);
  EXPECT_EQ(count("IF DB_ID(@P1) IS NOT NULL ALTER DATABASE [Sales2] SET MULTI_USER"), 1);
  EXPECT_EQ(count("SELECT mf.name, mf.physical_name FROM sys.master_files mf"), 1);

  sc = sql->scenario();
  sc["engine_edition"] = 2;
  sc["edition"] = "Web Edition (64-bit)";
  sc["no_compression"] = true;
  sql->Set(sc);
  item = backup("Sales");
  ASSERT_EQ(item.Status, "success") << item.ErrorMessage.value_or("");
  EXPECT_THAT(item.FilePath.value_or(""), ::testing::EndsWith(".bak.7z"));
  EXPECT_TRUE(log.Contains("this edition cannot compress backups - copying without compression"));
  EXPECT_EQ(count(head + ", COMPRESSION"), 1);
  EXPECT_EQ(count(head), 3);
}

// Verification restores: a clean one is checked and dropped; a damaged one fails with
// CHECKDB's first messages and is dropped too; a check that could not run leaves the
// restore's own verdict.
TEST_F(ThroughTds, VerificationRestoresAreProvenByCheckdbAndDropped) {
  if (!serve()) return;
  AgentReportItem sales = backup("Sales");
  AgentReportItem damaged = backup("Damaged");
  ASSERT_EQ(sales.Status, "success") << sales.ErrorMessage.value_or("");
  ASSERT_EQ(damaged.Status, "success") << damaged.ErrorMessage.value_or("");

  // A RESTORE that takes a while: the database it makes is looked up on the pool's other
  // connection while the RESTORE still runs on the dedicated one.
  nlohmann::json slow = sql->scenario();
  slow["restore_seconds"] = 0.5;
  sql->Set(slow);
  EXPECT_EQ(restore(*sales.FilePath, "cv_verify_1", true), "");
  slow.erase("restore_seconds");
  sql->Set(slow);
  EXPECT_EQ(count("DBCC CHECKDB ([cv_verify_1]) WITH NO_INFOMSGS, ALL_ERRORMSGS"), 1);
  EXPECT_TRUE(log.Contains("[restore #9] DBCC CHECKDB found no errors"));
  // Looked up while it was being made, and again before the drop.
  int lookups = 0;
  for (const auto& r : sql->Records()) {
    lookups += r.value("batch", "")
                       .rfind(
                           "SELECT database_id, CONVERT(nvarchar(30), create_date, "
                           "126) FROM sys.databases",
                           0) == 0 &&
               r["params"].value("@P1", "") == "cv_verify_1";
  }
  EXPECT_GE(lookups, 2);
  EXPECT_FALSE(log.Contains("WARNING"));

  const std::string failed = restore(*damaged.FilePath, "cv_verify_2", true);
  EXPECT_EQ(failed,
            "the restored database failed its integrity check (DBCC CHECKDB): Msg 8928: Object "
            "ID 901578250, index ID 1, partition ID 72057594043301888, alloc unit ID "
            "72057594048544768 (type In-row data): Page (1:153) could not be processed.  See "
            "other errors for details.\nMsg 8939: Table error: Object ID 901578250, index ID 1, "
            "partition ID 72057594043301888, alloc unit ID 72057594048544768 (type In-row data), "
            "page (1:153). Test (IS_OFF (BUF_IOERR, pBUF->bstat)) failed. Values are 2057 and "
            "-4.\nMsg 8989: CHECKDB found 0 allocation errors and 2 consistency errors in "
            "database 'cv_verify_2'.\nMsg 8958: repair_allow_data_loss is the minimum repair "
            "level for the errors found by DBCC CHECKDB (cv_verify_2).");

  // No DBCC rights (7983), or the database gone from under the check (2520): not checked.
  struct Case {
    const char* name;
    nlohmann::json fail;
  } cases[] = {
      {"no DBCC rights",
       {{7983, 14, "User 'sa' does not have permission to run DBCC checkdb for database '{db}'."}}},
      {"database gone",
       {{2520, 16,
         "Could not find database '{db}'. The database either does not exist, or was dropped "
         "before a statement tried to use it. Verify if the database name is correct."}}},
      {"no snapshot and no lock",
       {{5030, 16, "The database could not be exclusively locked to perform the operation."},
        {7926, 16,
         "Check statement aborted. The database could not be checked as a database snapshot "
         "could not be created and the database or table could not be locked. See Books Online "
         "for details of when this behavior is expected and what workarounds exist. Also see "
         "previous errors for more details."}}},
      {"no snapshot",
       {{7928, 16,
         "The database snapshot for online checks could not be created. Either the reason is "
         "given in a previous error or one of the underlying volumes does not support sparse "
         "files or alternate streams. Attempting to get exclusive access to run checks "
         "offline."}}},
  };
  int n = 3;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json sc = sql->scenario();
    sc["fail"]["checkdb"] = c.fail;
    sql->Set(sc);
    const std::string target = "cv_verify_" + std::to_string(n++);
    EXPECT_EQ(restore(*sales.FilePath, target, true), "");
    EXPECT_TRUE(log.Contains("DBCC CHECKDB could not run"));
  }
  sql->scenario().erase("fail");
  sql->Set(sql->scenario());

  // Every verification database is gone again, with its files.
  for (int k = 1; k < n; ++k) {
    const std::string name = "cv_verify_" + std::to_string(k);
    EXPECT_EQ(count("IF DB_ID(@P1) IS NOT NULL DROP DATABASE [" + name + "]"), 1) << name;
    EXPECT_FALSE(fs::exists(FsPath(sql->dataPath() + "/" + name + ".mdf"))) << name;
  }
  EXPECT_TRUE(handoffEmpty());
}

// Restore failures as SQL Server reports them; a verification database that a failed
// RESTORE left behind is dropped all the same.
TEST_F(ThroughTds, RestoreFailuresReachTheReportInTheirOwnWords) {
  if (!serve()) return;
  AgentReportItem sales = backup("Sales");
  ASSERT_EQ(sales.Status, "success") << sales.ErrorMessage.value_or("");
  const std::string copy = *sales.FilePath;
  // A folder SQL Server's account may look into but not write to.
  const std::string readOnly = work.Sub("readonly");
  fs::create_directory(FsPath(readOnly));
  ::chmod(readOnly.c_str(), 0755);

  const nlohmann::json base = sql->scenario();
  struct Case {
    const char* name;
    nlohmann::json change;
    std::string target;
    bool verify;
    std::string expected;
    std::string alsoHas;
  } cases[] = {
      {"no rights (3110)",
       {{"fail",
         {{"restore",
           {{3110, 14, "User does not have permission to RESTORE database '{db}'."},
            {3013, 16, "RESTORE DATABASE is terminating abnormally."}}}}}},
       "Copy1",
       false,
       coded("srv.mssql_no_restore_rights", "null}"),
       ""},
      {"missing data folder (5133)",
       {{"data_path", "/nonexistent/data"}},
       "cv_verify_20",
       true,
       "RESTORE DATABASE failed: Directory lookup for the file \"/nonexistent/data/"
       "cv_verify_20.mdf\" failed with the operating system error 2(The system cannot find the "
       "file specified.). File 'Sales' cannot be restored to '/nonexistent/data/cv_verify_20.mdf'",
       "RESTORE DATABASE is terminating abnormally."},
      {"data folder not writable (3634)",
       {{"data_path", readOnly}, {"log_path", readOnly}},
       "cv_verify_21",
       true,
       "RESTORE DATABASE failed: The operating system returned the error '5(Access is denied.)' "
       "while attempting 'RestoreContainer::ValidateTargetForCreation' on '" +
           readOnly + "/cv_verify_21.mdf'.",
       "RESTORE DATABASE is terminating abnormally."},
      {"verification over an existing database", nlohmann::json::object(), "Sales", true,
       "auto-verify target database \"Sales\" already exists - refusing to touch it", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json sc = base;
    sc.merge_patch(c.change);
    sql->Set(sc);
    const int restores = count("RESTORE DATABASE ");
    const std::string failed = restore(copy, c.target, c.verify);
    EXPECT_THAT(failed, StartsWith(c.expected));
    EXPECT_THAT(failed, HasSubstr(c.alsoHas));
    if (c.target == "Sales") {
      EXPECT_EQ(count("RESTORE DATABASE "), restores);
    }
    EXPECT_TRUE(handoffEmpty());
  }
  sql->Set(base);
  // The RESTORE that failed while creating its files had already made the database: it went.
  EXPECT_EQ(count("IF DB_ID(@P1) IS NOT NULL DROP DATABASE [cv_verify_21]"), 1);

  // A copy damaged in the storage after it landed: SQL Server's own check of the file finds
  // it, and nothing is restored.
  {
    std::fstream f(copy, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(-100, std::ios::end);
    f.put('\x5a');
  }
  EXPECT_EQ(restore(copy, "Copy2", false),
            "RESTORE DATABASE failed: Damage to the backup set was detected. RESTORE FILELIST is "
            "terminating abnormally.");
  EXPECT_EQ(count("RESTORE DATABASE [Copy2]"), 0);
}

}  // namespace through_tds
}  // namespace
}  // namespace cvagent::sqlserver
