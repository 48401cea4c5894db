// The SQL Server backup job against the scripted client: statements, the Express and
// compression fallbacks, verification, failure texts, heartbeats, the hand-off folder and
// names that fold together.
#include "sqlserver/backup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>
#ifndef _WIN32
#include <grp.h>
#include <sys/stat.h>
#endif

#include "common/cleanup.h"
#include "common/fs.h"
#include "common/paths.h"
#include "common/settings.h"
#include "sqlserver/handoff.h"
#include "sqlserver/mssql.h"
#include "support/fake_sql.h"
#include "support/fake_tool.h"
#include "support/fake_transport.h"
#include "support/recording_log.h"
#include "support/small_volume.h"
#include "support/temp_dir.h"
#include "tasks/freespace.h"

namespace cvagent::sqlserver {
namespace {

namespace fs = std::filesystem;
using namespace protocol;
using test::FakeSqlClient;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using test::kProps;
// These texts are the keys for scripting and finding statements in the fake client. They can be
// just the start of a statement: kBackup stands for the whole BACKUP text with its options, and
// its closing space keeps the quoted name out of the key.
const char* kEncrypted = "SELECT is_encrypted FROM sys.databases WHERE name = @p1";
const char* kBackup = "BACKUP DATABASE ";
const char* kVerify = "RESTORE VERIFYONLY FROM DISK = @p1 WITH CHECKSUM";

// One row with four unnamed columns, so the order alone carries the meaning: version, edition
// text, engine edition, instance. The instance is NULL unless a test gives one.
SqlRows props(int64_t engineEdition, const std::string& version = "16.0.1000.6",
              SqlValue instance = std::monostate{}) {
  return {FakeSqlClient::Row({"", "", "", ""},
                             {version, std::string("Edition"), engineEdition, instance})};
}

// Fixture that runs real backup jobs with SQL Server, 7-Zip and the agent's server replaced by
// fakes. The default script is a server that compresses its own backups and an unencrypted
// database; a test changes just the answers it is about.
class MssqlBackup : public ::testing::Test {
 protected:
  // ctx is built from config, log and client, so those must be declared before it. SevenZipPath is
  // filled in only afterwards, in the body, and the jobs still have to see it through ctx.
  MssqlBackup() : ctx{config, Env{SystemClock(), RealProcessRunner(), log, &client}, nullptr} {
    // Both settings are globals shared with the other tests in the process, so the old values are
    // kept here and put back by the destructor.
    savedBackupDir = mssqlBackupDirSetting;
    savedTempDir = tempDirSetting;
    handoff = paths::Join(work.path(), "handoff");
    mssqlBackupDirSetting = handoff;
    root = paths::Join(work.path(), "store");
    sevenZipLog = paths::Join(tools.path(), "7z.log");
    config.SevenZipPath =
        test::MakeFakeTool(tools.path(), "7z",
                           "* => record " + sevenZipLog + " write-match .7z archive exit 0\n");
    task.TaskID = 3;
    task.TaskType = "mssql";
    Source src;
    src.Host = "db01";
    src.Port = 1433;
    src.Login = "backup";
    src.Password = "pw";
    src.AuthMode = "sql";
    task.Source = src;
    options.client = &fake;
    fake.Answer(kProps, props(3));
    fake.Answer(kEncrypted, {FakeSqlClient::Row({"is_encrypted"}, {false})});
    // Makes the fake write a file at the path passed as parameter 1, as SQL Server would. With 0
    // no file appears, which is how the "remote server" case below is made.
    fake.On(kBackup).writeParam = 1;
  }
  ~MssqlBackup() override {
    mssqlBackupDirSetting = savedBackupDir;
    tempDirSetting = savedTempDir;
  }

  // Runs one job from start to finish and returns its report. The paths are read from the job
  // before it is completed, so they are there for failed jobs too; if the job cannot start, the
  // item is empty and the paths keep the values of the run before.
  AgentReportItem runJob(const std::string& db, const std::string& sub = "") {
    (void)sub;  // the layout decides the folder
    auto job = StartMSSQLBackup(tasks::taskQueueItem{0, task, db, root, false}, ctx, options);
    EXPECT_TRUE(job.ok()) << job.error().Message();
    if (!job) return {};
    // OutputPath is where the job itself writes, FinalPath where the finished copy is published.
    // The 7-Zip arguments are checked against the first, the report against the second.
    lastWrite = (*job)->OutputPath();
    lastOutput = (*job)->FinalPath();
    lastRemote = (*job)->RemoteSubPath();
    return CompleteMSSQLBackup(**job, ctx);
  }

  // The arguments of the one 7-Zip run (the record's closing "--" line dropped; 7-Zip's own
  // "--" argument stays).
  std::vector<std::string> sevenZipArgs() {
    // No record file means 7-Zip was not run. That gives an empty list, which tests use as proof
    // that no external compression took place.
    auto text = ReadWholeFile(sevenZipLog);
    std::vector<std::string> out;
    if (!text) return out;
    std::string line;
    for (char c : *text) {
      // The record holds one argument per line; a carriage return is dropped so that the same
      // comparison works with Windows line ends.
      if (c == '\n') {
        out.push_back(line);
        line.clear();
      } else if (c != '\r') {
        line += c;
      }
    }
    if (!out.empty() && out.back() == "--") out.pop_back();
    return out;
  }

  // A folder that was never created counts as empty, since some jobs fail before they need it. The
  // error_code overloads keep a file system error from throwing out of the check.
  bool handoffEmpty() {
    std::error_code ec;
    return !fs::exists(FsPath(handoff), ec) || fs::is_empty(FsPath(handoff), ec);
  }

  // Declared first so that the folders are made before the members that use them and removed after
  // those are gone.
  test::TempDir work, tools;
  std::string savedBackupDir, savedTempDir, handoff, root, sevenZipLog, lastOutput, lastRemote,
      lastWrite;
  Config config;
  // Must stay above client, whose initialiser takes it. Tests read the sent heartbeats from it.
  std::shared_ptr<test::FakeTransport> transport = std::make_shared<test::FakeTransport>();
  APIClient client{"https://srv", "key", transport};
  test::RecordingLog log;
  tasks::EngineContext ctx;
  FakeSqlClient fake;
  MSSQLBackupOptions options;
  Task task;
};

TEST_F(MssqlBackup, CompressedCopyIsVerifiedMovedAndPublished) {
  // Replaces the fixture's answer for the same statement, so this database counts as encrypted.
  // The job must still succeed and only add a warning to its report.
  fake.Answer(kEncrypted, {FakeSqlClient::Row({"is_encrypted"}, {true})});
  AgentReportItem item = runJob("a]b");
  EXPECT_EQ(item.Status, "success") << item.ErrorMessage.value_or("");
  EXPECT_EQ(item.DatabaseName, "a]b");
  EXPECT_EQ(item.WarningSummary, "i18n:{\"k\":\"srv.mssql_tde_warning\",\"p\":{\"db\":\"a]b\"}}");
  EXPECT_FALSE(item.ExitCode.has_value());
  EXPECT_EQ(item.FilePath, lastOutput);
  // The fake writes "backup bytes", which is 12 characters.
  EXPECT_EQ(item.FileSizeBytes, 12);
  EXPECT_EQ(ReadWholeFile(lastOutput).value(), "backup bytes");
  EXPECT_EQ(paths::Base(paths::Dir(lastOutput)), "a]b");
  // Here the name travels as a parameter and stays as it is. In BACKUP DATABASE it is an
  // identifier in brackets, so its closing bracket has to be doubled: a]b becomes [a]]b].
  EXPECT_EQ(fake.Find(kEncrypted)->params, std::vector<std::string>{"a]b"});

  auto backup = fake.Find(kBackup);
  ASSERT_TRUE(backup);
  EXPECT_EQ(backup->statement,
            "BACKUP DATABASE [a]]b] TO DISK = @p1 WITH COPY_ONLY, CHECKSUM, INIT, FORMAT, "
            "STATS = 5, COMPRESSION, MAXTRANSFERSIZE = 4194304");
  const std::string tmp = backup->params.at(0);
  EXPECT_EQ(paths::Dir(tmp), handoff);
  EXPECT_THAT(paths::Base(tmp), StartsWith("a]b_"));
  // Only the start and the length of the temporary name are fixed: 4 characters of prefix, 16 in
  // the middle and 4 at the end, 24 in all.
  EXPECT_EQ(paths::Base(tmp).size(), std::string("a]b_").size() + 16 + 4);
  // Verification must read the very file that BACKUP wrote, while it is still in the hand-off
  // folder; SQL Server may have no access to the place it is moved to.
  EXPECT_EQ(fake.Find(kVerify)->params, std::vector<std::string>{tmp});
  EXPECT_TRUE(handoffEmpty());
  EXPECT_TRUE(sevenZipArgs().empty());  // SQL Server compressed it already
  EXPECT_EQ(fake.OpenPools(), 0);
  EXPECT_TRUE(log.Contains("  [a]b] BACKUP DATABASE (COPY_ONLY, CHECKSUM) -> " + tmp));
  EXPECT_TRUE(log.Contains("  [a]b] RESTORE VERIFYONLY ..."));
}

TEST_F(MssqlBackup, ExpressCopyIsCompressedWithSevenZip) {
  // Express cannot compress backups, so the statement must come without COMPRESSION and
  // MAXTRANSFERSIZE, and the agent compresses the file itself.
  fake.Answer(kProps, props(kEngineEditionExpress));
  AgentReportItem item = runJob("Sales");
  EXPECT_EQ(item.Status, "success") << item.ErrorMessage.value_or("");
  EXPECT_EQ(fake.Find(kBackup)->statement,
            "BACKUP DATABASE [Sales] TO DISK = @p1 WITH COPY_ONLY, CHECKSUM, INIT, FORMAT, "
            "STATS = 5");
  // The archive is made beside the file in the job's own working place, not at the final path.
  // -spd turns off wildcard matching and "--" ends the switches, so special characters in a
  // database name cannot change what 7-Zip does.
  EXPECT_THAT(sevenZipArgs(), ElementsAre("a", "-t7z", "-mx5", "-y", "-bsp1", "-bso2", "-spd", "--",
                                          lastWrite + ".7z", lastWrite));
  EXPECT_FALSE(PathExists(lastOutput));  // the .bak goes once compressed
  EXPECT_FALSE(PathExists(lastWrite));
  EXPECT_EQ(item.FilePath, lastOutput + ".7z");
  EXPECT_TRUE(log.Contains("  [Sales] compressing the copy with 7-Zip..."));
}

TEST_F(MssqlBackup, ExpressCopyWithEncryptionIsCompressedOnlyOnce) {
  fake.Answer(kProps, props(kEngineEditionExpress));
  task.EncryptionEnabled = true;
  task.EncryptionPassword = "secret";
  options.publish.stdinTest = [](const std::string&) { return archives::SevenZipStdinVerdict{}; };
  AgentReportItem item = runJob("Sales");
  EXPECT_EQ(item.Status, "success") << item.ErrorMessage.value_or("");
  auto args = sevenZipArgs();
  // Stops the test here if 7-Zip was not run or got too few arguments; args[2] would otherwise
  // read past the end.
  ASSERT_GE(args.size(), 3u);
  EXPECT_EQ(args[2], "-mx5");
  EXPECT_THAT(args, ::testing::Contains("-mhe=on"));  // the encryption run, not a compression
  EXPECT_FALSE(log.Contains("compressing the copy"));
}

TEST_F(MssqlBackup, EditionThatCannotCompressIsRetriedPlain) {
  auto& refuse = fake.On(kBackup);
  // The telling error comes first and the general "terminating abnormally" follows, as SQL Server
  // sends them. The job has to find 1844 in the list and not judge by the last error alone.
  refuse.error = FakeSqlClient::ServerError(
      {{1844, "BACKUP DATABASE WITH COMPRESSION is not supported on Web Edition."},
       {3013, "BACKUP DATABASE is terminating abnormally."}});
  // The refusal holds for one statement. The second BACKUP then meets the fixture's answer, which
  // writes the file, so the retry can succeed.
  refuse.times = 1;
  AgentReportItem item = runJob("Sales");
  EXPECT_EQ(item.Status, "success") << item.ErrorMessage.value_or("");
  std::vector<std::string> backups;
  for (auto& s : fake.Statements()) {
    if (s.rfind(kBackup, 0) == 0) backups.push_back(s);
  }
  // Exactly two attempts are allowed: one with compression, then one without it. A third BACKUP or
  // a repeat of the first statement would fail this match.
  EXPECT_THAT(backups, ElementsAre(HasSubstr("COMPRESSION"),
                                   "BACKUP DATABASE [Sales] TO DISK = @p1 WITH COPY_ONLY, "
                                   "CHECKSUM, INIT, FORMAT, STATS = 5"));
  EXPECT_TRUE(
      log.Contains("  [Sales] this edition cannot compress backups - copying without compression"));
  EXPECT_FALSE(sevenZipArgs().empty());  // compressed by 7-Zip instead
}

TEST_F(MssqlBackup, VerificationWithoutDbcreatorIsSkipped) {
  // Error 262 during verification means a missing right, not a bad copy, so the job goes on. The
  // same number from BACKUP DATABASE is a failure, as the "rights" case in the next test shows.
  fake.Fail(kVerify, FakeSqlClient::ServerError(
                         {{262, "CREATE DATABASE permission denied in database 'master'."}}));
  AgentReportItem item = runJob("Sales");
  EXPECT_EQ(item.Status, "success") << item.ErrorMessage.value_or("");
  EXPECT_TRUE(
      log.Contains("  [Sales] RESTORE VERIFYONLY skipped: the login has no CREATE "
                   "DATABASE permission (dbcreator); the copy was made WITH CHECKSUM"));
}

TEST_F(MssqlBackup, FailuresGiveTheirTextsAndLeaveNothingBehind) {
  struct Case {
    std::string name;
    std::function<void(FakeSqlClient&)> script;
    std::string text;  // exact, or a prefix ending in "*"
  } cases[] = {
      {"verify",
       [](FakeSqlClient& f) {
         // Any doubt about the copy itself, unlike the missing right above, must fail the job, and
         // the file already written has to be removed.
         f.Fail(kVerify, FakeSqlClient::ServerError({{3241,
                                                      "The media family is incorrectly "
                                                      "formed."}}));
       },
       "i18n:{\"k\":\"srv.mssql_verify_failed\",\"p\":{\"db\":\"Sales\",\"error\":\"The media "
       "family is incorrectly formed.\"}}"},
      {"rights",
       [](FakeSqlClient& f) {
         f.On(kBackup).error = FakeSqlClient::ServerError({{262,
                                                            "BACKUP DATABASE permission "
                                                            "denied"}});
       },
       "i18n:{\"k\":\"srv.mssql_no_backup_rights\",\"p\":{\"db\":\"Sales\"}}"},
      {"space",
       [](FakeSqlClient& f) {
         // The shortage shows in the text of the first error, as Windows error 112, and is
         // followed by the general 3013. The report must name the lack of space instead of quoting
         // either.
         f.On(kBackup).error = FakeSqlClient::ServerError(
             {{3202, "Write on \"x\" failed: 112(There is not enough space on the disk.)"},
              {3013, "BACKUP DATABASE is terminating abnormally."}});
       },
       "i18n:{\"k\":\"srv.mssql_no_space\",\"p\":{\"db\":\"Sales\"}}"},
      {"other",
       [](FakeSqlClient& f) {
         // An error without a text of its own is passed on in the server's words after the
         // database name.
         f.On(kBackup).error = FakeSqlClient::ServerError({{3201, "Cannot open backup device."}});
       },
       "BACKUP DATABASE Sales failed: Cannot open backup device."},
      {"remote server", [](FakeSqlClient& f) { f.On(kBackup).writeParam = 0; },
       "SQL Server reported the copy as written, but *"},
      {"missing", [](FakeSqlClient& f) { f.Answer(kEncrypted, {}); },
       "Database Sales not found on SQL Server"},
      {"old", [](FakeSqlClient& f) { f.Answer(kProps, props(3, "12.0.6024.0")); },
       "i18n:{\"k\":\"srv.mssql_version_unsupported\",\"p\":{\"version\":\"SQL Server "
       "12.0.6024.0 (12.0.6024.0) Edition\"}}"},
      {"login",
       [](FakeSqlClient& f) {
         // Fails the connection itself, before a statement is sent, so this case also covers a job
         // that ends without touching the hand-off folder.
         f.pingError = FakeSqlClient::ServerError({{18456, "Login failed for user 'backup'."}});
       },
       "i18n:{\"k\":\"srv.mssql_connect_failed\",\"p\":{\"error\":\"Login failed for user "
       "'backup'.\"}}"},
  };
  // A new fake for each case keeps one script from leaking into the next. runJob waits for the job
  // to end, so f is no longer in use when it goes out of scope.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSqlClient f;
    f.Answer(kProps, props(3));
    f.Answer(kEncrypted, {FakeSqlClient::Row({"is_encrypted"}, {false})});
    f.On(kBackup).writeParam = 1;
    c.script(f);
    options.client = &f;
    AgentReportItem item = runJob("Sales");
    EXPECT_EQ(item.Status, "failed");
    if (c.text.back() == '*') {
      // The star is cut off before comparing. This text holds a path that differs from run to run,
      // so only its start and the fixed explanation after the path are checked.
      EXPECT_THAT(item.ErrorMessage.value_or(""), StartsWith(c.text.substr(0, c.text.size() - 1)));
      EXPECT_THAT(item.ErrorMessage.value_or(""),
                  HasSubstr("is not on this computer - the agent must run on the same computer "
                            "as SQL Server ("));
    } else {
      // ErrorMessage is optional: a report without any message does not equal the text and fails
      // here too.
      EXPECT_EQ(item.ErrorMessage, c.text);
    }
    EXPECT_FALSE(item.ExitCode.has_value());
    EXPECT_FALSE(PathExists(lastOutput));
    EXPECT_TRUE(handoffEmpty());
    EXPECT_EQ(f.OpenPools(), 0);
  }
}

TEST_F(MssqlBackup, HeartbeatsWhileStatementsRun) {
  // Time moves only when the test says so, and the two gates hold BACKUP and VERIFYONLY open.
  // Together they decide which statement is running when a heartbeat falls due, without real
  // waiting.
  FakeClock clock;
  tasks::EngineContext c{config, Env{clock, RealProcessRunner(), log, &client}, nullptr};
  auto gate = std::make_shared<test::SqlGate>();
  auto verifyGate = std::make_shared<test::SqlGate>();
  auto& backup = fake.On(kBackup);
  backup.gate = gate;
  backup.writeParam = 1;
  // The server's own figures while the copy is made; other messages pass by.
  backup.info = {"10 percent processed.", "Processed 368 pages for database 'Sales'.",
                 "20 percent processed."};
  fake.On(kVerify).gate = verifyGate;
  auto job = StartMSSQLBackup(tasks::taskQueueItem{0, task, "Sales", root, false}, c, options);
  ASSERT_TRUE(job.ok());
  EXPECT_EQ((*job)->ActivityText(), "Backing up Sales");
  ASSERT_TRUE(gate->AwaitEntered(1));
  // The heartbeat must already be waiting on the clock before time is moved, or the step could
  // pass before its wait begins and the beat would come late or not at all.
  ASSERT_TRUE(clock.AwaitWaiters(1));
  // The interval is 20 seconds: after 19 nothing may have been sent, and one more second brings
  // the first beat.
  clock.Advance(std::chrono::seconds(19));
  EXPECT_TRUE(transport->SentTo(kHeartbeatPath).empty());
  clock.Advance(std::chrono::seconds(1));
  // A new wait on the clock shows that the first beat is done. Opening the gate earlier could let
  // the job move on to verification and change the text of that beat.
  ASSERT_TRUE(clock.AwaitWaiters(1));
  gate->Release();
  ASSERT_TRUE(verifyGate->AwaitEntered(1));
  ASSERT_TRUE(clock.AwaitWaiters(1));
  clock.Advance(std::chrono::seconds(20));
  ASSERT_TRUE(clock.AwaitWaiters(1));
  verifyGate->Release();
  AgentReportItem item = CompleteMSSQLBackup(**job, c);
  EXPECT_EQ(item.Status, "success");
  std::vector<std::string> beats;
  for (auto& r : transport->SentTo(kHeartbeatPath)) {
    beats.push_back(nlohmann::json::parse(*r.body)["current_activity"]);
  }
  // The beat carries the latest percentage, 20 and not 10, and the "Processed 368 pages" message
  // leaves it alone. During verification no percentage is added, although the job's progress still
  // holds 20%.
  EXPECT_THAT(beats, ElementsAre("Backing up Sales: 20%", "Verifying Sales"));
  EXPECT_EQ((*job)->JobProgress()->Text(), "20%");
}

TEST_F(MssqlBackup, StackNamesThatFoldTogetherGetTheirOwnNames) {
  task.StorageLayout = "stack";
  // The colon is replaced in file names, so both databases would become a_b.bak in the shared
  // folder.
  task.DatabaseNames = {"a:b", "a_b"};
  const std::string incoming = paths::Join(root, "days", "incoming");
  auto gate = std::make_shared<test::SqlGate>();
  auto& slowProps = fake.On(kProps);
  // Holds the jobs at their first question to the server. Both names must therefore be settled
  // when the jobs start, from the task's list, and not by looking at which files exist already.
  slowProps.gate = gate;
  slowProps.rows = props(3);
  auto first = StartMSSQLBackup(tasks::taskQueueItem{0, task, "a:b", root, false, 0}, ctx, options);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ((*first)->FinalPath(), paths::Join(incoming, "a_b.bak"));
  EXPECT_EQ((*first)->RemoteSubPath(), "days/incoming/a_b.bak");
  // The later entry gets the visible suffix, by the order of the entries.
  auto second = StartMSSQLBackup(tasks::taskQueueItem{0, task, "a_b", root, false, 1}, ctx, options);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ((*second)->FinalPath(), paths::Join(incoming, "a_b_2.bak"));
  gate->Release();
  EXPECT_EQ(CompleteMSSQLBackup(**first, ctx).Status, "success");
  EXPECT_EQ(CompleteMSSQLBackup(**second, ctx).Status, "success");
  EXPECT_TRUE(PathExists(paths::Join(incoming, "a_b.bak")));
  EXPECT_TRUE(PathExists(paths::Join(incoming, "a_b_2.bak")));
}

TEST_F(MssqlBackup, EngineMakesTheDatabaseFolderSafe) {
  tasks::StartFn start = MSSQLBackupEngine(options);
  tasks::taskQueueItem item{0, task, "..\\x:y", root, false};
  auto job = start(item, ctx);
  ASSERT_TRUE(job.ok()) << job.error().Message();
  auto* m = dynamic_cast<MSSQLJob*>(job->get());
  ASSERT_NE(m, nullptr);
  // The backslash and the colon become underscores and the leading dots are gone, so "..\x:y"
  // gives one folder, _x_y, directly under the root and cannot lead out of it.
  EXPECT_EQ(paths::Dir(m->FinalPath()), paths::Join(root, "_x_y"));
  (void)(*job)->Complete(ctx);

  // Without connection details the job is refused at the start, so there is no job object to
  // complete.
  Task noSource = task;
  noSource.Source.reset();
  auto refused = StartMSSQLBackup(tasks::taskQueueItem{0, noSource, "Sales", root, false}, ctx, options);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "task has no source connection info");
}

#ifndef _WIN32
// The backup's room, by the used size of the database's files: SQL Server writes it into the
// hand-off folder, and staging on another volume must take it too. A refusal comes before
// BACKUP DATABASE; a size that cannot be asked lets the backup go ahead.
TEST_F(MssqlBackup, ABackupThatWouldNotFitIsRefusedBeforeSqlServerWritesIt) {
  const char* kUsed = "SET NOCOUNT ON; DECLARE @proc nvarchar(400) = QUOTENAME(@p1)";
  const uint64_t MiB = uint64_t{1} << 20;
  // Both folders must exist before one of them is put on a small volume.
  fs::create_directories(FsPath(handoff));
  fs::create_directories(FsPath(root));
  // For 200 MiB of used pages the need is 200 + 20 (10%) + 64 = 284 MiB, against 100 MiB free.
  const std::string tail =
      " for the backup of sales: 100.0 MiB free, about 284.0 MiB needed (about 200.0 MiB to be "
      "written, plus 10% and 64.0 MiB kept free for other programs)";
  // The result is a text: empty when all went well, starting with "skip:" when this computer
  // cannot provide such a volume, and otherwise a failure.
  std::string outcome = test::RunOnSmallVolume(handoff, 100 * MiB, [&] {
    fake.Answer(kUsed, {FakeSqlClient::Row({""}, {int64_t(200 * MiB)})});
    AgentReportItem refused = runJob("sales");
    EXPECT_EQ(refused.Status, "failed");
    EXPECT_EQ(refused.ErrorMessage, "Not enough free space in " + handoff + tail);
    EXPECT_FALSE(fake.Find(kBackup).has_value());
    EXPECT_EQ(fake.Find(kUsed)->params, std::vector<std::string>{"sales"});
    EXPECT_TRUE(handoffEmpty());
    EXPECT_EQ(fake.OpenPools(), 0);

    // Asked as text by some drivers; an answer that is no size lets the backup go ahead.
    fake.Answer(kUsed, {FakeSqlClient::Row({""}, {std::string("1048576")})});
    EXPECT_EQ(runJob("sales").Status, "success");
    fake.Answer(kUsed, {FakeSqlClient::Row({""}, {std::string("lots")})});
    EXPECT_EQ(runJob("sales").Status, "success");
    EXPECT_TRUE(log.Contains("  [sales] size not estimated, free space not checked: used size: "
                             "the answer was \"lots\""));
    // A refused size question must not fail the job either; its reason goes to the log and the
    // backup runs unchecked.
    fake.Fail(kUsed, FakeSqlClient::ServerError({{916, "not able to access the database"}}));
    EXPECT_EQ(runJob("sales").Status, "success");
    EXPECT_TRUE(log.Contains("not able to access the database"));
  });
  if (outcome.rfind("skip:", 0) == 0) GTEST_SKIP() << outcome;
  EXPECT_EQ(outcome, "");

  // The hand-off folder has room; the staging folder on its own small volume has not.
  outcome = test::RunOnSmallVolume(root, 100 * MiB, [&] {
    fake.Answer(kUsed, {FakeSqlClient::Row({""}, {int64_t(200 * MiB)})});
    AgentReportItem refused = runJob("sales");
    EXPECT_EQ(refused.Status, "failed");
    EXPECT_EQ(refused.ErrorMessage,
              "Not enough free space in " + paths::Join(root, "sales") + tail);
    EXPECT_FALSE(fake.Find(kBackup).has_value());
    EXPECT_TRUE(handoffEmpty());

    // Where SQL Server does not compress, 7-Zip writes its archive beside the backup file:
    // twice the room.
    fake.Answer(kUsed, {FakeSqlClient::Row({""}, {int64_t(20 * MiB)})});
    fake.Answer(kProps, props(kEngineEditionExpress));
    AgentReportItem express = runJob("sales");
    EXPECT_EQ(express.ErrorMessage,
              "Not enough free space in " + paths::Join(root, "sales") +
                  " for the backup of sales and its 7-Zip archive: 100.0 MiB free, about 108.0 "
                  "MiB needed (about 40.0 MiB to be written, plus 10% and 64.0 MiB kept free "
                  "for other programs)");
    EXPECT_FALSE(fake.Find(kBackup).has_value());
    fake.Answer(kProps, props(3));
    EXPECT_EQ(runJob("sales").Status, "success");
  });
  EXPECT_EQ(outcome, "");
}
#endif

TEST_F(MssqlBackup, HandoffFolderLocations) {
  // An empty setting makes the agent choose the folder itself, under TEMP_DIR and by instance
  // name.
  mssqlBackupDirSetting.clear();
  tempDirSetting = paths::Join(work.path(), "tmp");
  auto named = mssqlBackupDir("SQL:EXPRESS");
#ifdef _WIN32
  // Without that SQL Server installed the service account does not exist (Wine has none).
  if (!named.ok()) {
    EXPECT_THAT(
        named.error().Message(),
        StartsWith("cannot find the SQL Server service account NT SERVICE\\MSSQL$SQL:EXPRESS: "));
    return;
  }
#endif
  ASSERT_TRUE(named.ok()) << named.error().Message();
  EXPECT_EQ(named->Path(), paths::Join(tempDirSetting, "cvmssql", "SQL_EXPRESS"));
  // An instance name of blanks counts as the default instance.
  auto def = mssqlBackupDir("  ");
  ASSERT_TRUE(def.ok());
  EXPECT_EQ(def->Path(), paths::Join(tempDirSetting, "cvmssql", "MSSQLSERVER"));
  EXPECT_EQ(mssqlServiceName(""), "MSSQLSERVER");
  // The service name keeps the colon that the folder name had to give up: it has to match a real
  // account, not a file name.
  EXPECT_EQ(mssqlServiceName("SQL:EXPRESS"), "MSSQL$SQL:EXPRESS");
#ifndef _WIN32
  EXPECT_EQ(fs::status(FsPath(named->Path())).permissions() & fs::perms::all,
            fs::perms::owner_all);
  // Without TEMP_DIR, beside the data folder: SQL Server's account cannot pass through it.
  tempDirSetting.clear();
  EXPECT_EQ(handoffRoot(), paths::Join(paths::Dir(DataFolder()), "cvmssql"));
  // A folder the operator named keeps its own rights.
  const std::string own = paths::Join(work.path(), "own");
  fs::create_directories(FsPath(own));
  // Mode 0750 differs from the 0700 the agent gives its own folders, so a change to the operator's
  // rights would show.
  fs::permissions(FsPath(own),
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  mssqlBackupDirSetting = own;
  ASSERT_EQ(mssqlBackupDir("X").value().Path(), own);
  EXPECT_EQ(fs::status(FsPath(own)).permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
#else
  EXPECT_EQ(handoffRoot(), paths::Join(tempDirSetting, "cvmssql"));
#endif
}

#ifndef _WIN32
TEST_F(MssqlBackup, LinuxHandoffIsSharedThroughTheSqlServerGroup) {
  // SQL Server for Linux runs as mssql: the folder and each copy handed over belong to its
  // group. Any existing group other than the agent's own shows it.
  const group* other = ::getgrnam("daemon");
  // With the agent's own group the check would prove nothing, as new files may belong to it
  // anyway.
  if (other == nullptr || other->gr_gid == ::getgid()) GTEST_SKIP() << "no group daemon here";
  // Copied at once, because getgrnam returns a shared buffer that the later lookups may overwrite.
  const gid_t gid = other->gr_gid;
  mssqlBackupDirSetting.clear();
  tempDirSetting = paths::Join(work.path(), "tmp");
  // The fixture does not restore this setting. The cleanup also runs when an ASSERT leaves the
  // test early.
  Cleanup reset([] { mssqlGroupSetting.clear(); });
  auto modeAndGroup = [](const std::string& path) {
    // The mask drops the file type and keeps the permission and special bits, so a stray setgid
    // bit would be noticed.
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return std::make_pair(st.st_mode & 07777, st.st_gid);
  };
  const std::string root = paths::Join(tempDirSetting, "cvmssql");

  // Without the setting and without a group mssql the folders are private; once the group
  // is there, the same folders are opened up to it: the one above only to pass through.
  auto before = mssqlBackupDir("");
  ASSERT_TRUE(before.ok()) << before.error().Message();
  // On a computer that has a group mssql the folders are shared from the start, so the private
  // modes can be checked only where it is missing.
  if (::getgrnam("mssql") == nullptr) {
    EXPECT_EQ(modeAndGroup(before->Path()).first, 0700u);
    EXPECT_EQ(modeAndGroup(root).first, 0700u);
    { std::ofstream(FsPath(before->PathOf("restore_a.bak"))) << "copy"; }
    ASSERT_TRUE(handToSQLServer(*before, "restore_a.bak").ok());
    EXPECT_EQ(modeAndGroup(before->PathOf("restore_a.bak")).first, 0600u);
  }

  mssqlGroupSetting = "daemon";
  auto dir = mssqlBackupDir("");
  ASSERT_TRUE(dir.ok()) << dir.error().Message();
  EXPECT_EQ(dir->Path(), before->Path());
  // The group needs write access here, since SQL Server creates its backup files in this folder.
  // The folder above gets 0710, enough to pass through but not to list, and a copy handed over
  // gets 0640, readable but not writable for the group.
  EXPECT_EQ(modeAndGroup(dir->Path()), std::make_pair(mode_t{0770}, gid));
  EXPECT_EQ(modeAndGroup(root), std::make_pair(mode_t{0710}, gid));
  { std::ofstream(FsPath(dir->PathOf("restore_b.bak"))) << "copy"; }
  ASSERT_TRUE(handToSQLServer(*dir, "restore_b.bak").ok());
  EXPECT_EQ(modeAndGroup(dir->PathOf("restore_b.bak")), std::make_pair(mode_t{0640}, gid));

  mssqlGroupSetting = "cv-no-such-group";
  auto missing = mssqlBackupDir("");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(),
            "the group \"cv-no-such-group\" named by MSSQL_GROUP does not exist on this "
            "computer; create it and add SQL Server's account (mssql) to it, or change the "
            "setting");
  // The folder object dates from the working setting, yet handing over fails: the group is looked
  // up again for each copy.
  EXPECT_FALSE(handToSQLServer(*dir, "restore_b.bak").ok());
}
#endif

TEST(MoveFile, RenamesAndReportsAMissingSource) {
  test::TempDir dir;
  const std::string from = paths::Join(dir.path(), "a.bak");
  const std::string to = paths::Join(dir.path(), "b.bak");
  { std::ofstream(FsPath(from)) << "data"; }
  ASSERT_TRUE(moveFile(from, to).ok());
  EXPECT_FALSE(PathExists(from));
  EXPECT_EQ(ReadWholeFile(to).value(), "data");
  // The first move took the source away, so the same call must now report an error and not pass
  // for done because the target exists.
  EXPECT_FALSE(moveFile(from, to).ok());
}

}  // namespace
}  // namespace cvagent::sqlserver
