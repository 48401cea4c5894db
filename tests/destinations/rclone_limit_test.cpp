// The agent-wide limit across parallel rclone transfers: shares among the running transfers
// on a fake clock and fake pushes, and the arguments and remote-control calls a scripted
// rclone sees.

#include "destinations/rclone_limit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <map>

#include "common/bwlimit.h"
#include "destinations/rclone_common.h"
#include "destinations/rclone_fakes.h"
#include "support/temp_dir.h"
#include "support/test_env.h"

namespace cvagent::destinations {
namespace {

using namespace std::chrono_literals;
using protocol::Destination;
using ::testing::ElementsAre;
using testing::Exited;
using testing::FakeRclone;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr BytesPerSecond kMiB = 1024 * 1024;

// What each transfer was told, in order; a transfer can be made to refuse pushes.
class Pushes {
 public:
  PushShare For(const std::string& name) {
    return [this, name](BytesPerSecond share) {
      std::lock_guard<std::mutex> lock(mu_);
      if (refuse_.count(name) != 0 && refuse_[name]-- > 0) return false;
      told_[name].push_back(share);
      cv_.notify_all();
      return true;
    };
  }
  void Refuse(const std::string& name, int times) {
    std::lock_guard<std::mutex> lock(mu_);
    refuse_[name] = times;
  }
  // Waits (in real time) until `name` was last told `share`.
  bool Told(const std::string& name, BytesPerSecond share) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, 10s,
                        [&] { return !told_[name].empty() && told_[name].back() == share; });
  }
  std::vector<BytesPerSecond> All(const std::string& name) {
    std::lock_guard<std::mutex> lock(mu_);
    return told_[name];
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::vector<BytesPerSecond>> told_;
  std::map<std::string, int> refuse_;
};

TEST(TransferLimiterTest, RunningTransfersShareTheLimit) {
  FakeClock clock;
  std::atomic<BytesPerSecond> up{8 * kMiB}, down{1 * kMiB};
  TransferLimiter limiter(clock, [&](TransferDirection d) {
    return d == TransferDirection::kUpload ? up.load() : down.load();
  });
  Pushes pushes;
  auto a = limiter.Join(TransferDirection::kUpload, pushes.For("a"));
  EXPECT_EQ(a->Share(), 8 * kMiB);
  // A second upload starts at half, and only once the first was lowered to half.
  auto b = limiter.Join(TransferDirection::kUpload, pushes.For("b"));
  EXPECT_EQ(b->Share(), 4 * kMiB);
  EXPECT_THAT(pushes.All("a"), ElementsAre(4 * kMiB));
  // Downloads have a limit of their own.
  auto c = limiter.Join(TransferDirection::kDownload, pushes.For("c"));
  EXPECT_EQ(c->Share(), 1 * kMiB);
  auto d = limiter.Join(TransferDirection::kUpload, pushes.For("d"));
  EXPECT_EQ(d->Share(), 8 * kMiB / 3);
  EXPECT_THAT(pushes.All("a"), ElementsAre(4 * kMiB, 8 * kMiB / 3));
  EXPECT_THAT(pushes.All("b"), ElementsAre(8 * kMiB / 3));
  EXPECT_TRUE(pushes.All("c").empty());
  // One that ends gives its share back to the others.
  a.reset();
  EXPECT_TRUE(pushes.Told("b", 4 * kMiB));
  EXPECT_TRUE(pushes.Told("d", 4 * kMiB));
  // The timetable moves on: the next look at it, at most 30 s later, passes it on.
  up = 2 * kMiB;
  down = 0;
  ASSERT_TRUE(clock.AwaitWaiters(1));
  clock.Advance(TransferLimiter::kRecheck);
  EXPECT_TRUE(pushes.Told("b", 1 * kMiB));
  EXPECT_TRUE(pushes.Told("d", 1 * kMiB));
  EXPECT_TRUE(pushes.Told("c", 0));
  EXPECT_EQ(limiter.ShareNow(TransferDirection::kUpload), 1 * kMiB);
  b.reset();
  d.reset();
  c.reset();
  EXPECT_EQ(limiter.ShareNow(TransferDirection::kUpload), 2 * kMiB);
}

TEST(TransferLimiterTest, ATransferNotYetListeningIsToldAgain) {
  FakeClock clock;
  TransferLimiter limiter(clock, [](TransferDirection) { return 6 * kMiB; });
  Pushes pushes;
  auto a = limiter.Join(TransferDirection::kUpload, pushes.For("a"));
  // Not listening for the first two tries: told again every 2 s, and the newcomer starts
  // only once it was.
  pushes.Refuse("a", 2);
  auto joined = std::async(std::launch::async, [&] {
    return limiter.Join(TransferDirection::kUpload, pushes.For("b"));
  });
  int advanced = 0;
  while (joined.wait_for(1ms) != std::future_status::ready) {
    ASSERT_TRUE(clock.AwaitWaiters(2));
    clock.Advance(TransferLimiter::kRetry);
    ASSERT_LE(++advanced, 4);
  }
  EXPECT_GE(advanced, 2);
  auto b = joined.get();
  EXPECT_EQ(b->Share(), 3 * kMiB);
  EXPECT_THAT(pushes.All("a"), ElementsAre(3 * kMiB));
  // One that never listens holds a newcomer back no longer than kJoinWait.
  pushes.Refuse("a", 1000);
  pushes.Refuse("b", 1000);
  auto third = std::async(std::launch::async, [&] {
    return limiter.Join(TransferDirection::kUpload, pushes.For("c"));
  });
  Duration waited{0};
  while (third.wait_for(1ms) != std::future_status::ready) {
    ASSERT_TRUE(clock.AwaitWaiters(1));
    clock.Advance(TransferLimiter::kRetry);
    waited += TransferLimiter::kRetry;
    ASSERT_LE(waited, TransferLimiter::kJoinWait + 2 * TransferLimiter::kRetry);
  }
  EXPECT_EQ(third.get()->Share(), 2 * kMiB);
  EXPECT_GE(waited, TransferLimiter::kJoinWait - TransferLimiter::kRetry);
}

// A limit that is off for a direction for good adds nothing to rclone's command line.
TEST(TransferLimiterTest, FlagsAndTheShareCommand) {
  const RcloneLimitFlags f = RcloneBandwidthFlags(5 * kMiB, 34567, "cvagent", "0123abcd");
  EXPECT_THAT(f.args, ElementsAre("--bwlimit", "5242880B", "--rc", "--rc-addr", "127.0.0.1:34567"));
  for (const auto& a : f.args) EXPECT_THAT(a, Not(HasSubstr("0123abcd")));
  EXPECT_THAT(f.env,
              ElementsAre(std::pair<std::string, std::string>{"RCLONE_RC_USER", "cvagent"},
                          std::pair<std::string, std::string>{"RCLONE_RC_PASS", "0123abcd"}));
  EXPECT_EQ(RcloneBandwidthFlags(0, 1, "u", "p").args[1], "off");
  const ProcessSpec rc = RcloneShareCommand(kMiB, 34567, "cvagent", "0123abcd");
  EXPECT_THAT(rc.args, ElementsAre("rc", "--url", "http://127.0.0.1:34567/", "core/bwlimit",
                                   "rate=1048576B"));
  for (const auto& a : rc.args) EXPECT_THAT(a, Not(HasSubstr("0123abcd")));
  EXPECT_THAT(rc.env, ElementsAre(std::pair<std::string, std::string>{"RCLONE_USER", "cvagent"},
                                  std::pair<std::string, std::string>{"RCLONE_PASS", "0123abcd"}));
}

Destination limitedSftpDest() {
  Destination d;
  d.Kind = "sftp";
  d.SFTPHost = "h";
  d.SFTPUsername = "u";
  d.SFTPPassword = "very-secret-pw";
  return d;
}

std::string shareEnvOf(const ProcessSpec& spec, const std::string& name) {
  for (const auto& [k, v] : spec.env) {
    if (k == name) return v;
  }
  return "";
}

std::string flagValue(const std::vector<std::string>& args, const std::string& flag) {
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == flag) return args[i + 1];
  }
  return "";
}

class LimitedOpsTest : public ::testing::Test {
 protected:
  void SetUp() override { rclone_limit_detail::gLimiterForTest = &limiter_; }
  void TearDown() override {
    rclone_limit_detail::gLimiterForTest = nullptr;
    uploadLimitSetting = {};
    downloadLimitSetting = {};
  }
  FakeClock clock_;
  TransferLimiter limiter_{clock_,
                           [](TransferDirection dir) { return LimitSetting(dir).RateAt(0); }};
  FakeRclone rclone_;
  test::TempDir dir_;
};

// Two uploads at once: the first starts at the whole limit on its own remote control; when
// the second starts, the first is told half through that control, with its login.
TEST_F(LimitedOpsTest, ParallelUploadsAreGivenTheirShares) {
  uploadLimitSetting = *ParseBwTimetable("10M");
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> transfers{0};
  rclone_.SetScript([&](const ProcessSpec& spec) {
    if (spec.args.at(0) != "rc") {
      ++transfers;
      released.wait();
    }
    return Exited(0, "{}", "");
  });
  const Env env = test::QuietEnv(rclone_, clock_);
  const Destination d = limitedSftpDest();
  dir_.WriteFile("f", "x");
  auto first =
      std::async(std::launch::async, [&] { return RcloneCopyTo(dir_.Sub("f"), "a/f", env, d); });
  while (transfers.load() < 1) std::this_thread::sleep_for(1ms);
  auto second =
      std::async(std::launch::async, [&] { return RcloneCopyTo(dir_.Sub("f"), "a/g", env, d); });
  while (transfers.load() < 2) std::this_thread::sleep_for(1ms);
  release.set_value();
  ASSERT_TRUE(first.get());
  ASSERT_TRUE(second.get());

  // The first to end may be followed by a call raising the other: only the order of the
  // first three runs is fixed.
  const auto runs = rclone_.Runs();
  ASSERT_GE(runs.size(), 3u);
  const ProcessSpec& one = runs[0].spec;
  const ProcessSpec& told = runs[1].spec;
  const ProcessSpec& two = runs[2].spec;
  EXPECT_EQ(flagValue(one.args, "--bwlimit"), "10485760B");
  EXPECT_THAT(one.args, ::testing::Contains("--rc"));
  const std::string addr = flagValue(one.args, "--rc-addr");
  EXPECT_THAT(addr, ::testing::StartsWith("127.0.0.1:"));
  const std::string pass = shareEnvOf(one, "RCLONE_RC_PASS");
  EXPECT_EQ(pass.size(), 32u);
  EXPECT_EQ(shareEnvOf(one, "RCLONE_RC_USER"), "cvagent");
  for (const ProcessSpec* s : {&one, &told, &two}) {
    for (const auto& a : s->args) EXPECT_THAT(a, Not(HasSubstr(pass)));
  }
  EXPECT_THAT(told.args,
              ElementsAre("rc", "--url", "http://" + addr + "/", "core/bwlimit", "rate=5242880B"));
  EXPECT_EQ(shareEnvOf(told, "RCLONE_USER"), "cvagent");
  EXPECT_EQ(shareEnvOf(told, "RCLONE_PASS"), pass);
  EXPECT_EQ(flagValue(two.args, "--bwlimit"), "5242880B");
  EXPECT_NE(shareEnvOf(two, "RCLONE_RC_PASS"), pass);
}

// Downloads go by the download limit; a limit that is off for good adds nothing; a control
// port taken by another program costs another try on another port.
TEST_F(LimitedOpsTest, DirectionsOffAndATakenPort) {
  downloadLimitSetting = *ParseBwTimetable("08:00,1M 18:00,off");
  const Env env = test::QuietEnv(rclone_, clock_);
  const Destination d = limitedSftpDest();
  dir_.WriteFile("f", "x");
  ASSERT_TRUE(RcloneCopyTo(dir_.Sub("f"), "a/f", env, d));
  ASSERT_TRUE(RcloneCopyFrom("a/f", dir_.Sub("g"), env, d));
  int calls = 0;
  rclone_.SetScript([&](const ProcessSpec&) {
    if (++calls == 1) {
      return Exited(1, "",
                    "Failed to start remote control: start server failed: listen tcp "
                    "127.0.0.1:20001: bind: address already in use");
    }
    return Exited(0, "", "");
  });
  ASSERT_TRUE(RcloneCopyDirContentsFrom("a", dir_.Sub("h"), env, d));
  // rclone's note that its control listens never reaches an error text.
  rclone_.SetScript([](const ProcessSpec&) {
    return Exited(3, "",
                  "2027/01/04 22:39:40 NOTICE: Serving remote control on http://127.0.0.1:42453/\n"
                  "2027/01/04 22:39:41 Failed to copy: quota exceeded\n");
  });
  Status failed = RcloneCopyFrom("a/f", dir_.Sub("i"), env, d);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(),
            "2027/01/04 22:39:41 Failed to copy: quota exceeded (exit code 3)");
  const auto runs = rclone_.Runs();
  ASSERT_EQ(runs.size(), 5u);
  EXPECT_THAT(runs[0].spec.args, Not(::testing::Contains("--rc")));
  EXPECT_THAT(runs[0].spec.args, Not(::testing::Contains("--bwlimit")));
  // Midnight of the fake week's Sunday is after 18:00 of Saturday: off, yet listening.
  EXPECT_EQ(flagValue(runs[1].spec.args, "--bwlimit"), "off");
  EXPECT_THAT(runs[1].spec.args, ::testing::Contains("--rc"));
  EXPECT_EQ(runs[2].spec.args.at(1), "copy");
  EXPECT_NE(shareEnvOf(runs[2].spec, "RCLONE_RC_PASS"), shareEnvOf(runs[3].spec, "RCLONE_RC_PASS"));
  EXPECT_EQ(runs[3].spec.args.at(1), "copy");
}

}  // namespace
}  // namespace cvagent::destinations
