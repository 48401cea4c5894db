// Publishing to storages, per-storage reports and the heartbeat runner for external tools.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/bwlimit.h"
#include "common/fs.h"
#include "common/paths.h"
#include "support/fake_transport.h"
#include "support/recording_log.h"
#include "support/temp_dir.h"
#include "support/test_env.h"
#include "support/test_paths.h"
#include "support/wait.h"
#include "tasks/extcmd.h"
#include "tasks/multidest.h"
#include "tasks/reports.h"

namespace cvagent::tasks {
namespace {

using protocol::AgentReportItem;
using protocol::Target;
using protocol::Task;
using test::FakeTransport;
using test::RecordingLog;
using test::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace fs = std::filesystem;

using test::WaitUntil;

// Sets the folder as both UNCPath and ResolvedPath, because these tests call the publishing code
// directly with no connect step before it to fill in the resolved path. The kind is "local"; a
// test that needs a share changes Kind on the returned target.
Target FolderTarget(const std::string& root) {
  Target t;
  t.Destination.Kind = "local";
  t.Destination.UNCPath = root;
  t.ResolvedPath = root;
  return t;
}

TEST(PublishTest, FolderStoragesGetFilesAndWholeTreesAtTheirRelativePath) {
  TempDir src, storeA, storeB;
  const std::string file = src.WriteFile("x.dump", "dump-bytes");
  const std::string tree = src.Sub("dir");
  TempDir::WriteFileAt(paths::Join(tree, "toc.dat"), "toc");
  // A folder with no files in it, so a tree copy that only followed files would lose it; its copy
  // is checked at the end of this test.
  fs::create_directories(FsPath(paths::Join(tree, "empty")));
  TempDir::WriteFileAt(paths::Join(paths::Join(tree, "sub"), "1.dat"), "one");

  Task task;
  task.Targets = {FolderTarget(storeA.path()), FolderTarget(storeB.path())};
  RecordingLog log;
  // The flag after the relative path is true for a single file and false for a folder tree; the
  // second call below passes false.
  auto results = PublishToTargets(test::QuietEnv(RealProcessRunner(), SystemClock(), log), file,
                                  "db1/2024-01-31/db1.dump", true, "db1", task);
  ASSERT_EQ(results.size(), 2u);
  // The relative path is handed over with forward slashes, but the reported one is the full path
  // in the storage, so the expected value is built with Join to get the same separators.
  const std::string want = paths::Join(storeA.path(), paths::Join("db1", "2024-01-31", "db1.dump"));
  EXPECT_EQ(results[0].Status, "success");
  EXPECT_EQ(*results[0].FilePath, want);
  EXPECT_EQ(test::ReadFileText(want), "dump-bytes");
  // Log lines count storages from 1, so "2/2" is the one whose outcome stands in results[1].
  EXPECT_TRUE(log.Contains("  [db1] publishing to storage 2/2 (local)..."));
  EXPECT_TRUE(log.Contains("  [db1] storage 2/2 published"));

  results = PublishToTargets(test::QuietEnv(RealProcessRunner(), SystemClock(), log), tree,
                             "db2/dump", false, "db2", task);
  ASSERT_EQ(results[1].Status, "success");
  const std::string copied = paths::Join(storeB.path(), paths::Join("db2", "dump"));
  EXPECT_EQ(test::ReadFileText(paths::Join(copied, paths::Join("sub", "1.dat"))), "one");
  EXPECT_TRUE(fs::is_directory(FsPath(paths::Join(copied, "empty"))));
}

TEST(PublishTest, FailedStorageCostsOnlyItsOwnCopyAndLeavesNothingBehind) {
  TempDir src, good, bad;
  const std::string file = src.WriteFile("x.dump", "abc");
  // A file where the storage's folder should be makes every copy there fail.
  const std::string blocked = bad.WriteFile("blocked", "not a folder");
  Task task;
  // The failing storage comes first, so the success of the second one shows that publishing goes
  // on after a failure.
  task.Targets = {FolderTarget(blocked), FolderTarget(good.path())};
  RecordingLog log;
  auto results = PublishToTargets(test::QuietEnv(RealProcessRunner(), SystemClock(), log), file,
                                  "db/x.dump", true, "db", task);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].Status, "failed");
  // Only the fixed opening is compared, since the reason after it comes from the failed copy
  // itself. The wording tells the operator that the dump exists and only this copy is lacking.
  EXPECT_THAT(*results[0].ErrorMessage,
              ::testing::StartsWith("Dump succeeded locally, but publishing to this storage failed: "));
  EXPECT_FALSE(results[0].FilePath.has_value());
  EXPECT_EQ(results[1].Status, "success");
  EXPECT_TRUE(log.Contains("  [db] storage 1/2 failed: "));
  // The file in the way must survive: a failed copy may not replace or remove what it found there.
  EXPECT_EQ(test::ReadFileText(blocked), "not a folder");
}

TEST(PublishTest, RelativePathThatLeavesTheStorageIsRefusedBeforeAnythingIsWritten) {
  TempDir src, store, outside;
  const std::string file = src.WriteFile("x.dump", "abc");
  // The escaping path aims at an existing file, so a copy that got through would show as "abc" in
  // place of "precious".
  const std::string victim = outside.WriteFile("keep.txt", "precious");
  // Relies on both temporary folders having the same parent: with a store at /tmp/s and the other
  // folder at /tmp/o, "../o/keep.txt" taken from the store names /tmp/o/keep.txt.
  const std::string escape =
      "../" + paths::Base(outside.path()) + "/keep.txt";  // a database name with ".."
  Target t = FolderTarget(store.path());
  auto stored = publishToTarget(test::QuietEnv(), file, escape, true, t);
  ASSERT_FALSE(stored.ok());
  // The text is checked too, because a copy that merely failed on the way would also give an
  // error.
  EXPECT_THAT(stored.error().Message(), HasSubstr("is not a path inside the storage"));
  EXPECT_EQ(test::ReadFileText(victim), "precious");
}

TEST(PublishTest, SlowFolderCopyPostsHeartbeatsEveryTwentySeconds) {
  auto transport = std::make_shared<FakeTransport>();
  APIClient client("https://srv", "key", transport);
  FakeClock clock;
  Event release;
  // runWithHeartbeat returns only when its work does, so it gets its own thread while the test
  // moves the clock.
  std::thread waiter([&] {
    Status st = runWithHeartbeat(test::ClientEnv(client, NullLog(), clock), "publishing to storage",
                                 [&]() -> Status {
                                   release.Wait();
                                   return OkStatus();
                                 });
    EXPECT_TRUE(st.ok());
  });
  for (int i = 0; i < 2; ++i) {
    // The clock moves only once the runner waits on it, so the full 20 s fall inside that wait.
    // Waiting for the post afterwards keeps one round from running into the next.
    ASSERT_TRUE(clock.AwaitWaiters(1));
    clock.Advance(std::chrono::seconds(20));
    ASSERT_TRUE(WaitUntil([&] { return transport->SentTo("/api/agent/heartbeat").size() == size_t(i + 1); }));
  }
  ASSERT_TRUE(clock.AwaitWaiters(1));
  clock.Advance(std::chrono::seconds(10));  // 50 s in all: still two heartbeats
  // The work must be released before the join, which would otherwise never return.
  release.Raise();
  waiter.join();
  auto sent = transport->SentTo("/api/agent/heartbeat");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(*sent[0].body)["current_activity"], "publishing to storage");
}

// Copies to a share pass the agent's upload limit, one bucket for all of them; a local disk
// is not limited. The bucket runs on a fake clock: a limited copy waits on it, piece by piece.
TEST(PublishTest, CopiesToSharesPassTheUploadLimit) {
  FakeClock clock;
  // The limit is a process-wide setting that the bucket reads through its lambda, so it is set
  // before any copy starts and cleared at the end of the test.
  uploadLimitSetting = *ParseBwTimetable("1M");
  TokenBucket bucket(clock, [] { return uploadLimitSetting.RateAt(0); });
  // Share copies now draw on this local bucket. The pointer has to be cleared before the bucket
  // goes out of scope, or later copies would use a dead object.
  bwlimit_detail::gShareBucketForTest = &bucket;
  struct Case {
    const char* kind;
    bool tree;
    int minSeconds;  // of the fake clock the copy must wait at 1 MiB/s
  };
  // At 1 MiB/s the single file of 3 MiB and one byte must wait at least 3 s, and the folder with
  // two files of 1 MiB at least 2 s. The local copy must not wait at all.
  const Case cases[] = {{"local", false, 0}, {"smb", false, 3}, {"smb", true, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + (c.tree ? " folder" : " file"));
    TempDir src, store;
    const std::string big(3 << 20, 'x');
    const std::string file = src.WriteFile("x.dump", big + "!");
    const std::string tree = src.Sub("dir");
    TempDir::WriteFileAt(paths::Join(tree, "a.dat"), big.substr(0, 1 << 20));
    TempDir::WriteFileAt(paths::Join(tree, "b.dat"), big.substr(0, 1 << 20));
    Target t = FolderTarget(store.path());
    t.Destination.Kind = c.kind;
    auto copied = std::async(std::launch::async, [&] {
      return publishToTarget(test::QuietEnv(), c.tree ? tree : file, "db/x", !c.tree, t);
    });
    int seconds = 0;
    while (copied.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
      // With nobody waiting on the clock the copy is busy with real work or not limited, so no
      // fake time passes. That way the count holds only seconds spent while a copy was held back.
      if (clock.Waiters() == 0) continue;
      clock.Advance(std::chrono::seconds(1));
      ++seconds;
    }
    auto stored = copied.get();
    ASSERT_TRUE(stored) << stored.error().Message();
    EXPECT_GE(seconds, c.minSeconds);
    // The lower bound above says nothing when it is 0, so an unlimited copy is checked for exactly
    // 0.
    if (c.minSeconds == 0) {
      EXPECT_EQ(seconds, 0);
    }
    // For a folder the stored path names a directory, which has no file text to measure.
    if (!c.tree) {
      EXPECT_EQ(test::ReadFileText(*stored).size(), big.size() + 1);
    }
  }
  bwlimit_detail::gShareBucketForTest = nullptr;
  uploadLimitSetting = {};
}

TEST(PublishTest, WhichFolderStoragesAreLimited) {
  struct Case {
    const char* kind;
    const char* path;
    paths::Flavor flavor;
    bool limited;
  };
  const Case cases[] = {
      {"smb", R"(\\srv\backup)", paths::Flavor::kWindows, true},
      {"smb", "/mnt/backup", paths::Flavor::kPosix, true},
      {"local", R"(\\srv\backup\db)", paths::Flavor::kWindows, true},
      {"local", "//srv/backup", paths::Flavor::kWindows, true},
      {"local", R"(D:\Backup)", paths::Flavor::kWindows, false},
      {"local", R"(\Backup)", paths::Flavor::kWindows, false},
      {"local", R"(\\?\UNC\srv\backup)", paths::Flavor::kWindows, true},
      {"local", R"(\\?\D:\Backup)", paths::Flavor::kWindows, false},
      {"local", R"(\\.\D:\Backup)", paths::Flavor::kWindows, false},
      {"local", R"(\\?)", paths::Flavor::kWindows, false},
      {"local", R"(\\?\UNC)", paths::Flavor::kWindows, false},
      {"local", "//srv/backup", paths::Flavor::kPosix, false},
      {"local", "/var/backup", paths::Flavor::kPosix, false},
  };
  for (const Case& c : cases) {
    protocol::Destination d;
    d.Kind = c.kind;
    d.UNCPath = c.path;
    EXPECT_EQ(CopiesCrossTheNetwork(d, c.flavor), c.limited) << c.kind << " " << c.path;
  }
}

TEST(ReportTest, PerStorageViewTakesEachStoragesOwnOutcome) {
  AgentReportItem item;
  item.Status = "success";
  item.FilePath = "staging/x";
  item.FileSizeBytes = 42;
  item.WarningSummary = "warn";
  item.ExitCode = 0;
  // Each entry starts with the storage's index in the task, counted from 0, which is what
  // perTargetView is asked for below; then come status, path and error.
  item.TargetResults = {{0, "success", std::string("/a/x"), std::nullopt},
                        {1, "failed", std::nullopt, std::string("upload broke")}};
  AgentReportItem v0 = perTargetView(item, 0);
  EXPECT_EQ(v0.Status, "success");
  EXPECT_EQ(*v0.FilePath, "/a/x");
  EXPECT_EQ(*v0.FileSizeBytes, 42);
  EXPECT_TRUE(v0.TargetResults.empty());
  AgentReportItem v1 = perTargetView(item, 1);
  EXPECT_EQ(v1.Status, "failed");
  EXPECT_FALSE(v1.FilePath.has_value());
  // A failed storage holds no copy, so the size and the staging path of the whole job must not
  // show up in its view.
  EXPECT_FALSE(v1.FileSizeBytes.has_value());
  EXPECT_EQ(*v1.ErrorMessage, "upload broke");
  // The warning and the exit code describe the dump itself, so the view of the failed storage
  // keeps them.
  EXPECT_EQ(*v1.WarningSummary, "warn");
  EXPECT_EQ(*v1.ExitCode, 0);
  // No outcome for a storage (the job failed before publishing): the result unchanged.
  AgentReportItem v2 = perTargetView(item, 2);
  EXPECT_EQ(*v2.FilePath, "staging/x");
}

TEST(ReportTest, DatabaseReportLogsTheExitCodeAndSplitsPerStorage) {
  // Reports go straight to the server only while no queued report waits.
  TempDir data;
  test::ScopedEnv programData("ProgramData", data.path());
  auto transport = std::make_shared<FakeTransport>();
  APIClient client("https://srv", "key", transport);
  RecordingLog log;
  Task task;
  task.TaskID = 5;
  task.RunIDs = {{"t", 50}};
  AgentReportItem failed;
  failed.Status = "failed";
  failed.ExitCode = 1;
  failed.ErrorMessage = "bad";
  sendDatabaseReport(test::ClientEnv(client, log), "sales", task, failed);
  AgentReportItem ok;
  ok.Status = "success";
  sendDatabaseReport(test::ClientEnv(client, log), "hr", task, ok);
  // The exit code is named only when the result carries one: the second result has none and its
  // line ends after the status.
  EXPECT_THAT(log.Lines(), ElementsAre("  [sales] -> failed (exit code: 1)", "  [hr] -> success"));
  auto sent = transport->SentTo("/api/agent/report");
  // A task without targets gives one report per call, under the task's own run IDs.
  ASSERT_EQ(sent.size(), 2u);
  auto j = nlohmann::json::parse(*sent[0].body);
  EXPECT_EQ(j["run_ids"]["t"], 50);
  EXPECT_EQ(j["results"][0]["database_name"], "sales");
  // The list is sent as an array even with nothing deleted, while the stack flag is left out when
  // it does not apply.
  EXPECT_TRUE(j["deleted_run_ids"].is_array());
  EXPECT_FALSE(j.contains("stack_shifted"));

  Target a, b;
  a.RunIDs = {{"a", 1}};
  b.RunIDs = {{"b", 2}};
  task.Targets = {a, b};
  transport = std::make_shared<FakeTransport>();
  // The client holds the old transport, so it is rebuilt to post to the new one, where counting
  // starts from zero.
  client = APIClient("https://srv", "key", transport);
  sendDatabaseReport(test::ClientEnv(client, log), "sales", task, failed);
  sent = transport->SentTo("/api/agent/report");
  // One call, two targets: a report for each, in target order and under that target's run IDs. The
  // result has no per-storage outcomes, so both carry it unchanged, with the error "bad".
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(*sent[0].body)["run_ids"]["a"], 1);
  EXPECT_EQ(nlohmann::json::parse(*sent[1].body)["run_ids"]["b"], 2);
  EXPECT_EQ(nlohmann::json::parse(*sent[1].body)["results"][0]["error_message"], "bad");
}

class ExtCmdTest : public ::testing::Test {
 protected:
  // Declared before client_, whose initializer uses it; members are initialized in the order of
  // declaration.
  std::shared_ptr<FakeTransport> transport_ = std::make_shared<FakeTransport>();
  APIClient client_{"https://srv", "key", transport_};
  FakeClock clock_;
  Env env() { return test::ClientEnv(client_, NullLog(), clock_); }
  ExtCmdOptions Opts() { return ExtCmdOptions{}; }
};

TEST_F(ExtCmdTest, QuickToolGivesCombinedOutputAndExitStatusWithoutHeartbeat) {
  // The arguments are a small script for the helper: print "one" to stdout and "two" to stderr,
  // echo its input, then exit with 2. All three texts must arrive in the one output.
  auto r = runExternalCommandWithHeartbeatInput(env(), testing::ChildHelperPath(),
                                                {"out", "one", "err", "two", "stdin", "exit", "2"},
                                                std::string("fed\n"), "encrypting db", Opts());
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(r.error->Message(), "exit status 2");
  EXPECT_THAT(r.output, HasSubstr("one"));
  EXPECT_THAT(r.output, HasSubstr("two"));
  EXPECT_THAT(r.output, HasSubstr("fed"));
  // The fake clock never moves here, so no heartbeat can fall due.
  EXPECT_TRUE(transport_->Sent().empty());
}

TEST_F(ExtCmdTest, MissingProgramReturnsTheStartErrorAtOnce) {
  auto r = runExternalCommandWithHeartbeatInput(
      env(), paths::Join(TempDir().path(), "no-such-tool"), {}, std::nullopt, "x", Opts());
  ASSERT_TRUE(r.error.has_value());
  EXPECT_TRUE(r.output.empty());
  EXPECT_TRUE(transport_->Sent().empty());
}

TEST_F(ExtCmdTest, LongToolPostsAHeartbeatPerTwentySecondsAndAKillReadsExitStatusOne) {
  Event cancel;
  std::optional<ExtCmdResult> result;
  TempDir dir;
  const std::string mark = dir.Sub("running");
  std::thread t([&] {
    ExtCmdOptions o = Opts();
    o.cancel = &cancel;
    result = runExternalCommandWithHeartbeatInput(
        env(), testing::ChildHelperPath(), {"out", "started", "touch", mark, "sleep", "60000"},
        std::nullopt, "compressing db", o);
  });
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(clock_.AwaitWaiters(1));
    clock_.Advance(std::chrono::seconds(20));
    ASSERT_TRUE(WaitUntil([&] { return transport_->SentTo("/api/agent/heartbeat").size() == size_t(i); }));
  }
  // The helper prints "started" before it creates this file, so once the file exists the output
  // checked below was written before the kill.
  ASSERT_TRUE(WaitUntil([&] { return PathExists(mark); }));
  cancel.Raise();
  // The thread sets result, so it may be read only after the join.
  t.join();
  ASSERT_TRUE(result && result->error);
  EXPECT_EQ(result->error->Message(), "exit status 1");
  EXPECT_THAT(result->output, HasSubstr("started"));
  for (const auto& hb : transport_->SentTo("/api/agent/heartbeat")) {
    EXPECT_EQ(nlohmann::json::parse(*hb.body)["current_activity"], "compressing db");
  }
}

TEST_F(ExtCmdTest, NoClientMeansNoHeartbeatButTheSameResult) {
  // Only this copy of the environment loses its client; the tool still runs, and its exit with 0
  // leaves the error empty.
  auto r =
      runExternalCommandWithHeartbeatInput(env().WithClient(nullptr), testing::ChildHelperPath(),
                                           {"out", "fine"}, std::nullopt, "x", Opts());
  EXPECT_FALSE(r.error.has_value());
  EXPECT_THAT(r.output, HasSubstr("fine"));
}

}  // namespace
}  // namespace cvagent::tasks
