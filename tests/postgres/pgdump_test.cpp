// The dump job with scripted stand-ins for pg_dump and pg_restore: names, arguments,
// failures, the retry and the time limit. Runs on both platforms.
#include "postgres/pgdump.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "common/fs.h"
#include "common/gotext.h"
#include "common/paths.h"
#include "support/fake_tool.h"
#include "support/recording_log.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace cvagent::postgres {
namespace {

using test::TempDir;
using test::WaitUntil;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(UnsafeDatabaseName, ConnectionStringsAndBlankNames) {
  for (const char* name : {"", "   ", "dbname=x", "a=b", "postgres://h/db", "  PostgreSQL://h/db",
                           "POSTGRES://x", "\tpostgresql://"}) {
    EXPECT_TRUE(unsafeDatabaseName(name)) << name;
  }
  for (const char* name : {"sales", "it's", "say \"hi\"", "a,b", "postgres", "postgres:/x",
                           "my postgresql://"}) {
    EXPECT_FALSE(unsafeDatabaseName(name)) << name;
  }
}

TEST(DatabaseFolderName, DotElementsAbsoluteAndDriveNamesAreRefused) {
  // An element made up only of dots and blanks is refused, so "..." and ".. " fail as well as
  // "..", and ". ." fails in the middle of "a/. ./b". Both kinds of slash split elements on either
  // platform. "x/.." is refused although it would not leave the root, because the check looks at
  // elements and not at where the path ends up.
  for (const char* name : {".", "..", "../../../../etc", "a/../../b", "a\\..\\..", "...", ".. ",
                           "a/. ./b", "/etc", "\\\\server\\share", "C:db", "c:\\x", "x/.."}) {
    Status st = checkDatabaseFolderName(name);
    ASSERT_FALSE(st.ok()) << name;
    EXPECT_EQ(st.error().Message(), "refusing database name " + Quote(name) +
                                        ": it cannot be used as a folder name");
  }
  // One other character in the element is enough to pass, as in "..a" and "a..". A slash inside
  // the name is allowed, since it only makes a deeper folder.
  for (const char* name : {"sales", "a/b", "x\\y", "v1.2", "..a", "a..", "it's", "a,b", " x "}) {
    EXPECT_TRUE(checkDatabaseFolderName(name).ok()) << name;
  }
}

// yyyyMMdd_HHmmss
bool isStamp(const std::string& s) {
  // Eight digits, an underscore and six digits make 15 characters, as in "20240131_235959". The
  // length is tested first so that s[8] exists when it is read. Only the shape counts:
  // "99999999_999999" passes too.
  if (s.size() != 15 || s[8] != '_') return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (i != 8 && (s[i] < '0' || s[i] > '9')) return false;
  }
  return true;
}

// Each test gets a new fixture, with temporary folders, a log and a clock of its own. A test sets
// up task and config, starts a job, waits on Done, and then calls Complete for the report item or
// a follow-up job. The processes are real ones running scripted tools; only the clock is faked.
class PgDumpFake : public ::testing::Test {
 protected:
  PgDumpFake() : ctx{config, Env{clock, RealProcessRunner(), log, nullptr}, nullptr} {
    // The folder is only named here, not created, which lets RefusedNamesCreateNoFolder check that
    // it still does not exist.
    root = paths::Join(work.path(), "store");
    // This pg_restore accepts whatever it is given, so the integrity check passes unless a test
    // puts another tool in its place.
    config.PgRestorePath = test::MakeFakeTool(tools.path(), "pg_restore", "* => exit 0\n");
    config.SevenZipPath = "7z-not-used";
    // The log folder lies beside root, not below it, so a kept error log cannot be mistaken for
    // dump output. The copies follow LogFilePath, which one test points at a blocked place.
    logDir = paths::Join(work.path(), "logs");
    config.LogFilePath = paths::Join(logDir, "cvagent.log");
    task.TaskID = 7;
    task.TaskType = "postgres";
    protocol::Source src;
    src.Host = "127.0.0.1";
    src.Port = 5999;
    src.Login = "backup";
    // A distinctive value, so that a search of the log for it cannot match by chance.
    src.Password = "pw-marker-Zq9";
    task.Source = src;
  }

  std::string fakePgDump(const std::string& script) {
    return test::MakeFakeTool(tools.path(), "pg_dump", script);
  }

  // Returns null after recording a test failure when the job does not start. Tests that expect a
  // refusal call StartPgDump themselves, because they need its error; the test of repeated names
  // does so to keep one planner across several jobs.
  std::unique_ptr<PgDumpJob> start(const std::string& db, const std::string& pgDump,
                                   const std::string& sub, const PgDumpOptions& opts = {}) {
    (void)sub;  // the layout decides the folder
    // Each start stands for a run of its own; a run's names stay taken until it ends.
    ctx.planner = std::make_shared<tasks::OutputPlanner>();
    config.PgDumpPath = pgDump;
    auto job = StartPgDump(tasks::taskQueueItem{0, task, db, root, false}, ctx, opts);
    // The streamed message is evaluated only when the expectation fails, so error() is not read
    // from a good result.
    EXPECT_TRUE(job.ok()) << job.error().Message();
    return job.ok() ? std::move(job.value()) : nullptr;
  }

  // Taking the outcome by value keeps it alive while the pointer looks into it. A follow-up job is
  // recorded as a failure and gives an empty item, so the caller can go on without a null check.
  static protocol::AgentReportItem item(tasks::JobOutcome out) {
    auto* it = std::get_if<protocol::AgentReportItem>(&out);
    EXPECT_NE(it, nullptr) << "expected a result, got a follow-up job";
    return it != nullptr ? *it : protocol::AgentReportItem{};
  }

  // The error-log copies kept in the log folder.
  std::vector<std::string> keptLogs() {
    std::vector<std::string> out;
    std::error_code ec;
    // With an error code instead of exceptions, a log folder that does not exist yet simply gives
    // an empty list. Everything in the folder is counted, in no fixed order.
    for (auto it = std::filesystem::directory_iterator(FsPath(logDir), ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      out.push_back(PathText(it->path()));
    }
    return out;
  }

  TempDir work;
  TempDir tools;
  std::string root;
  std::string logDir;
  Config config;
  test::RecordingLog log;
  // Moves only when a test advances it. The retry pause runs on it, while the limit on a running
  // pg_dump passes in real time, as HangIsKilledAtTheLimit shows by never advancing it.
  FakeClock clock;
  // Must stay declared after config, log and clock, because members are built in declaration order
  // and ctx is built from those three. StartPgDump gets its settings only through ctx, so the
  // tests rely on ctx seeing changes made to config later.
  tasks::EngineContext ctx;
  protocol::Task task;
};

TEST_F(PgDumpFake, RefusedNamesCreateNoFolder) {
  std::string pgDump = fakePgDump("* => exit 0\n");
  struct Case {
    std::string name;
    std::string text;
  };
  const Case cases[] = {
      {"postgresql://evil", "it would be read by pg_dump as a connection string"},
      {"  ", "it would be read by pg_dump as a connection string"},
      {"../../../../etc", "it cannot be used as a folder name"},
      {"/abs", "it cannot be used as a folder name"},
  };
  for (const Case& c : cases) {
    config.PgDumpPath = pgDump;
    auto job = StartPgDump(tasks::taskQueueItem{0, task, c.name, root, false}, ctx);
    ASSERT_FALSE(job.ok()) << c.name;
    EXPECT_EQ(job.error().Message(), "refusing database name " + Quote(c.name) + ": " + c.text);
  }
  EXPECT_FALSE(PathExists(root)) << "no folder may be created for a refused name";
  EXPECT_EQ(test::FakeToolRuns(pgDump), 0);

  // Works on a copy, so the shared task keeps its source.
  protocol::Task noSource = task;
  noSource.Source.reset();
  config.PgDumpPath = pgDump;
  auto job = StartPgDump(tasks::taskQueueItem{0, noSource, "sales", root, false}, ctx);
  ASSERT_FALSE(job.ok());
  EXPECT_EQ(job.error().Message(), "task has no source connection info");
}

TEST_F(PgDumpFake, ArgumentsAndOutputNamesFollowFormatAndLayout) {
  std::string rec = paths::Join(work.path(), "args.txt");
  // The tool notes its arguments and then exits with 3. The job therefore ends as failed, and the
  // case needs neither output nor an integrity check.
  std::string pgDump = fakePgDump("* => record " + rec + " exit 3\n");
  struct Case {
    std::optional<std::string> format;
    std::optional<int64_t> jobs;
    std::string layout;
    std::vector<std::string> formatArgs;
  };
  // A job count that is missing, zero or negative becomes 2, and the unsupported "tar" falls back
  // to the directory format. The custom format drops the count altogether, since pg_dump can only
  // run parallel jobs into a directory.
  const Case cases[] = {
      {std::nullopt, std::nullopt, "", {"-Fd", "-j", "2"}},
      {"directory", 0, "", {"-Fd", "-j", "2"}},
      {"tar", -3, "", {"-Fd", "-j", "2"}},
      {"directory", 4, "stack", {"-Fd", "-j", "4"}},
      {"custom", 4, "", {"-Fc"}},
      {"custom", std::nullopt, "stack", {"-Fc"}},
  };
  for (const Case& c : cases) {
    task.DumpFormat = c.format;
    task.ParallelJobs = c.jobs;
    task.StorageLayout = c.layout;
    // Without this, a run that recorded nothing could pass on the arguments left by the case
    // before.
    std::filesystem::remove(FsPath(rec));
    const bool stack = c.layout == "stack";
    const std::string sub = stack ? tasks::StackIncomingLocal() : std::string("sales");
    auto job = start("sales", pgDump, sub);
    ASSERT_TRUE(job);
    job->Done().Wait();
    const std::string target = paths::Join(root, sub);
    const std::string name = paths::Base(job->FinalPath());
    EXPECT_EQ(paths::Dir(job->FinalPath()), target);
    // pg_dump writes a temporary name beside the final one.
    EXPECT_EQ(job->OutputPath().rfind(job->FinalPath() + ".cvpart-", 0), 0u) << job->OutputPath();
    if (stack) {
      EXPECT_EQ(name, c.format == "custom" ? "sales.backup" : "sales");
      // The remote path is written with forward slashes on both platforms, while the local target
      // comes from paths::Join.
      EXPECT_EQ(job->RemoteSubPath(), "days/incoming/" + name);
    } else {
      // In the default layout the database is the folder and the time is the name, as in
      // "20240131_235959.backup". The first 15 characters are the stamp and the rest is the
      // extension, which is empty for a directory dump.
      EXPECT_TRUE(isStamp(name.substr(0, 15))) << name;
      EXPECT_EQ(name.substr(15), c.format == "custom" ? ".backup" : "");
      EXPECT_EQ(job->RemoteSubPath(), "sales/" + name);
    }
    std::vector<std::string> want = {"-h", "127.0.0.1", "-p", "5999", "-U", "backup", "-d", "sales"};
    want.insert(want.end(), c.formatArgs.begin(), c.formatArgs.end());
    want.insert(want.end(), {"--create", "-f", job->OutputPath(), "--", ""});
    std::string wantText;
    // Puts one element on each line and stops before the last, so the empty string adds nothing
    // and the expected text ends with the "--" line.
    for (size_t i = 0; i + 1 < want.size(); ++i) wantText += want[i] + "\n";
    EXPECT_EQ(test::ReadFileText(rec), wantText);
    EXPECT_EQ(job->ActivityText(), "Dumping sales");
    auto r = item(job->Complete(ctx));
    EXPECT_EQ(r.Status, "failed");
    EXPECT_EQ(r.ExitCode, 3);
  }
  // Covers the log of all six cases. The exact comparison above already shows that the password is
  // not among the arguments.
  EXPECT_FALSE(log.Contains("pw-marker-Zq9"));
}

TEST_F(PgDumpFake, FailedDumpReportsTheSummaryAndRemovesOutputAndLog) {
  std::string pgDump = fakePgDump(
      "* => err \"pg_dump: warning: could not resolve dependency loop\\n\" "
      "err \"pg_dump: error: connection to server failed: FATAL:  database \\\"x\\\" does not "
      "exist\\n\" exit 1\n");
  task.DumpFormat = "custom";
  task.StorageLayout = "stack";
  auto job = start("sales", pgDump, tasks::StackIncomingLocal());
  ASSERT_TRUE(job);
  job->Done().Wait();
  // The fake tool writes no output, so the test leaves a partial file itself. It has to come after
  // Done, when the process has ended, and before Complete, which must remove it.
  TempDir::WriteFileAt(job->OutputPath(), "partial");
  const std::string errLog = job->ErrLogPath();
  auto r = item(job->Complete(ctx));
  EXPECT_EQ(r.Status, "failed");
  EXPECT_EQ(r.ExitCode, 1);
  // The full log is kept in the agent's log folder, never beside the output.
  auto kept = keptLogs();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_THAT(paths::Base(kept[0]), StartsWith("pg_dump-error-"));
  EXPECT_EQ(test::ReadFileText(kept[0]),
            "pg_dump: warning: could not resolve dependency loop\n"
            "pg_dump: error: connection to server failed: FATAL:  database \"x\" does not exist\n");
  EXPECT_EQ(*r.ErrorMessage,
            "pg_dump: error: connection to server failed: FATAL:  database \"x\" does not exist\n"
            "1 non-fatal pg_dump warning(s): 'could not resolve dependency loop'. Happens when "
            "tables reference each other circularly (A -> B -> A) - any schema with mutual "
            "foreign keys can trigger it; the dump completes normally despite these.\n"
            "Full log file: " +
                kept[0]);
  // On failure the warnings go into the error message, so the summary field stays empty along with
  // the file fields.
  EXPECT_FALSE(r.FilePath || r.FileSizeBytes || r.WarningSummary);
  EXPECT_FALSE(PathExists(job->OutputPath()));
  EXPECT_FALSE(PathExists(errLog));
  EXPECT_FALSE(PathExists(job->FinalPath() + ".err.log"));
  EXPECT_TRUE(log.Contains("  [sales] pg_dump process exited, code: 1"));

  // An empty error log gives no message at all, and no copy.
  std::string quiet = fakePgDump("* => exit 2\n");
  job = start("sales", quiet, tasks::StackIncomingLocal());
  job->Done().Wait();
  r = item(job->Complete(ctx));
  EXPECT_EQ(r.Status, "failed");
  EXPECT_FALSE(r.ErrorMessage.has_value());
  // Still the one copy from the first run; the quiet run added none.
  EXPECT_EQ(keptLogs().size(), 1u);

  // A log folder that cannot take the copy: the summary says so instead of naming a file.
  TempDir::WriteFileAt(paths::Join(work.path(), "blocked"), "a file, not a folder");
  // A plain file stands where the log folder should be, so the folder cannot be created on either
  // platform, and no permissions need changing.
  config.LogFilePath = paths::Join(work.path(), "blocked", "cvagent.log");
  job = start("sales", fakePgDump("* => err \"pg_dump: error: x\\n\" exit 1\n"),
              tasks::StackIncomingLocal());
  job->Done().Wait();
  r = item(job->Complete(ctx));
  EXPECT_THAT(r.ErrorMessage.value_or(""), HasSubstr("\nFull log file: (not kept: "));
  EXPECT_EQ(keptLogs().size(), 1u);
}

// A run never gives one name twice: not to a unit running at the same time, nor to one
// that starts after the first has finished (same second, same name).
TEST_F(PgDumpFake, ARunNeverGivesOneNameTwice) {
  task.DumpFormat = "custom";
  task.StorageLayout = "stack";
  std::string pgDump = fakePgDump("* => write-after -f x exit 0\n");
  // One planner serves all three jobs. Using start() would replace it each time, and every job
  // would get "sales.backup".
  auto run = std::make_shared<tasks::OutputPlanner>();
  std::vector<std::string> finals;
  for (int i = 0; i < 3; ++i) {
    ctx.planner = run;
    config.PgDumpPath = pgDump;
    auto job = StartPgDump(tasks::taskQueueItem{0, task, "sales", root, false}, ctx);
    ASSERT_TRUE(job.ok()) << job.error().Message();
    (*job)->Done().Wait();
    EXPECT_EQ(item((*job)->Complete(ctx)).Status, "success");
    finals.push_back((*job)->FinalPath());
  }
  const std::string in = paths::Join(root, tasks::StackIncomingLocal());
  EXPECT_THAT(finals, ElementsAre(paths::Join(in, "sales.backup"), paths::Join(in, "sales_2.backup"),
                                  paths::Join(in, "sales_3.backup")));
  // Each earlier dump must survive the later ones, which is what the number before the extension
  // is for.
  for (const auto& f : finals) EXPECT_TRUE(PathExists(f)) << f;
}

// A database name with a slash is a folder below the unit's place in both layouts.
TEST_F(PgDumpFake, SlashInANameWorksInBothLayouts) {
  task.DumpFormat = "custom";
  std::string pgDump = fakePgDump("* => write-after -f x exit 0\n");
  for (const std::string layout : {"", "stack"}) {
    task.StorageLayout = layout;
    auto job = start("sales/eu", pgDump, "");
    ASSERT_TRUE(job);
    job->Done().Wait();
    auto r = item(job->Complete(ctx));
    ASSERT_EQ(r.Status, "success") << r.ErrorMessage.value_or("");
    const std::string rel = job->RemoteSubPath();
    if (layout == "stack") {
      // Here the last element becomes the file name, giving "sales/eu.backup". In the default
      // layout both elements are folders and the stamped name goes below them.
      EXPECT_EQ(rel, "days/incoming/sales/eu.backup");
    } else {
      EXPECT_EQ(rel.rfind("sales/eu/", 0), 0u) << rel;
    }
    EXPECT_EQ(*r.FilePath, job->FinalPath());
    EXPECT_EQ(test::ReadFileText(job->FinalPath()), "x");
  }
}

TEST_F(PgDumpFake, HangIsKilledAtTheLimit) {
  std::string pgDump = fakePgDump("* => sleep 60000\n");
  PgDumpOptions opts;
  opts.dumpLimit = std::chrono::milliseconds(300);
  auto job = start("sales", pgDump, "sales", opts);
  ASSERT_TRUE(job);
  job->Done().Wait();
  // No format is set, so this is a directory dump and its partial output is a folder. Creating one
  // shows that Complete removes folders as well as files.
  std::filesystem::create_directories(FsPath(job->OutputPath()));
  const std::string errLog = job->ErrLogPath();
  auto r = item(job->Complete(ctx));
  EXPECT_EQ(r.Status, "failed");
  EXPECT_EQ(*r.ErrorMessage, "pg_dump was forcibly terminated after running for " +
                                 FormatDuration(opts.dumpLimit) +
                                 " without finishing - likely stuck/hung on the source server, "
                                 "not a normal error");
  EXPECT_FALSE(PathExists(job->OutputPath()));
  EXPECT_FALSE(PathExists(errLog));
  // The test shortens the limit for its own run, so the real default is checked separately here.
  EXPECT_EQ(FormatDuration(kPgDumpLimit), "48h0m0s");
}

TEST_F(PgDumpFake, ProgressIsTheGrowingOutputAgainstTheDatabaseSize) {
  task.DumpFormat = "custom";
  PgDumpOptions opts;
  opts.progressEvery = std::chrono::milliseconds(20);
  // The fake pg_dump writes ten bytes, hence "10 B". The first psql answers 104857600, which is
  // 100 * 1024 * 1024 bytes and so reads as 100 MiB.
  struct Case {
    const char* psql;
    const char* want;  // the progress while pg_dump still runs
  } cases[] = {
      {"* => out 104857600 exit 0\n", "10 B of about 100 MiB"},
      // A server that does not answer the size query costs the estimate, never the dump.
      {"* => sleep 60000\n", "10 B"},
      {"* => err \"psql: error: refused\" exit 2\n", "10 B"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.psql);
    // A psql of its own each: the one that hangs still runs after its case.
    config.PsqlPath = test::MakeFakeTool(tools.path(), "psql" + std::to_string(++n), c.psql);
    // The sleep after writing keeps pg_dump running for 1.5 seconds, long enough for several 20 ms
    // progress samples to see the ten bytes.
    auto job = start("sales", fakePgDump("* => write-after -f 0123456789 sleep 1500 exit 0\n"),
                     "sales", opts);
    ASSERT_TRUE(job);
    ASSERT_TRUE(WaitUntil([&] { return job->JobProgress()->Text() == c.want; }))
        << job->JobProgress()->Text();
    const auto began = std::chrono::steady_clock::now();
    auto r = item(job->Complete(ctx));
    // The hanging psql sleeps for 60 seconds, so a Complete that waited for it would overrun this
    // bound.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(20));
    EXPECT_EQ(r.Status, "success") << r.ErrorMessage.value_or("");
    EXPECT_EQ(job->JobProgress()->Text(), c.want);
  }
}

TEST_F(PgDumpFake, VerificationFailureIsNotPublished) {
  task.DumpFormat = "custom";
  task.StorageLayout = "stack";
  const std::string out = paths::Join(root, tasks::StackIncomingLocal(), "sales.backup");
  std::string pgDump = fakePgDump("* => write-after -f x exit 0\n");
  // The complaint goes to standard output, so the expected message also shows that the check
  // reports what pg_restore prints there.
  config.PgRestorePath = test::MakeFakeTool(
      tools.path(), "pg_restore",
      "* => out \"pg_restore: error: input file is too short (read 0, expected 5)\\n\" exit 1\n");
  auto job = start("sales", pgDump, tasks::StackIncomingLocal());
  job->Done().Wait();
  auto r = item(job->Complete(ctx));
  EXPECT_EQ(r.Status, "failed");
  // The code is that of pg_dump, which succeeded; the status of pg_restore appears only inside the
  // message.
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(*r.ErrorMessage,
            "Dump succeeded, but integrity check failed (archive may be corrupted): pg_restore: "
            "error: input file is too short (read 0, expected 5) (exit status 1)");
  EXPECT_FALSE(PathExists(out));
}

// The retry: the first attempt meets a concurrent object change; the follow-up job waits
// five seconds on the clock without holding the queue, then dumps again.
TEST_F(PgDumpFake, TransientConflictIsRetriedOnceWithoutBlocking) {
  task.DumpFormat = "custom";
  task.StorageLayout = "stack";
  const std::string out = paths::Join(root, tasks::StackIncomingLocal(), "sales.backup");
  const std::string oid =
      "err \"pg_dump: error: query failed: ERROR:  could not open relation with OID 16390\\n\" "
      "exit 1";
  struct Case {
    std::string script;
    std::string status;
    std::string text;  // warning summary on success, error message on failure
  };
  const Case cases[] = {
      {"#1 => " + oid + "\n* => write-after -f x err \"pg_dump: warning: x\\n\" exit 0\n",
       "success",
       "First attempt failed due to a transient conflict on the source (concurrent object "
       "change - see PostgreSQL 18.2 release notes); retry succeeded. 1 non-fatal pg_dump "
       "warning(s) during an otherwise successful dump: 'could not resolve dependency loop' - "
       "happens with circular/mutual foreign keys between tables; does not affect the result."},
      {"* => " + oid + "\n", "failed",
       "First attempt failed due to a transient source-side conflict; retry also failed: "
       "pg_dump: error: query failed: ERROR:  could not open relation with OID 16390\n"
       "Full log file: " +
           paths::Join(logDir, "pg_dump-error-")},
  };
  for (const Case& c : cases) {
    (void)RemoveTree(root);  // the earlier case's copy would take the name
    std::string pgDump = fakePgDump(c.script);
    auto job = start("sales", pgDump, tasks::StackIncomingLocal());
    ASSERT_TRUE(job);
    job->Done().Wait();
    tasks::JobOutcome first = job->Complete(ctx);
    // A transient conflict on the first attempt makes Complete hand back a job instead of a report
    // item. The test then plays the queue's part and completes that job itself.
    auto* follow = std::get_if<std::unique_ptr<tasks::Job>>(&first);
    ASSERT_TRUE(follow != nullptr && *follow);
    EXPECT_TRUE(log.Contains("  [sales] transient source-side conflict (concurrent object change "
                             "on the source) - retrying once in 5s"));
    // The follow-up must already be waiting on the clock before time is advanced; otherwise the
    // five seconds could pass before its wait began, and it would not wake.
    ASSERT_TRUE(clock.AwaitWaiters(1));
    EXPECT_FALSE((*follow)->Done().Fired());
    EXPECT_EQ(test::FakeToolRuns(pgDump), 1) << "the retry must wait for the pause";
    clock.Advance(std::chrono::seconds(5));
    (*follow)->Done().Wait();
    EXPECT_EQ((*follow)->ActivityText(), "Dumping sales");
    auto r = item((*follow)->Complete(ctx));
    EXPECT_EQ(test::FakeToolRuns(pgDump), 2);
    EXPECT_EQ(r.Status, c.status);
    if (c.status == "success") {
      EXPECT_EQ(r.WarningSummary, c.text);
      // The retry publishes under the plain "sales.backup", so the failed first attempt does not
      // push it on to "sales_2.backup".
      EXPECT_EQ(r.FilePath, out);
    } else {
      EXPECT_THAT(r.ErrorMessage.value_or(""), StartsWith(c.text));  // then the copy's name
      EXPECT_EQ(r.ExitCode, 1);
    }
  }
}

TEST_F(PgDumpFake, RetryThatCannotStartReportsTheFirstExitCode) {
  std::string pgDump = fakePgDump(
      "* => err \"ERROR:  could not open relation with OID 1\\n\" exit 1\n");
  auto job = start("sales", pgDump, "sales");
  job->Done().Wait();
  tasks::JobOutcome first = job->Complete(ctx);
  auto* follow = std::get_if<std::unique_ptr<tasks::Job>>(&first);
  ASSERT_TRUE(follow != nullptr && *follow);
  // Removing the tool during the pause lets the first attempt run normally and makes only the
  // second one fail to start.
  std::filesystem::remove(FsPath(pgDump));
  ASSERT_TRUE(clock.AwaitWaiters(1));
  clock.Advance(std::chrono::seconds(5));
  auto r = item((*follow)->Complete(ctx));
  EXPECT_EQ(r.Status, "failed");
  // The second attempt never ran and has no exit code, so the 1 comes from the first.
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_THAT(*r.ErrorMessage,
              StartsWith("First attempt failed due to a transient source-side conflict; retry "
                         "also failed to start: start pg_dump: "));
}

#ifndef _WIN32
// Killed by a signal (the out-of-memory killer): the message says so, ahead of whatever
// pg_dump had written.
TEST_F(PgDumpFake, KilledDumpSaysItEndedWithoutAnExitStatus) {
  struct Case {
    std::string stderrLine;
    std::string want;  // the message up to the copy's name
  } cases[] = {
      {"echo 'pg_dump: error: out of memory' >&2; ",
       "pg_dump ended without an exit status (signal 9)\npg_dump: error: out of memory\n"
       "Full log file: " +
           paths::Join(logDir, "pg_dump-error-")},
      {"", "pg_dump ended without an exit status (signal 9)"},
  };
  for (const auto& c : cases) {
    const std::string pgDump = paths::Join(tools.path(), "pg_dump_killed");
    // In the shell $$ is the script's own process id, so the tool kills itself with signal 9 and
    // leaves no exit status. The report then carries -1.
    TempDir::WriteFileAt(pgDump, "#!/bin/sh\n" + c.stderrLine + "kill -9 $$\n");
    std::filesystem::permissions(FsPath(pgDump), std::filesystem::perms::owner_all);
    auto job = start("sales", pgDump, "sales");
    ASSERT_TRUE(job);
    job->Done().Wait();
    auto r = item(job->Complete(ctx));
    EXPECT_EQ(r.Status, "failed");
    EXPECT_EQ(r.ExitCode, -1);
    EXPECT_THAT(r.ErrorMessage.value_or("<none>"), StartsWith(c.want));
    // With nothing on stderr no log copy is named, so the whole message is known and can be
    // compared exactly; the prefix check alone would let extra text through.
    if (c.stderrLine.empty()) {
      EXPECT_EQ(r.ErrorMessage, c.want);
    }
  }
}
#endif

}  // namespace
}  // namespace cvagent::postgres
