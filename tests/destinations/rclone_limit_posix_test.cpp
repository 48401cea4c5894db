// The agent-wide limit with the real rclone against a WebDAV server on 127.0.0.1: the
// starting share on the command line, a running transfer lowered through its remote control
// (which refuses a wrong login), and the on-demand benchmark of bench/bwlimit.sh.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <future>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/bwlimit.h"
#include "common/fs.h"
#include "destinations/rclone_common.h"
#include "destinations/rclone_limit.h"
#include "support/peer_destination.h"
#include "support/peers.h"
#include "support/temp_dir.h"
#include "support/test_env.h"

namespace cvagent::destinations {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int64_t kRealMiB = 1024 * 1024;

// The real runner, keeping every run of rclone with its outcome.
class KeepingRunner : public ProcessRunner {
 public:
  struct Kept {
    ProcessSpec spec;
    ProcessResult result;
  };
  ProcessResult Run(const ProcessSpec& spec) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (spec.args.at(0) != "rc") started_.push_back(spec);
    }
    ProcessResult r = RealProcessRunner().Run(spec);
    std::lock_guard<std::mutex> lock(mu_);
    kept_.push_back({spec, r});
    return r;
  }
  std::vector<Kept> Kept_() {
    std::lock_guard<std::mutex> lock(mu_);
    return kept_;
  }
  std::vector<ProcessSpec> Started() {
    std::lock_guard<std::mutex> lock(mu_);
    return started_;
  }

 private:
  std::mutex mu_;
  std::vector<Kept> kept_;
  std::vector<ProcessSpec> started_;
};

std::string realFlagValue(const std::vector<std::string>& args, const std::string& flag) {
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == flag) return args[i + 1];
  }
  return "";
}

std::string realEnvOf(const ProcessSpec& spec, const std::string& name) {
  for (const auto& [k, v] : spec.env) {
    if (k == name) return v;
  }
  return "";
}

class RcloneLimitRealTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::HaveProgram("rclone")) GTEST_SKIP() << "rclone is not installed";
    test::PeerStart started = test::StartWebDAVPeer(false);
    if (!started.skipReason.empty()) GTEST_SKIP() << started.skipReason;
    ASSERT_TRUE(started.error.empty()) << started.error;
    peer_ = std::move(started.peer);
    dest_ = test::PeerDestination("webdav", *peer_);
  }
  void TearDown() override {
    rclone_limit_detail::gLimiterForTest = nullptr;
    uploadLimitSetting = {};
  }
  std::string bigFile(const std::string& name, int64_t bytes) {
    std::string data(static_cast<size_t>(bytes), '\0');
    uint32_t x = 12345;
    for (char& c : data) {
      x = x * 1664525u + 1013904223u;
      c = static_cast<char>(x >> 24);
    }
    return local_.WriteFile(name, data);
  }
  std::unique_ptr<test::Peer> peer_;
  protocol::Destination dest_;
  test::TempDir local_;
};

TEST_F(RcloneLimitRealTest, ARunningUploadIsLoweredThroughItsRemoteControl) {
  uploadLimitSetting = *ParseBwTimetable("2M");
  TransferLimiter limiter(SystemClock(), [](TransferDirection d) {
    return LimitSetting(d).RateAt(SystemClock().WallNow());
  });
  rclone_limit_detail::gLimiterForTest = &limiter;
  KeepingRunner runner;
  const Env env = test::QuietEnv(runner);
  const std::string a = bigFile("a.bin", 4 * kRealMiB);
  const std::string b = bigFile("b.bin", 2 * kRealMiB);
  auto first =
      std::async(std::launch::async, [&] { return RcloneCopyTo(a, "lim/a.bin", env, dest_); });
  while (runner.Started().empty()) std::this_thread::sleep_for(10ms);
  // Give the first rclone time to open its remote control; a push before that is retried.
  std::this_thread::sleep_for(500ms);
  auto second =
      std::async(std::launch::async, [&] { return RcloneCopyTo(b, "lim/b.bin", env, dest_); });
  while (runner.Started().size() < 2) std::this_thread::sleep_for(10ms);

  // While both run: the first one's control refuses a wrong password and no login at all.
  const ProcessSpec one = runner.Started()[0];
  const int port =
      std::stoi(realFlagValue(one.args, "--rc-addr").substr(std::string("127.0.0.1:").size()));
  ProcessSpec wrong = RcloneShareCommand(8 * kRealMiB, port, "cvagent", "not-the-password");
  ProcessSpec none = wrong;
  none.env.clear();
  const ProcessResult refusedWrong = RealProcessRunner().Run(wrong);
  const ProcessResult refusedNone = RealProcessRunner().Run(none);

  Status st1 = first.get();
  Status st2 = second.get();
  ASSERT_TRUE(st1) << st1.error().Message();
  ASSERT_TRUE(st2) << st2.error().Message();
  EXPECT_EQ(fs::file_size(peer_->dir + "/store/lim/a.bin"), static_cast<uintmax_t>(4 * kRealMiB));
  EXPECT_EQ(fs::file_size(peer_->dir + "/store/lim/b.bin"), static_cast<uintmax_t>(2 * kRealMiB));

  EXPECT_EQ(realFlagValue(one.args, "--bwlimit"), "2097152B");
  EXPECT_EQ(realFlagValue(runner.Started()[1].args, "--bwlimit"), "1048576B");
  EXPECT_FALSE(refusedWrong.ok()) << refusedWrong.out;
  EXPECT_FALSE(refusedNone.ok()) << refusedNone.out;
  // rclone itself confirms the lowered rate it was told.
  bool lowered = false;
  for (const auto& k : runner.Kept_()) {
    if (k.spec.args.at(0) != "rc" || !k.result.ok()) continue;
    EXPECT_EQ(realEnvOf(k.spec, "RCLONE_PASS"), realEnvOf(one, "RCLONE_RC_PASS"));
    auto j = nlohmann::json::parse(k.result.out, nullptr, false);
    if (k.spec.args.at(2) == fmt::format("http://127.0.0.1:{}/", port) && j.is_object() &&
        j.value("bytesPerSecondTx", int64_t{0}) == 1 * kRealMiB) {
      lowered = true;
    }
  }
  EXPECT_TRUE(lowered) << "no answered core/bwlimit call lowered the first upload to 1 MiB/s";
}

// The benchmark: 4 parallel uploads under 10 MiB/s, the bytes arriving at the server over
// every 10-second window, then a timetable boundary a minute ahead that lowers the limit
// to 4 MiB/s, and how long after it the uploads follow. Prints its figures; asserts only
// what the benchmark promises.
TEST_F(RcloneLimitRealTest, DISABLED_BenchFourUploadsAndATimetableChange) {
  // Local time of the next minute boundary at least 20 s ahead: 10M before it, 4M from it.
  const auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now + 80s);
  std::tm tm = LocalTime(t);
  tm.tm_sec = 0;
  const std::time_t boundary = std::mktime(&tm);
  std::tm before = LocalTime(boundary - 60 * 30);
  std::tm at = LocalTime(boundary);
  const std::string table = fmt::format("{:02}:{:02},10M {:02}:{:02},4M", before.tm_hour,
                                        before.tm_min, at.tm_hour, at.tm_min);
  uploadLimitSetting = *ParseBwTimetable(table);
  // Enough to run at 10 MiB/s up to the boundary and 90 s at 4 MiB/s after it.
  const double ahead =
      std::chrono::duration<double>(std::chrono::system_clock::from_time_t(boundary) - now).count();
  const int64_t each = GetEnv("BENCH_MB").empty()
                           ? static_cast<int64_t>((ahead * 10 + 90 * 4) / 4 + 1) * kRealMiB
                           : static_cast<int64_t>(std::stoll(GetEnv("BENCH_MB"))) * kRealMiB;
  std::cout << "timetable: " << table << "\n";
  const Env env = test::QuietEnv();
  std::vector<std::string> files;
  for (int i = 0; i < 4; ++i) files.push_back(bigFile(fmt::format("u{}.bin", i), each));

  std::atomic<bool> done{false};
  std::vector<std::pair<double, int64_t>> samples;  // seconds since start, bytes at the server
  const auto start = std::chrono::steady_clock::now();
  const auto startWall = std::chrono::system_clock::now();
  std::thread sampler([&] {
    while (!done) {
      int64_t total = 0;
      std::error_code ec;
      for (auto it = fs::recursive_directory_iterator(peer_->dir, ec);
           !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_regular_file(ec)) total += static_cast<int64_t>(it->file_size(ec));
      }
      samples.emplace_back(
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), total);
      std::this_thread::sleep_for(250ms);
    }
  });
  std::vector<std::future<Status>> ups;
  for (int i = 0; i < 4; ++i) {
    ups.push_back(std::async(std::launch::async, [&, i] {
      return RcloneCopyTo(files[i], fmt::format("bench/u{}.bin", i), env, dest_);
    }));
  }
  for (auto& u : ups) {
    Status st = u.get();
    EXPECT_TRUE(st) << st.error().Message();
  }
  done = true;
  sampler.join();
  // Seconds from the start of the uploads to the boundary.
  const double boundaryAt =
      std::chrono::duration<double>(std::chrono::system_clock::from_time_t(boundary) - startWall)
          .count();
  // The highest rate over any 10-s window wholly before the boundary, and after it (from 60 s
  // on, by when the change must have taken effect).
  double maxBefore = 0, maxAfter = 0;
  double firstLow = -1;
  for (size_t i = 0; i < samples.size(); ++i) {
    for (size_t j = i; j < samples.size(); ++j) {
      if (samples[j].first - samples[i].first < 10) continue;
      const double rate = static_cast<double>(samples[j].second - samples[i].second) /
                          (samples[j].first - samples[i].first) / kRealMiB;
      if (samples[j].first <= boundaryAt) maxBefore = std::max(maxBefore, rate);
      if (samples[i].first >= boundaryAt + 60) maxAfter = std::max(maxAfter, rate);
      if (samples[i].first >= boundaryAt && firstLow < 0 && rate <= 4.2) {
        firstLow = samples[i].first - boundaryAt;
      }
      break;
    }
  }
  const double total = static_cast<double>(samples.back().second) / kRealMiB;
  const double seconds = samples.back().first;
  std::cout << fmt::format(
      "4 uploads of {} MiB: {:.0f} MiB in {:.1f} s; boundary at {:.1f} s\n"
      "highest 10-s window before the boundary: {:.2f} MiB/s (limit 10, goal <= 10.5)\n"
      "highest 10-s window from 60 s after it: {:.2f} MiB/s (limit 4)\n"
      "first 10-s window at or below 4.2 MiB/s starts {:.1f} s after the boundary (goal < 60)\n",
      each / kRealMiB, total, seconds, boundaryAt, maxBefore, maxAfter, firstLow);
  EXPECT_LE(maxBefore, 10.5);
  EXPECT_GE(firstLow, 0);
  EXPECT_LT(firstLow, 60);
}

}  // namespace
}  // namespace cvagent::destinations
