// On demand (bench/landing_check.sh): publishing with the landing check against the same
// publishing without it, side by side in one run: a large copy to a local folder (written
// straight into it, and copied from staging), to SFTP and S3 (the remote's own hash) and to
// WebDAV (downloaded and hashed), and 40 small copies four at a time. Prints the times and
// their ratios. Disabled in the normal test run.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/digest.h"
#include "common/fs.h"
#include "common/paths.h"
#include "common/settings.h"
#include "destinations/rclone_common.h"
#include "support/peer_destination.h"
#include "support/peers.h"
#include "support/recording_log.h"
#include "support/temp_dir.h"
#include "support/test_env.h"
#include "tasks/engine.h"
#include "tasks/multidest.h"
#include "tasks/output.h"
#include "tasks/publish.h"

namespace cvagent::tasks {
namespace {

using Seconds = std::chrono::duration<double>;
using test::TempDir;

std::string benchFile(TempDir& dir, const std::string& name, size_t bytes) {
  const std::string path = dir.Sub(name);
  std::ofstream out(path, std::ios::binary);
  std::string block(1 << 20, '\0');
  uint32_t x = 12345;
  for (size_t done = 0; done < bytes; done += block.size()) {
    for (auto& c : block) {
      x = x * 1664525u + 1013904223u;
      c = static_cast<char>(x >> 24);
    }
    out.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), bytes - done)));
  }
  return path;
}

// Runs `work` with and without the check, alternating, and prints the better of each;
// `prepare` runs untimed before each.
void compare(const char* what, int rounds, const std::function<void(bool checked, int round)>& work,
             const std::function<void(bool checked, int round)>& prepare = {}) {
  double with = 1e9, without = 1e9;
  for (int r = 0; r < rounds; ++r) {
    for (const bool checked : {false, true}) {
      if (prepare) prepare(checked, r);
      landing_detail::gSkipForBench = !checked;
      const auto t0 = std::chrono::steady_clock::now();
      work(checked, r);
      const double s = Seconds(std::chrono::steady_clock::now() - t0).count();
      (checked ? with : without) = std::min(checked ? with : without, s);
    }
  }
  landing_detail::gSkipForBench = false;
  std::printf("%-46s without %6.2f s  with %6.2f s  added %5.2f s  ratio %.3f\n", what, without,
              with, with - without, with / without);
  std::fflush(stdout);
}

size_t benchBytes() {
  const char* mb = std::getenv("BENCH_MB");
  return static_cast<size_t>(mb != nullptr ? std::atoi(mb) : 300) << 20;
}

TEST(LandingBench, DISABLED_WithAndWithoutTheLandingCheck) {
  const Env env = test::QuietEnv();
  TempDir src, store;
  const size_t bytes = benchBytes();
  const std::string big = benchFile(src, "big.backup", bytes);
  std::printf("copy of %zu MiB; best of 3 runs each\n", bytes >> 20);

  // Written straight into the folder by the tool: the agent only names it (and checks it).
  protocol::Task single;
  single.TaskType = "files";
  single.Destination.Kind = "local";
  single.Destination.UNCPath = store.path();
  OutputPlanner planner;
  PublishRequest p;
  compare(
      "local folder, copy written straight into it", 3,
      [&](bool, int) { ASSERT_EQ(PublishOutput(env, p).Status, "success"); },
      [&](bool checked, int r) {
        OutputRequest req;
        req.nameOf = [](const std::string& s) -> Result<std::string> { return s; };
        req.fileName = std::string(checked ? "w" : "o") + std::to_string(r);
        req.ext = ".backup";
        auto plan = planner.Plan(taskQueueItem{0, single, "db", store.path(), false, -1}, req);
        ASSERT_TRUE(plan.ok());
        // The tool's output, written before the timing starts.
        std::filesystem::copy_file(big, plan->writePath);
        ::sync();
        p = PublishRequest();
        p.label = "db";
        p.plan = *plan;
        p.localPath = plan->writePath;
        p.relPath = plan->relPath;
        p.task = single;
      });

  protocol::Task multi;
  protocol::Target t;
  t.Destination.Kind = "local";
  t.Destination.UNCPath = store.path();
  t.ResolvedPath = store.path();
  multi.Targets = {t};
  compare("local folder, copied from staging", 3, [&](bool checked, int r) {
    auto res = PublishToTargets(
        env, big, "m/" + std::string(checked ? "w" : "o") + std::to_string(r), true, "db", multi);
    ASSERT_EQ(res.at(0).Status, "success");
  });

  const auto remote = [&](const char* what, const std::string& kind, test::PeerStart started) {
    if (!started.skipReason.empty() || !started.error.empty()) {
      std::printf("%-44s skipped: %s%s\n", what, started.skipReason.c_str(), started.error.c_str());
      return;
    }
    if (kind == "ftp") std::filesystem::create_directories(started.peer->dir + "/store");
    const protocol::Destination d = test::PeerDestination(kind, *started.peer);
    compare(what, 2, [&](bool checked, int r) {
      Status st = destinations::RclonePublish(
          big, std::string(checked ? "w" : "o") + std::to_string(r) + ".7z", true, env, d);
      ASSERT_TRUE(st.ok()) << st.error().Message();
    });
  };
  ::unsetenv("AWS_CA_BUNDLE");
  remote("SFTP (sha1 of the storage)", "sftp", test::StartSFTPPeer());
  remote("S3 (md5 of the storage)", "s3", test::StartS3Peer());
  remote("WebDAV (downloaded and hashed)", "webdav", test::StartWebDAVPeer(false));

  // 40 small copies, four at a time, each to a folder storage.
  std::vector<std::string> smalls;
  for (int i = 0; i < 40; ++i) {
    smalls.push_back(benchFile(src, "small" + std::to_string(i), 2 << 20));
  }
  compare("40 copies of 2 MiB, 4 at a time, local folder", 3, [&](bool checked, int r) {
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w) {
      workers.emplace_back([&, w] {
        for (int i = w; i < 40; i += 4) {
          auto res = PublishToTargets(env, smalls[static_cast<size_t>(i)],
                                      fmt::format("s{}{}/{}", checked ? "w" : "o", r, i), true,
                                      "db", multi);
          EXPECT_EQ(res.at(0).Status, "success");
        }
      });
    }
    for (auto& w : workers) w.join();
  });
}

}  // namespace
}  // namespace cvagent::tasks
