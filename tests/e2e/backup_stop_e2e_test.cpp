// The real agent stopped (SIGTERM, SIGHUP) while a files backup runs: while 7-Zip writes into
// a folder storage, and while rclone uploads to a real WebDAV server. Nothing of the cut-short
// copy stays in the storage or the work area, and the unit is reported failed with a text
// that says the agent was stopping.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>

#include "common/fs.h"
#include "common/paths.h"
#include "common/process.h"
#include "support/agent_folder.h"
#include "support/fake_server.h"
#include "support/peers.h"
#include "support/temp_dir.h"

namespace cvagent::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using cvagent::testing::FakeAnswer;
using cvagent::testing::FakeServer;

constexpr const char* kStopText =
    "The agent was stopping (service stop, shutdown or signal), so the backup was cut short: ";

// Every name below `dir`, folders with a trailing slash.
std::vector<std::string> stopTreeOf(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string rel = fs::relative(it->path(), dir).string();
    if (it->is_directory()) rel += "/";
    out.push_back(rel);
  }
  return out;
}

bool stopAnyContains(const std::vector<std::string>& names, const std::string& part) {
  for (const std::string& n : names) {
    if (n.find(part) != std::string::npos) return true;
  }
  return false;
}

class BackupStopE2E : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(fake_.Start()) << fake_.Error(); }

  nlohmann::json filesTask(const nlohmann::json& destination) const {
    return {{"task_id", 5},
            {"task_type", "files"},
            {"run_ids", {{src_.path(), 501}}},
            {"database_names", {src_.path()}},
            {"destination", destination}};
  }
  void start(const nlohmann::json& task, const std::string& sevenZip) {
    fake_.Enqueue("/api/agent/checkin", FakeAnswer(200, nlohmann::json{{"tasks", {task}}}.dump()));
    agent_.WriteConfig("SERVER_URL=" + fake_.BaseURL() +
                       "\nAPI_KEY=k\nCHECKIN_INTERVAL_SEC=60\nSERVER_CERT_FINGERPRINT=" +
                       fake_.Fingerprint() + "\nSEVENZIP_PATH=" + sevenZip + "\n");
    run_ = agent_.Start();
  }
  // Sends `sig` and checks the agent's own clean end.
  void stopWith(int sig) {
    const int pid = agent_.Pid();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, sig), 0);
    EXPECT_TRUE(run_->WaitForExit(30s)) << agent_.LogText();
    ProcessResult r = run_->Stop();
    EXPECT_EQ(r.exitCode, 0) << agent_.LogText();
  }
  std::string temp() const { return agent_.dataDir() + "/CorvaneAgent/cvtemp"; }
  // The unit's result as the server got it (or as it waits in the queue on disk).
  nlohmann::json unitResult() const {
    for (const auto& r : fake_.BodiesTo("/api/agent/report")) {
      if (r.contains("results") && !r["results"].empty()) return r["results"][0];
    }
    std::error_code ec;
    for (const auto& e :
         fs::directory_iterator(agent_.dataDir() + "/CorvaneAgent/pending-reports", ec)) {
      auto j = nlohmann::json::parse(test::ReadFileText(e.path().string()), nullptr, false);
      if (j.is_object() && j.contains("body") && !j["body"]["results"].empty()) {
        return j["body"]["results"][0];
      }
    }
    return nlohmann::json::object();
  }
  void expectStoppedUnit() {
    const nlohmann::json unit = unitResult();
    EXPECT_EQ(unit.value("status", ""), "failed") << unit << "\n" << agent_.LogText();
    EXPECT_EQ(unit.value("error_message", "").rfind(kStopText, 0), 0u) << unit;
    // The work area holds no staging folder and no error log of the unit.
    EXPECT_EQ(stopTreeOf(temp()), std::vector<std::string>{"agent.lock"}) << agent_.LogText();
  }

  test::TempDir src_, storage_, tools_;
  FakeServer fake_;
  AgentFolder agent_;
  std::unique_ptr<AgentFolder::Running> run_;
};

TEST_F(BackupStopE2E, AStopWhile7ZipWritesIntoTheStorageLeavesNothingBehind) {
  src_.WriteFile("data.txt", "rows");
  // 7-Zip that has written part of the archive when the stop comes, and complains.
  const std::string slow =
      tools_.WriteFile("7z",
                       "#!/bin/sh\nwhile [ \"$1\" != \"--\" ]; do shift; done\nshift\n"
                       "head -c 300000 /dev/urandom > \"$1\"\necho 'partial archive' >&2\n"
                       "touch '" +
                           tools_.Sub("running") + "'\nexec sleep 300\n");
  fs::permissions(slow, fs::perms(0755));
  for (int sig : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGHUP");
    (void)RemoveFile(tools_.Sub("running"));
    fake_.ClearRequests();
    start(filesTask({{"kind", "local"}, {"unc_path", storage_.path()}}), slow);
    ASSERT_TRUE(WaitUntil([&] { return PathExists(tools_.Sub("running")); }, 60s))
        << agent_.LogText();
    // What the stop cuts short: a partial copy under a temporary name, an error log.
    ASSERT_TRUE(stopAnyContains(stopTreeOf(storage_.path()), ".7z.cvpart-")) << agent_.LogText();
    ASSERT_TRUE(stopAnyContains(stopTreeOf(temp()), "corvane_err_"));
    stopWith(sig);
    EXPECT_FALSE(stopAnyContains(stopTreeOf(storage_.path()), ".cvpart-"))
        << ::testing::PrintToString(stopTreeOf(storage_.path()));
    expectStoppedUnit();
    EXPECT_NE(agent_.LogText().find("Service stop signal received, shutting down"),
              std::string::npos);
  }
}

TEST_F(BackupStopE2E, AStopDuringAWebDAVUploadLeavesNoObjectUnderAnyName) {
  if (!test::HaveProgram("7zz") || !test::HaveProgram("rclone")) {
    GTEST_SKIP() << "7zz or rclone is not installed";
  }
  test::PeerStart peer = test::StartWebDAVPeer(false);
  if (!peer.skipReason.empty()) GTEST_SKIP() << peer.skipReason;
  ASSERT_TRUE(peer.peer) << peer.error;
  // Incompressible data, uploaded slowly through the real rclone.
  {
    std::mt19937 rng(7);
    std::ofstream out(src_.Sub("blob.bin"), std::ios::binary);
    std::string chunk(1 << 20, '\0');
    for (int i = 0; i < 6; ++i) {
      for (char& c : chunk) c = static_cast<char>(rng());
      out << chunk;
    }
  }
  ProcessSpec which;
  which.program = "sh";
  which.args = {"-c", "command -v rclone"};
  const std::string rclone = RunProcess(which).out;
  ASSERT_FALSE(rclone.empty());
  const std::string wrapper = paths::Join(agent_.dir(), "rclone");
  test::TempDir::WriteFileAt(wrapper, "#!/bin/sh\nexec " + rclone.substr(0, rclone.find('\n')) +
                                          " --bwlimit 512k \"$@\"\n");
  fs::permissions(wrapper, fs::perms(0755));

  start(filesTask({{"kind", "webdav"},
                   {"webdav_url", peer.peer->url},
                   {"webdav_username", peer.peer->user},
                   {"webdav_password", peer.peer->password},
                   {"webdav_path_prefix", "store/"}}),
        "7zz");
  const std::string served = peer.peer->dir;
  // The upload has begun once part of the copy is on the server.
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::error_code ec;
        for (fs::recursive_directory_iterator it(served, ec), end; !ec && it != end;
             it.increment(ec)) {
          if (it->is_regular_file() && it->file_size() > 100000) return true;
        }
        return false;
      },
      90s))
      << agent_.LogText() << peer.peer->Log();
  const std::vector<std::string> during = stopTreeOf(served);
  EXPECT_TRUE(stopAnyContains(during, ".7z.cvpart-")) << ::testing::PrintToString(during);
  stopWith(SIGTERM);
  // Neither the temporary name nor the final one: no half copy passes for a backup.
  std::vector<std::string> files;
  for (const std::string& n : stopTreeOf(served)) {
    if (n.back() != '/') files.push_back(n);
  }
  EXPECT_TRUE(files.empty()) << ::testing::PrintToString(files) << agent_.LogText();
  expectStoppedUnit();
}

}  // namespace
}  // namespace cvagent::e2e
