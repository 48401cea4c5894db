// The remote stack and remote rotation against real storage servers on 127.0.0.1 (rclone's
// WebDAV and SFTP servers, moto for S3, pyftpdlib for FTP), each started once for the suite.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>

#include "common/fs.h"
#include "common/paths.h"
#include "destinations/rclone_common.h"
#include "support/fake_transport.h"
#include "support/peer_destination.h"
#include "support/peers.h"
#include "support/recording_log.h"
#include "support/temp_dir.h"
#include "support/test_env.h"
#include "tasks/multidest.h"
#include "tasks/publish.h"
#include "tasks/rotation.h"
#include "tasks/storage.h"

namespace cvagent::tasks {
namespace {

using protocol::AgentReportItem;
using protocol::Destination;
using protocol::Task;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The real clock and rclone.
const Env kEnv = test::QuietEnv();

// Holds a way to start a server, not a running one, so listing a kind costs nothing until a test
// asks for it.
struct Kind {
  std::function<test::PeerStart()> start;
};

// The keys are the same strings the suite is instantiated with. SetUp looks them up with at(), so
// a parameter without an entry here throws.
const std::map<std::string, Kind>& kinds() {
  static const std::map<std::string, Kind> k = {
      {"webdav", {[] { return test::StartWebDAVPeer(false); }}},
      {"sftp", {[] { return test::StartSFTPPeer(); }}},
      {"s3", {[] { return test::StartS3Peer(); }}},
      {"ftp", {[] { return test::StartFTPPeer(false); }}},
  };
  return k;
}

class RemoteStorageTest : public ::testing::TestWithParam<std::string> {
 protected:
  // Runs once after the last test of the suite, so a server started for one parameter stays up
  // while the others are tested. Clearing the map drops the suite's hold on the servers before
  // static destruction.
  static void TearDownTestSuite() { peers().clear(); }
  static std::map<std::string, test::PeerStart>& peers() {
    static std::map<std::string, test::PeerStart> p;
    return p;
  }

  // GTEST_SKIP and a failed ASSERT both return from SetUp, and the test body then does not run, so
  // a test may rely on dest_ being filled in.
  void SetUp() override {
    if (!test::HaveProgram("rclone")) GTEST_SKIP() << "rclone is not installed";
    auto& started = peers()[GetParam()];
    // The stored result also remembers a failed or skipped start. With a peer, a skip reason or an
    // error present, the start is not tried again, so a broken server costs one attempt and not
    // one per test.
    if (!started.peer && started.skipReason.empty() && started.error.empty()) {
      started = kinds().at(GetParam()).start();
    }
    if (!started.skipReason.empty()) GTEST_SKIP() << started.skipReason;
    ASSERT_TRUE(started.error.empty()) << started.error;
    // Each test has its own storage folder on the shared server.
    const std::string prefix = "t" + std::to_string(++counter_) + "/";
    // Some peers give a local folder that they serve. The test's folder has to be there before the
    // first remote call; a peer with an empty dir gets no such step.
    if (!started.peer->dir.empty()) {
      std::filesystem::create_directories(started.peer->dir + "/" + prefix);
    }
    dest_ = test::PeerDestination(GetParam(), *started.peer, prefix);
  }

  void put(const std::string& remotePath, const std::string& content) {
    const std::string file = local_.WriteFile("up-" + std::to_string(++files_), content);
    if (GetParam() == "ftp") {
      // pyftpdlib's answer for a missing folder does not let rclone make it on its own.
      ASSERT_TRUE(
          destinations::RcloneMkdir(paths::Dir(remotePath, paths::Flavor::kPosix), kEnv, dest_)
              .ok());
    }
    Status st = destinations::RcloneCopyTo(file, remotePath, kEnv, dest_);
    ASSERT_TRUE(st.ok()) << st.error().Message();
  }
  // The bytes below a remote folder; -1 when rclone says it is not there.
  int64_t size(const std::string& remotePath) {
    auto s = destinations::RcloneSize(remotePath, kEnv, dest_);
    if (!s.ok()) {
      EXPECT_TRUE(s.error().Is(ErrorKind::kNotFound)) << s.error().Message();
      return -1;
    }
    return *s;
  }
  bool gone(const std::string& remotePath) {
    const int64_t s = size(remotePath);
    return s <= 0;
  }
  // Generation sizes: "1:5 2:1 3:2", "incoming" first when present.
  std::string layout(int upTo) {
    std::string out;
    auto add = [&](const std::string& name) {
      const int64_t s = size("days/" + name);
      if (s <= 0) return;
      if (!out.empty()) out += ' ';
      out += name + ":" + std::to_string(s);
    };
    add("incoming");
    for (int g = 1; g <= upTo; ++g) add(std::to_string(g));
    return out;
  }

  // Static because gtest builds a new fixture object for each test, and the number must go on
  // rising to keep the folders on a shared server apart. files_ can start over, since local_ is
  // new for each test as well.
  static inline int counter_ = 0;
  int files_ = 0;
  Destination dest_;
  test::TempDir local_;
};

// One storage goes through the whole sequence, so each step starts from the layout the one before
// left. The files have different lengths, which lets the byte counts in layout() show which
// generation ended up where.
TEST_P(RemoteStorageTest, StackPrepareShiftDiscard) {
  // A first preparation on an empty storage finds nothing to clean.
  Status st = RemoteStackPrepare(kEnv, dest_);
  ASSERT_TRUE(st.ok()) << st.error().Message();
  put("days/incoming/leftover.dump", "left over from a crash");
  put("days/1/db1.dump", "1");
  put("days/2/db1.dump", "22");
  st = RemoteStackPrepare(kEnv, dest_);
  ASSERT_TRUE(st.ok()) << st.error().Message();
  // The leftover in incoming is gone and the finished generations are untouched. Asking for 4
  // while the stack keeps 3 would also reveal a generation moved too far.
  EXPECT_EQ(layout(4), "1:1 2:2");

  // days/3 is missing: its purge and the move into it carry on.
  put("days/incoming/db1.dump", "55555");
  // Incoming now holds 5 + 4 = 9 bytes, one plain file and one folder dump. After the shift those
  // 9 bytes are generation 1, the old 1 is 2 and the old 2 is 3.
  put("days/incoming/db2/toc.dat", "4444");
  st = RemoteStackShift(kEnv, 3, dest_);
  ASSERT_TRUE(st.ok()) << st.error().Message();
  EXPECT_EQ(layout(4), "1:9 2:1 3:2");

  // No incoming generation: nothing moves and nothing is lost.
  st = RemoteStackShift(kEnv, 3, dest_);
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().Message(), ::testing::StartsWith("move the new copies to generation 1: "));
  EXPECT_EQ(layout(4), "1:9 2:1 3:2");

  // A gap below the oldest: days/2 is missing, days/1 moves up, the oldest goes.
  ASSERT_TRUE(destinations::RclonePurge("days/2", kEnv, dest_).ok());
  // The storage now has 1:9 and 3:2. The shift drops the 2 bytes of days/3, moves the 9 bytes to
  // days/2 and puts the 7 new ones in days/1, leaving no third generation.
  put("days/incoming/db1.dump", "7777777");
  st = RemoteStackShift(kEnv, 3, dest_);
  ASSERT_TRUE(st.ok()) << st.error().Message();
  EXPECT_EQ(layout(4), "1:7 2:9");

  // RemoteStackDiscard hands back no status, so its effect is checked through the layout: incoming
  // disappears and the generations keep their sizes.
  put("days/incoming/db1.dump", "x");
  RemoteStackDiscard(kEnv, dest_);
  EXPECT_EQ(layout(4), "1:7 2:9");
  RemoteStackDiscard(kEnv, dest_);  // nothing left: still quiet
}

// The storage goes away after the first move of a shift, so even the undo fails: the next
// preparation, with the storage back, puts the generations back as the last reports
// described them, and nothing set aside stays.
TEST_P(RemoteStorageTest, InterruptedShiftIsRolledBackByTheNextPreparation) {
  test::TempDir data;
  test::ScopedEnv pd("ProgramData", data.path());
  put("days/incoming/db1.dump", "55555");
  put("days/1/db1.dump", "1");
  put("days/2/db1.dump", "22");
  static int moves;
  moves = 0;
  remoteStackMoveForTest = [](const Env& env, const std::string& from, const std::string& to,
                              const Destination& d) -> Status {
    if (++moves > 2) return Error("storage unreachable (test)");
    return destinations::RcloneMoveToLong(from, to, env, "", d);
  };
  Status st = RemoteStackShift(kEnv, 2, dest_);
  remoteStackMoveForTest = nullptr;
  ASSERT_FALSE(st.ok());
  EXPECT_NE(layout(2), "incoming:5 1:1 2:2");  // half-way
  st = RemoteStackPrepare(kEnv, dest_);
  ASSERT_TRUE(st.ok()) << st.error().Message();
  EXPECT_EQ(layout(2), "1:1 2:2");
  auto names = destinations::RcloneListNames("days", kEnv, dest_);
  ASSERT_TRUE(names.ok());
  for (const std::string& n : *names) EXPECT_EQ(n.find(".retired-"), std::string::npos) << n;
  // And the next shift works as usual.
  put("days/incoming/db1.dump", "333");
  ASSERT_TRUE(RemoteStackShift(kEnv, 2, dest_).ok());
  EXPECT_EQ(layout(2), "1:3 2:1");
}

// A copy published to a remote storage, alone or as one of several, never replaces an
// object already there under its name.
TEST_P(RemoteStorageTest, PublishingNeverReplacesARemoteCopy) {
  put("app/20261218_101500.7z", "first");
  put("app/20261218_101501.7z", "first");
  const std::string file = local_.WriteFile("copy.7z", "second!");
  PublishRequest req;
  req.label = "app";
  req.localPath = file;
  req.relPath = "app/20261218_101500.7z";
  req.needsPush = true;
  req.task.Destination = dest_;
  EXPECT_EQ(PublishOutput(kEnv, req).Status, "failed");
  protocol::Target t;
  t.Destination = dest_;
  // The local copy went with the first attempt.
  const std::string again = local_.WriteFile("again.7z", "second!");
  EXPECT_FALSE(publishToTarget(kEnv, again, "app/20261218_101501.7z", true, t).ok());
  EXPECT_EQ(size("app/20261218_101500.7z"), 5);
  EXPECT_EQ(size("app/20261218_101501.7z"), 5);
}

// The agent's result still names the file under days/incoming. The completion step has to move the
// copies and rewrite that path, or the server would record a place that no longer exists.
TEST_P(RemoteStorageTest, FinishStackTaskReportsGenerationOnePaths) {
  auto transport = std::make_shared<test::FakeTransport>();
  APIClient client("https://srv", "key", transport);
  test::RecordingLog log;
  Task task;
  task.TaskID = 3;
  task.StorageLayout = "stack";
  task.RunIDs = {{"db1", 31}};
  task.Destination = dest_;
  put("days/incoming/db1.dump", "fresh");
  AgentReportItem r;
  r.DatabaseName = "db1";
  r.Status = "success";
  r.FilePath = "days/incoming/db1.dump";
  FakeClock clock;
  completeTaskRotation(test::ClientEnv(client, log, clock), "", {r}, task);
  auto reports = transport->SentTo("/api/agent/report");
  // An ASSERT, because the next line indexes into the list.
  ASSERT_EQ(reports.size(), 2u);
  auto j = nlohmann::json::parse(*reports[0].body);
  EXPECT_EQ(j["results"][0]["file_path"], "days/1/db1.dump");
  EXPECT_EQ(j["stack_shifted"], true);
  // The 5 bytes of "fresh" are now in generation 1, so the path in the report matches what the
  // storage holds.
  EXPECT_EQ(layout(2), "1:5");
}

// Candidates 1 and 2 are a file and a folder dump that exist, 3 does not exist, and 4 to 6 are
// paths that must not be deleted. One bad entry must not stop the others.
TEST_P(RemoteStorageTest, RotationDeletesFilesAndFolderDumps) {
  auto transport = std::make_shared<test::FakeTransport>();
  APIClient client("https://srv", "key", transport);
  test::RecordingLog log;
  put("db1/2024/a.dump", "a");
  put("db1/2024/dir-dump/toc.dat", "toc");
  put("db1/2024/dir-dump/3001.dat.gz", "data");
  put("db1/2024/keep.dump", "k");
  FakeClock clock;
  auto deleted = deleteRotationCandidates(test::ClientEnv(client, log, clock), 9, true, "",
                                          {{1, "db1/2024/a.dump"},
                                           {2, "db1/2024/dir-dump"},
                                           {3, "db1/2024/missing.dump"},
                                           {4, "../db1/2024/keep.dump"},
                                           {5, "/etc/x"},
                                           {6, "s3:bucket/x"}},
                                          dest_);
  // Just the ids really deleted come back. The missing file counts as a failure, not as already
  // done, so 3 is absent.
  EXPECT_THAT(deleted, ElementsAre(1, 2));
  EXPECT_TRUE(gone("db1/2024/dir-dump"));
  // The folder held 1 + 3 + 4 + 1 = 9 bytes. The remaining byte is the "k" of keep.dump, which
  // shows that the "../" entry did not reach it.
  EXPECT_EQ(size("db1/2024"), 1);  // only keep.dump is left
  EXPECT_TRUE(log.Contains("Refusing to delete \"../db1/2024/keep.dump\": not a path inside the storage"));
  EXPECT_TRUE(log.Contains("Refusing to delete \"/etc/x\": not a path inside the storage"));
  EXPECT_TRUE(log.Contains("Failed to delete old backup db1/2024/missing.dump: "));
}

// The parameter doubles as the test name suffix, so a new kind needs a name of letters and digits
// as well as an entry in kinds().
INSTANTIATE_TEST_SUITE_P(Kinds, RemoteStorageTest,
                         ::testing::Values("webdav", "sftp", "s3", "ftp"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace cvagent::tasks
