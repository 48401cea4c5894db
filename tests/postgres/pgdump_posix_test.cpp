// The dump engine against the real cluster, pg_dump, pg_restore, 7-Zip and rclone, driven
// through the engine seam (start, completion signal, completion).
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "archives/sevenzip_password.h"
#include "common/fs.h"
#include "common/gotext.h"
#include "common/paths.h"
#include "postgres/dbsize.h"
#include "postgres/pgdump.h"
#include "support/fake_tool.h"
#include "support/peer_destination.h"
#include "support/peers.h"
#include "support/pg_cluster.h"
#include "support/recording_log.h"
#include "support/small_volume.h"
#include "support/temp_dir.h"
#include "tasks/freespace.h"
#include "tasks/tempdir.h"

namespace cvagent::postgres {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using test::PgCluster;
using test::TempDir;

const char* const kSevenZip = "/usr/bin/7zz";
// expectNoSecrets searches arguments, log and results for this text, so it must not be something
// that turns up there by chance.
const char* const kEncryptionPassword = "Enc Marker-pw 7731";

// Forwards to the real runner and keeps every program run, to prove what reached command
// lines.
class RecordingRunner : public ProcessRunner {
 public:
  // The spec is stored before the run, so a program that fails to start is on record too.
  ProcessResult Run(const ProcessSpec& spec) override {
    remember(spec);
    return RealProcessRunner().Run(spec);
  }
  Result<std::shared_ptr<RunningProcess>> Start(
      ProcessSpec spec, std::function<void(const ProcessResult&)> onEnd) override {
    // The copy must be taken before the spec is moved into the real runner; afterwards its
    // contents can no longer be relied on.
    remember(spec);
    return RealProcessRunner().Start(std::move(spec), std::move(onEnd));
  }
  // Returns a copy made under the lock, so a test can walk the list while another thread is still
  // adding to it.
  std::vector<ProcessSpec> Specs() {
    std::lock_guard<std::mutex> lock(mu_);
    return specs_;
  }

 private:
  void remember(const ProcessSpec& spec) {
    std::lock_guard<std::mutex> lock(mu_);
    specs_.push_back(spec);
  }
  std::mutex mu_;
  std::vector<ProcessSpec> specs_;
};

class PgDumpReal : public ::testing::Test {
 protected:
  // Members are built in the order they are declared, so config, log and runner must stay above
  // ctx, which is built from them.
  PgDumpReal() : ctx{config, Env{SystemClock(), runner, log, nullptr}, nullptr} {}

  void SetUp() override {
    std::string skip, error;
    pg = PgCluster::Shared(&skip, &error);
    // A cluster that cannot be had for a stated reason skips the test; a missing cluster without
    // such a reason is a failure and shows the error text.
    if (pg == nullptr && !skip.empty()) GTEST_SKIP() << skip;
    ASSERT_NE(pg, nullptr) << error;
    config.PgDumpPath = PgCluster::Tool("pg_dump");
    config.PgRestorePath = PgCluster::Tool("pg_restore");
    config.SevenZipPath = kSevenZip;
    // The error log of a failed dump is kept in the folder of this file, which is where the
    // missing database test looks for it.
    config.LogFilePath = paths::Join(work.path(), "logs", "cvagent.log");
    root = paths::Join(work.path(), "store");
    task.TaskID = 11;
    task.TaskType = "postgres";
    protocol::Source src;
    src.Host = pg->host;
    src.Port = pg->port;
    src.Login = pg->superUser;
    src.Password = pg->superPassword;
    task.Source = src;
    task.Destination.Kind = "local";
  }

  // With `pgDump`, that tool stands in for the real one from then on.
  protocol::AgentReportItem dump(const std::string& db, const std::string& writeRoot,
                                 bool needsPush, const std::string& pgDump = {}) {
    // Each dump stands for a run of its own.
    ctx.planner = std::make_shared<tasks::OutputPlanner>();
    if (!pgDump.empty()) config.PgDumpPath = pgDump;
    auto job = StartPgDump(tasks::taskQueueItem{0, task, db, writeRoot, needsPush}, ctx);
    if (!job.ok()) {
      // The ASSERT macros work only in functions that return void, so a failure is recorded by
      // hand and an empty report goes back. Its status is then not \"success\", and the caller's
      // own check fails as well.
      ADD_FAILURE() << job.error().Message();
      return {};
    }
    // Both paths are taken while the job object is at hand, for checks after the dump has ended.
    // lastOutput names the unencrypted dump; an encrypted one is expected at the same path with
    // .7z added.
    lastOutput = (*job)->FinalPath();
    lastErrLog = (*job)->ErrLogPath();
    (*job)->Done().Wait();
    // The outcome is collected only after the completion signal. It may also be something other
    // than a report, which no test here expects.
    tasks::JobOutcome out = (*job)->Complete(ctx);
    auto* item = std::get_if<protocol::AgentReportItem>(&out);
    if (item == nullptr) {
      ADD_FAILURE() << "unexpected retry";
      return {};
    }
    expectNoSecrets(*item);
    return *item;
  }

  // No password on any command line, in the log or in the result.
  void expectNoSecrets(const protocol::AgentReportItem& item) {
    for (const std::string& secret : {pg->superPassword, std::string(kEncryptionPassword)}) {
      // The runner's list grows over the whole test, so each dump checks the programs of earlier
      // dumps again. Programs that listArchive and extract run do not pass through this runner, so
      // a password that extract hands to 7-Zip as an argument is not counted as a leak.
      for (const ProcessSpec& spec : runner.Specs()) {
        for (const std::string& a : spec.args) EXPECT_THAT(a, Not(HasSubstr(secret)));
        // Windows 7-Zip reads its command line by its own rule.
        if (spec.program == kSevenZip) {
          EXPECT_EQ(spec.commandLine, CommandLineRule::kSevenZip);
        }
      }
      EXPECT_FALSE(log.Contains(secret));
      for (const auto& text : {item.ErrorMessage, item.WarningSummary, item.FilePath}) {
        if (text) {
          EXPECT_THAT(*text, Not(HasSubstr(secret)));
        }
      }
    }
  }

  // Lists the archive's table of contents, which needs no server and works for a custom file as
  // well as for a dump folder. A damaged archive fails the expectation and shows pg_restore's
  // messages.
  static std::string listArchive(const std::string& path) {
    ProcessSpec spec;
    spec.program = PgCluster::Tool("pg_restore");
    spec.args = {"--list", path};
    spec.timeout = std::chrono::seconds(60);
    ProcessResult r = RunProcess(spec);
    EXPECT_TRUE(r.ok()) << r.err;
    return r.out;
  }

  // Extracts an encrypted archive with the password form chosen for reading.
  static std::string extract(const std::string& archive, const std::string& into) {
    archives::SevenZipPassword pw =
        archives::sevenZipPasswordArg(kSevenZip, kEncryptionPassword, archives::SevenZipOp::kRead)
            .value();
    ProcessSpec spec;
    spec.program = kSevenZip;
    // 7-Zip takes the folder directly after -o, without a space, and -y keeps it from waiting for
    // an answer to a question.
    spec.args = {"x", "-y", "-o" + into};
    spec.args.insert(spec.args.end(), pw.args.begin(), pw.args.end());
    spec.args.push_back(archive);
    // The chosen form may carry the password in the arguments or on standard input, so both parts
    // are always passed on.
    spec.stdinText = pw.input;
    spec.output = OutputMode::kCombined;
    spec.timeout = std::chrono::seconds(60);
    ProcessResult r = RunProcess(spec);
    // Success gives an empty text and failure gives the program's output, so a comparison with
    // \"\" prints the reason when it fails.
    return r.ok() ? "" : r.out;
  }

  PgCluster* pg = nullptr;
  TempDir work;
  std::string root;
  Config config;
  test::RecordingLog log;
  RecordingRunner runner;
  tasks::EngineContext ctx;
  protocol::Task task;
  // Set by dump() once a job has started. After a refused start they still hold the paths of the
  // dump before it.
  std::string lastOutput;
  std::string lastErrLog;
};

TEST_F(PgDumpReal, CustomAndDirectoryDumpsIntoAFolderStorage) {
  struct Case {
    std::string db;
    std::string format;
    std::string layout;
  };
  // The names hold a quote, double quotes, a backslash and a comma, characters that could be
  // mistaken for syntax in a connection string, a command line or a path. Both formats and both
  // layouts appear with plain and with odd names.
  const Case cases[] = {
      {"cv_sales", "custom", ""},
      {"cv_sales", "directory", "stack"},
      {"it's", "custom", "stack"},
      {"say \"hi\"", "directory", ""},
      {"back\\slash", "custom", ""},
      {"a,b", "directory", "stack"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.db + " " + c.format + " " + c.layout);
    task.DumpFormat = c.format;
    task.StorageLayout = c.layout;
    protocol::AgentReportItem r = dump(c.db, root, false);
    ASSERT_EQ(r.Status, "success") << r.ErrorMessage.value_or("");
    EXPECT_EQ(r.FilePath, lastOutput);
    EXPECT_EQ(r.ExitCode, 0);
    // The stack layout collects dumps in one shared incoming folder, while the empty layout gives
    // each database a folder with its exact name, special characters included.
    if (c.layout == "stack") {
      EXPECT_EQ(paths::Dir(lastOutput), paths::Join(root, tasks::StackIncomingLocal()));
    } else {
      EXPECT_EQ(paths::Dir(lastOutput), paths::Join(root, c.db));
    }
    if (c.format == "custom") {
      EXPECT_THAT(lastOutput, EndsWith(".backup"));
      // A custom dump is one file, so the reported size must match it to the byte. For a directory
      // dump the check is only that some size was reported.
      EXPECT_EQ(*r.FileSizeBytes,
                static_cast<int64_t>(std::filesystem::file_size(FsPath(lastOutput))));
    } else {
      EXPECT_TRUE(std::filesystem::is_directory(FsPath(lastOutput)));
      EXPECT_TRUE(PathExists(paths::Join(lastOutput, "toc.dat")));
      EXPECT_GT(*r.FileSizeBytes, 0);
    }
    // Only this database is checked for its contents; for the others a successful dump in the
    // right place is enough.
    if (c.db == "cv_sales") {
      EXPECT_THAT(listArchive(lastOutput), HasSubstr("TABLE public orders"));
    }
    EXPECT_FALSE(PathExists(lastErrLog)) << "error logs are removed";
  }
  // The dump program saw the password only in its environment.
  bool sawPassword = false;
  for (const ProcessSpec& spec : runner.Specs()) {
    for (const auto& [name, value] : spec.env) {
      if (name == "PGPASSWORD" && value == pg->superPassword) sawPassword = true;
    }
  }
  EXPECT_TRUE(sawPassword);
}

TEST_F(PgDumpReal, PasswordIsInTheChildsEnvironmentNotItsCommandLine) {
  TempDir tools;
  const std::string pidFile = paths::Join(tools.path(), "pid");
  std::string standIn = test::MakeFakeTool(
      tools.path(), "pg_dump",
      "* => pidfile " + pidFile + " sleep 1500 exec " + PgCluster::Tool("pg_dump") + "\n");
  task.DumpFormat = "custom";
  config.PgDumpPath = standIn;
  auto job = StartPgDump(tasks::taskQueueItem{0, task, "cv_sales", root, false}, ctx);
  ASSERT_TRUE(job.ok()) << job.error().Message();
  std::string pid;
  // Waits for the id for at most 200 rounds of 10 ms, about two seconds, since the child starts on
  // its own time.
  for (int i = 0; i < 200 && pid.empty(); ++i) {
    pid = test::ReadFileText(pidFile);
    if (pid.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(pid.empty());
  std::string cmdline = test::ReadFileText("/proc/" + pid + "/cmdline");
  std::string environ = test::ReadFileText("/proc/" + pid + "/environ");
  // Shows that the command line was really read: an empty text would pass the next check without
  // proving anything.
  EXPECT_THAT(cmdline, HasSubstr("cv_sales"));
  EXPECT_THAT(cmdline, Not(HasSubstr(pg->superPassword)));
  // Entries in environ end with a zero byte, so including it matches the whole value and not just
  // its beginning.
  EXPECT_THAT(environ, HasSubstr(std::string("PGPASSWORD=") + pg->superPassword + '\0'));
  // pg_dump's messages go to a log only the agent's account can read, in its own work area.
  const std::string errLog = (*job)->ErrLogPath();
  EXPECT_EQ(paths::Dir(errLog), tasks::tempBase());
  struct stat st {};
  ASSERT_EQ(::stat(errLog.c_str(), &st), 0);
  // The mask leaves the permission bits alone: the owner may read and write, group and others may
  // do nothing.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  (*job)->Done().Wait();
  tasks::JobOutcome out = (*job)->Complete(ctx);
  ASSERT_EQ(std::get<protocol::AgentReportItem>(out).Status, "success");
}

TEST_F(PgDumpReal, EncryptedCustomAndDirectoryDumps) {
  task.EncryptionEnabled = true;
  task.EncryptionPassword = kEncryptionPassword;
  for (std::string format : {"custom", "directory"}) {
    SCOPED_TRACE(format);
    task.DumpFormat = format;
    protocol::AgentReportItem r = dump("cv_sales", root, false);
    ASSERT_EQ(r.Status, "success") << r.ErrorMessage.value_or("");
    // The suffix is added to the full name, so a custom dump ends in .backup.7z and a dump folder
    // in .7z alone.
    EXPECT_EQ(*r.FilePath, lastOutput + ".7z");
    EXPECT_THAT(*r.FilePath, EndsWith(format == "custom" ? ".backup.7z" : ".7z"));
    EXPECT_FALSE(PathExists(lastOutput)) << "the unencrypted copy is removed";
    EXPECT_EQ(*r.FileSizeBytes,
              static_cast<int64_t>(std::filesystem::file_size(FsPath(*r.FilePath))));
    TempDir out;
    ASSERT_EQ(extract(*r.FilePath, out.path()), "");
    // A directory dump becomes one archive whose top entry is the dump folder.
    std::string restored;
    (void)WalkTree(out.path(), [&](const TreeEntry& e) {
      // Keeps the first path met and ignores later ones. For a directory dump that is the folder
      // itself, which pg_restore needs as a whole.
      if (restored.empty()) restored = e.path;
      return false;
    });
    EXPECT_THAT(listArchive(restored), HasSubstr("TABLE public orders"));
  }
  EXPECT_TRUE(log.Contains("  [cv_sales] encrypting dump before publishing..."));

  // Encryption asked for without a password publishes the plain dump.
  task.EncryptionPassword = "";
  task.DumpFormat = "custom";
  protocol::AgentReportItem plain = dump("cv_sales", root, false);
  // The path without .7z shows that no archive was made.
  EXPECT_EQ(plain.FilePath, lastOutput);
}

TEST_F(PgDumpReal, MissingDatabaseFailsWithPgDumpsOwnText) {
  // Written into a staging folder that goes away with the task: the log the message names
  // is in the agent's log folder and outlives it.
  const std::string staging = paths::Join(work.path(), "staging");
  task.DumpFormat = "custom";
  protocol::AgentReportItem r = dump("no_such_db", staging, true);
  EXPECT_EQ(r.Status, "failed");
  EXPECT_EQ(r.ExitCode, 1);
  ASSERT_TRUE(r.ErrorMessage);
  EXPECT_THAT(*r.ErrorMessage, HasSubstr("database \"no_such_db\" does not exist"));
  const std::string marker = "Full log file: " + paths::Join(work.path(), "logs", "pg_dump-error-");
  const size_t at = r.ErrorMessage->find(marker);
  ASSERT_NE(at, std::string::npos) << *r.ErrorMessage;
  // Takes everything after the label as the path, so the error text must end with it.
  const std::string kept = r.ErrorMessage->substr(at + std::string("Full log file: ").size());
  // The staging folder is removed before the log is read, so a log kept inside it could not pass.
  ASSERT_TRUE(RemoveTree(staging).ok());
  EXPECT_THAT(test::ReadFileText(kept), HasSubstr("database \"no_such_db\" does not exist"));
  EXPECT_FALSE(PathExists(lastOutput));
  EXPECT_FALSE(PathExists(lastOutput + ".err.log"));
}

TEST_F(PgDumpReal, TheServersDetailStaysWithItsError) {
  // A login that may connect but not read a table: pg_dump's error about the table comes
  // with a detail line, which is part of the error and no dependency-loop warning.
  ASSERT_EQ(pg->Psql("cv_sales",
                     "CREATE TABLE IF NOT EXISTS locked_away (id int); "
                     "REVOKE ALL ON locked_away FROM PUBLIC;"),
            "");
  // The shared cluster keeps the revoked table after this test. The superuser of the other tests
  // can still read it, and IF NOT EXISTS lets the setup run again.
  task.Source->Login = pg->plainUser;
  task.Source->Password = pg->plainPassword;
  task.DumpFormat = "custom";
  protocol::AgentReportItem r = dump("cv_sales", root, false);
  EXPECT_EQ(r.Status, "failed");
  ASSERT_TRUE(r.ErrorMessage);
  // The table name is left open, because cv_sales holds other tables that this login may be
  // refused first.
  EXPECT_THAT(*r.ErrorMessage,
              StartsWith("pg_dump: error: query failed: ERROR:  permission denied for table "));
  EXPECT_THAT(*r.ErrorMessage, HasSubstr("\npg_dump: detail: Query was: "));
  EXPECT_THAT(*r.ErrorMessage, Not(HasSubstr("non-fatal")));
}

TEST_F(PgDumpReal, CorruptArchiveIsRejectedByPgRestore) {
  TempDir tools;
  task.DumpFormat = "custom";
  task.StorageLayout = "stack";
  const std::string out = paths::Join(root, tasks::StackIncomingLocal(), "cv_sales.backup");
  std::string standIn =
      test::MakeFakeTool(tools.path(), "pg_dump", "* => write-after -f \"\"\n");
  protocol::AgentReportItem r = dump("cv_sales", root, false, standIn);
  EXPECT_EQ(r.Status, "failed");
  // The exit code is that of the dump program, 0 here, although the task failed. The 1 from
  // pg_restore appears only in the message.
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_THAT(r.ErrorMessage.value_or(""),
              StartsWith("Dump succeeded, but integrity check failed (archive may be corrupted): "
                         "pg_restore: error: input file is too short"));
  EXPECT_THAT(r.ErrorMessage.value_or(""), EndsWith("(exit status 1)"));
  EXPECT_FALSE(PathExists(out));
}

protocol::Destination webdav(const test::Peer& p) { return test::PeerDestination("webdav", p); }

TEST_F(PgDumpReal, PublishesToWebDAVFromStaging) {
  if (!test::HaveProgram("rclone")) GTEST_SKIP() << "rclone is not installed";
  test::PeerStart peer = test::StartWebDAVPeer(false);
  if (!peer.skipReason.empty()) GTEST_SKIP() << peer.skipReason;
  ASSERT_TRUE(peer.error.empty()) << peer.error;
  task.Destination = webdav(*peer.peer);
  TempDir staging;
  for (bool encrypt : {false, true}) {
    SCOPED_TRACE(encrypt ? "encrypted directory dump" : "custom dump");
    task.DumpFormat = encrypt ? "directory" : "custom";
    task.EncryptionEnabled = encrypt;
    task.EncryptionPassword = kEncryptionPassword;
    protocol::AgentReportItem r = dump("cv_sales", staging.path(), true);
    ASSERT_EQ(r.Status, "success") << r.ErrorMessage.value_or("");
    // On a remote storage the reported path is relative to the storage and uses forward slashes.
    // Below the peer's store folder the same path leads to the file.
    std::string rel = "cv_sales/" + paths::Base(lastOutput) + (encrypt ? ".7z" : "");
    EXPECT_EQ(r.FilePath, rel);
    const std::string stored = peer.peer->dir + "/store/" + rel;
    ASSERT_TRUE(std::filesystem::is_regular_file(stored));
    EXPECT_EQ(*r.FileSizeBytes, static_cast<int64_t>(std::filesystem::file_size(stored)));
    // Only the dump goes; the database's folder stays. This form of is_empty throws when the path
    // does not exist.
    EXPECT_TRUE(std::filesystem::is_empty(FsPath(paths::Join(staging.path(), "cv_sales"))))
        << "the staging copy is removed after publishing";
  }
  EXPECT_TRUE(log.Contains("  [cv_sales] published successfully"));

  // A storage that refuses the login: failed, and the staging copy is gone all the same.
  task.Destination.WebDAVPassword = "wrong-webdav-pw";
  task.EncryptionEnabled = false;
  task.DumpFormat = "custom";
  protocol::AgentReportItem r = dump("cv_sales", staging.path(), true);
  EXPECT_EQ(r.Status, "failed");
  EXPECT_THAT(r.ErrorMessage.value_or(""),
              StartsWith("Dump succeeded locally, but publishing to destination failed: "));
  // The dump itself went well, so the exit code stays 0 while the status reports the failed
  // publishing.
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_FALSE(PathExists(lastOutput));
}

TEST_F(PgDumpReal, MultiStorageSucceedsWhenOneStorageTakesTheCopy) {
  TempDir staging;
  TempDir a;
  TempDir b;
  // A regular file in place of the folder makes writing below it fail for every account, even one
  // that ignores permissions.
  std::string blocker = a.WriteFile("blocker", "a file where a folder should be");
  protocol::Target bad;
  bad.Destination.Kind = "local";
  bad.ResolvedPath = blocker;
  protocol::Target good;
  good.Destination.Kind = "local";
  good.ResolvedPath = b.path();
  task.DumpFormat = "custom";
  // The failing storage comes first, so the second result also shows that one failure does not
  // stop the rest.
  task.Targets = {bad, good};
  protocol::AgentReportItem r = dump("cv_sales", staging.path(), true);
  ASSERT_EQ(r.Status, "success");
  ASSERT_EQ(r.TargetResults.size(), 2u);
  EXPECT_EQ(r.TargetResults[0].Status, "failed");
  EXPECT_EQ(r.TargetResults[1].Status, "success");
  // The reported path is the one in the storage that took the copy, not in the first storage and
  // not in staging.
  EXPECT_EQ(r.FilePath, paths::Join(b.path(), "cv_sales", paths::Base(lastOutput)));
  EXPECT_TRUE(std::filesystem::is_regular_file(FsPath(*r.FilePath)));
  EXPECT_FALSE(PathExists(lastOutput));

  task.Targets = {bad, bad};
  r = dump("cv_sales", staging.path(), true);
  EXPECT_EQ(r.Status, "failed");
  EXPECT_EQ(r.ErrorMessage, "Dump succeeded locally, but publishing to every storage failed");
  // With no copy stored anywhere, the report must name neither a path nor a size.
  EXPECT_FALSE(r.FilePath || r.FileSizeBytes);
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_FALSE(PathExists(lastOutput));
}

// The database's size as the server gives it, with the task's login, and what a failed
// question gives.
TEST_F(PgDumpReal, DatabaseSizeIsTheServersOwnFigure) {
  const std::string psql = PgCluster::Tool("psql");
  std::string error;
  const std::string direct = pg->Psql("postgres", "SELECT pg_database_size('cv_sales')", &error);
  ASSERT_EQ(error, "");
  // The question goes through ctx.env and so through the recording runner, which is what lets the
  // loop at the end check its arguments.
  auto size = DatabaseSize(psql, *task.Source, "cv_sales", ctx.env);
  ASSERT_TRUE(size) << size.error().Message();
  EXPECT_EQ(std::to_string(*size), TrimSpace(direct));

  auto missing = DatabaseSize(psql, *task.Source, "cv_no_such_db", ctx.env);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Message(), HasSubstr("cv_no_such_db"));
  // A copy is changed, so the task keeps its working login.
  protocol::Source wrong = *task.Source;
  wrong.Password = "not-the-password";
  auto refused = DatabaseSize(psql, wrong, "cv_sales", ctx.env);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Message(), HasSubstr("password authentication failed"));
  EXPECT_THAT(refused.error().Message(), Not(HasSubstr(pg->superPassword)));
  // The password went in the environment only.
  for (const ProcessSpec& spec : runner.Specs()) {
    for (const std::string& a : spec.args) EXPECT_THAT(a, Not(HasSubstr(pg->superPassword)));
  }
}

// A dump larger than the folder's free space is refused before pg_dump runs and leaves
// nothing; a size that cannot be asked lets the dump go ahead.
TEST_F(PgDumpReal, ADumpThatWouldNotFitIsRefusedBeforeAnythingIsWritten) {
  // SetUp does not set this path; the free space check needs it to ask for the database's size.
  config.PsqlPath = PgCluster::Tool("psql");
  task.DumpFormat = "custom";
  auto size = DatabaseSize(config.PsqlPath, *task.Source, "cv_sales", ctx.env);
  ASSERT_TRUE(size) << size.error().Message();
  // Makes the folder exist beforehand. The file is not visible on the small volume, which is
  // expected to be empty below.
  TempDir::WriteFileAt(paths::Join(root, ".keep"), "");
  // By the terms of the message, a dump of 10 MiB would need 10 + 1 + 64 = 75 MiB. With 64 MiB in
  // total, a dump of any size is refused.
  const uint64_t volume = 64u << 20;  // below the reserve alone
  const std::string outcome = test::RunOnSmallVolume(root, volume, [&] {
    auto job = StartPgDump(tasks::taskQueueItem{0, task, "cv_sales", root, false}, ctx);
    ASSERT_FALSE(job.ok());
    const uint64_t est = static_cast<uint64_t>(*size);
    EXPECT_EQ(job.error().Message(),
              "Not enough free space in " + root + " for the dump of cv_sales: 64.0 MiB free, "
              "about " + tasks::SizeText(tasks::SpaceNeededFor(est)) + " needed (about " +
                  tasks::SizeText(est) +
                  " to be written, plus 10% and 64.0 MiB kept free for other programs)");
    EXPECT_TRUE(std::filesystem::is_empty(FsPath(root)));
    // This has to come before the second dump, which does start pg_dump and would be found in the
    // same list.
    for (const ProcessSpec& spec : runner.Specs()) {
      EXPECT_NE(spec.program, config.PgDumpPath) << "pg_dump never started";
    }

    // With no psql to ask, the size stays unknown. The dump then succeeds on the very volume where
    // it was just refused, so the check was really left out.
    config.PsqlPath = paths::Join(work.path(), "no-psql-here");
    protocol::AgentReportItem r = dump("cv_sales", root, false);
    EXPECT_EQ(r.Status, "success") << r.ErrorMessage.value_or("");
    EXPECT_TRUE(log.Contains("  [cv_sales] size not estimated, free space not checked: "));
  });
  // The outcome is a text: the prefix marks a machine that cannot provide the volume, and an empty
  // text means that the checks inside passed.
  if (outcome.rfind("skip:", 0) == 0) GTEST_SKIP() << outcome;
  EXPECT_EQ(outcome, "");
}

}  // namespace
}  // namespace cvagent::postgres
