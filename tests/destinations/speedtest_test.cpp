// Access and speed tests: against a scripted rclone for the remote kinds, against real
// folders for local storages.

#include "destinations/speedtest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <regex>

#include "common/fs.h"
#include "common/paths.h"
#include "destinations/destination.h"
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
using ::testing::StartsWith;

// gtest's own regular expressions are too simple on Windows.
MATCHER_P(MatchesRegex, re, "matches " + std::string(re)) {
  // std::regex_match needs the whole string to match, so the patterns carry no anchors, and a
  // stray prefix or suffix fails the check.
  return std::regex_match(arg, std::regex(re));
}

Destination ftpDest() {
  Destination d;
  d.Kind = "ftp";
  d.FTPHost = "h";
  return d;
}

// The write test is one upload followed by one delete under the same remote name. The local source
// has to be read inside the script, while the copy is running, because it is gone once the call
// returns.
TEST(RcloneTestWritableTest, CopiesThenDeletesWithQuickRetries) {
  FakeRclone fake;
  const Env env = test::QuietEnv(fake);
  std::string localSeen;
  fake.SetScript([&](const ProcessSpec& s) {
    // In the spec the rclone command sits at index 1 and the source at 2, while fake.Args() starts
    // at the command, so the same source is copy[1] further down.
    if (s.args.at(1) == "copyto") localSeen = test::ReadFileText(s.args.at(2));
    return Exited(0, "", "");
  });
  ASSERT_TRUE(RcloneTestWritable(env, ftpDest()).ok());
  auto runs = fake.Runs();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(localSeen, "corvane write test");
  auto copy = fake.Args(0);
  // Command, source and target plus eight flag words make 11. The assertion also guards the
  // indexing that follows.
  ASSERT_EQ(copy.size(), 11u);
  EXPECT_EQ(copy[0], "copyto");
  // temp_directory_path() may end in a separator on some platforms; Clean gives it the form that
  // Dir returns.
  EXPECT_EQ(paths::Dir(copy[1]), paths::Clean(PathText(std::filesystem::temp_directory_path())));
  EXPECT_THAT(paths::Base(copy[1]), MatchesRegex("corvane_write_test_[0-9a-f]{32}\\.tmp"));
  EXPECT_FALSE(PathExists(copy[1]));
  EXPECT_THAT(copy[2], MatchesRegex("corvane[0-9a-f]{16}:_corvane_write_test_[0-9a-f]{32}\\.tmp"));
  EXPECT_THAT(std::vector<std::string>(copy.begin() + 3, copy.end()),
              ElementsAre("--retries", "1", "--low-level-retries", "2", "--contimeout", "15s",
                          "--timeout", "30s"));
  EXPECT_EQ(runs[0].spec.timeout, std::optional<Duration>(120s));
  auto del = fake.Args(1);
  EXPECT_THAT(del, ElementsAre("deletefile", copy[2], "--retries", "1", "--low-level-retries", "2",
                               "--contimeout", "15s", "--timeout", "30s"));
  EXPECT_EQ(runs[1].spec.timeout, std::optional<Duration>(60s));
  EXPECT_EQ(runs[0].remoteName, runs[1].remoteName);
}

// Being able to write is not enough: a refused delete after a good copy also fails the test. The
// error text is what rclone wrote to stderr, with the exit code appended.
TEST(RcloneTestWritableTest, DeleteRefusedFailsTheTest) {
  FakeRclone fake;
  const Env env = test::QuietEnv(fake);
  fake.SetScript([](const ProcessSpec& s) {
    return s.args.at(1) == "deletefile" ? Exited(1, "", "550 Delete not allowed")
                                        : Exited(0, "", "");
  });
  auto r = RcloneTestWritable(env, ftpDest());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "550 Delete not allowed (exit code 1)");

  fake.SetScript([](const ProcessSpec&) { return Exited(1, "", "530 Login incorrect."); });
  r = RcloneTestWritable(env, ftpDest());
  EXPECT_EQ(r.error().Message(), "530 Login incorrect. (exit code 1)");
  // The fake keeps counting across scripts: copy and delete from the first call, then the single
  // failed copy from the second.
  EXPECT_EQ(fake.Runs().size(), 3u);  // no delete after a failed copy
}

// Each attempt is rated on its own and the speeds are averaged: (50 + 25 + 25) / 3 is 33.3 MB/s.
// Dividing the total instead, 300 MB by 10 s, would give 30. The two zeros select the defaults,
// 100 MB and three attempts.
TEST(RunSpeedTestTest, RemoteMeanOfPerAttemptSpeeds) {
  FakeRclone fake;
  FakeClock clock;
  const Env env = test::QuietEnv(fake, clock);
  // Uploads that take 2 s, 4 s and 4 s: 50, 25 and 25 MB/s.
  int upload = 0;
  std::uintmax_t localSize = 0;
  fake.SetScript([&](const ProcessSpec& s) {
    if (s.args.at(1) == "copyto") {
      localSize = std::filesystem::file_size(FsPath(s.args.at(2)));
      // Only the first upload sees the counter at 0 and takes 2 s. The fake clock moves nowhere
      // else, so these are the exact durations measured.
      clock.Advance(upload++ == 0 ? 2s : 4s);
    }
    return Exited(0, "", "");
  });
  auto r = RunSpeedTest(0, 0, env, ftpDest());
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_NEAR(*r, 100.0 / 3.0, 1e-9);
  EXPECT_EQ(localSize, 100u * 1048576u);
  auto runs = fake.Runs();
  ASSERT_EQ(runs.size(), 6u);  // three uploads, each followed by its delete
  // Runs alternate, so attempt i has its copy at 2 * i and its delete right behind it.
  for (int i = 0; i < 3; ++i) {
    auto copy = fake.Args(2 * i);
    auto del = fake.Args(2 * i + 1);
    EXPECT_THAT(copy[2], MatchesRegex("corvane[0-9a-f]{16}:_corvane_speed_test_[0-9a-f]{16}\\.tmp"));
    EXPECT_THAT(paths::Base(copy[1]), MatchesRegex("corvane_speed_test_[0-9a-f]{32}\\.tmp"));
    EXPECT_EQ(del[0], "deletefile");
    // Comparing from the colon on leaves out the generated remote name and checks just the file
    // that is addressed.
    EXPECT_EQ(del[1].substr(del[1].find(':')), copy[2].substr(copy[2].find(':')));
    EXPECT_EQ(runs[2 * i].spec.timeout, std::optional<Duration>(6h));
  }
  // Attempts 1 and 2 must not share a target name.
  EXPECT_NE(fake.Args(0)[2].substr(fake.Args(0)[2].find(':')),
            fake.Args(2)[2].substr(fake.Args(2)[2].find(':')));
  EXPECT_FALSE(PathExists(fake.Args(0)[1]));
}

TEST(RunSpeedTestTest, RemoteFailureAndTooFast) {
  FakeRclone fake;
  FakeClock clock;
  const Env env = test::QuietEnv(fake, clock);
  int copies = 0;
  fake.SetScript([&](const ProcessSpec& s) {
    // The counter sits behind the && and so counts copies alone, not the delete between them. The
    // second copy fails, which ends the run as attempt 2 of 4, even though the first one gave a
    // usable speed.
    if (s.args.at(1) == "copyto" && ++copies == 2) return Exited(1, "", "boom");
    clock.Advance(1s);
    return Exited(0, "", "");
  });
  auto r = RunSpeedTest(1, 4, env, ftpDest());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "upload attempt 2/4 failed: boom (exit code 1)");

  // Deletes that fail do not matter; uploads that take no time cannot be measured.
  fake.SetScript([](const ProcessSpec& s) {
    // This script leaves the clock alone, so both uploads last zero time and there is no speed to
    // average, although each copy succeeded.
    return s.args.at(1) == "deletefile" ? Exited(1, "", "no") : Exited(0, "", "");
  });
  r = RunSpeedTest(1, 2, env, ftpDest());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(),
            "all 2 attempt(s) completed too fast to measure reliably - try a larger file size");
}

// Real files on a real clock, so the speed can only be checked for being positive. Exact figures
// are tested with the fake clock in the tests that pass their own writer.
TEST(RunSpeedTestTest, LocalFolder) {
  test::TempDir dir;
  Destination d;
  d.Kind = "local";
  d.UNCPath = dir.path();
  const Env env = test::QuietEnv();
  auto r = RunSpeedTest(8, 2, env, d);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_GT(*r, 0.0);
  EXPECT_TRUE(std::filesystem::is_empty(FsPath(dir.path())));  // the targets are gone

  // The folder is not created on demand: opening the target fails on the first attempt. The 3 in
  // "1/3" is the default that an attempt count of 0 selects.
  d.UNCPath = dir.Sub("missing");
  r = RunSpeedTest(1, 0, env, d);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().Message(), StartsWith("upload attempt 1/3 failed: open "));
  EXPECT_THAT(r.error().Message(), ::testing::HasSubstr("_corvane_speed_test_"));

  // A clock that never moves: nothing measurable.
  FakeClock clock;
  d.UNCPath = dir.path();
  // The files are still written to the real folder; only the time is read from the fake clock.
  r = RunSpeedTest(1, 0, test::QuietEnv(RealProcessRunner(), clock), d);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(),
            "all 3 attempt(s) completed too fast to measure reliably - try a larger file size");
}

TEST(RunSpeedTestTest, LocalMeanOfPerAttemptSpeedsWithTheWrittenSize) {
  FakeClock clock;
  std::vector<int64_t> written;
  std::vector<std::string> targets;
  const std::vector<Duration> took = {2s, 4s, 4s};
  // The writer is passed in as a callback, so nothing touches /share and the test sees the exact
  // path and byte count of each attempt.
  auto r = runLocalSpeedTest(0, 0, "/share", clock, [&](const std::string& p, int64_t bytes) {
    // written.size() is the index of the current attempt, so it has to be read before the
    // push_back.
    clock.Advance(took[written.size()]);
    written.push_back(bytes);
    targets.push_back(p);
    return OkStatus();
  });
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_NEAR(*r, (50.0 + 25.0 + 25.0) / 3, 1e-9);
  EXPECT_THAT(written, ElementsAre(104857600, 104857600, 104857600));
  for (const auto& p : targets) {
    EXPECT_THAT(paths::Base(p), MatchesRegex("_corvane_speed_test_[0-9a-f]{16}\\.tmp"));
    // Passing the expected folder through Join and Dir gives it the platform's own separators,
    // which a literal "/share" might not have.
    EXPECT_EQ(paths::Dir(p), paths::Dir(paths::Join("/share", "x")));
  }
}

// The limit is inclusive: 10240 MB is written in full and 10241 MB is refused. In bytes the
// maximum is 10737418240, too large for 32 bits, hence the int64_t.
TEST(RunSpeedTestTest, SizeIsCappedAndAnEmptyFolderRefused) {
  FakeClock clock;
  int64_t written = 0;
  auto r = runLocalSpeedTest(kMaxSpeedTestSizeMB, 1, "/share", clock,
                             [&](const std::string&, int64_t bytes) {
                               clock.Advance(1s);
                               written = bytes;
                               return OkStatus();
                             });
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(written, int64_t{10240} * 1048576);

  const Env env = test::QuietEnv();
  const std::string tooLarge =
      "speed test file size 10241 MB is too large - at most 10240 MB (10 GB) is supported";
  Destination local;
  local.Kind = "local";
  local.UNCPath = "/share";
  // Local and remote destinations must refuse the size with the same text.
  for (const Destination& d : {local, ftpDest()}) {
    r = RunSpeedTest(10241, 1, env, d);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), tooLarge);
  }
  // 2^62 MB would be 2^82 bytes, beyond 64 bits, so the size has to be compared in MB before it is
  // converted.
  r = RunSpeedTest(int64_t{1} << 62, 1, env, local);  // no overflow on the way
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().Message(), StartsWith("speed test file size 4611686018427387904 MB"));

  // The size is valid here, which leaves the empty path as the reason for the refusal.
  local.UNCPath = "";
  r = RunSpeedTest(1, 1, env, local);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), kEmptyStoragePathText);
}

// A share that stops answering during a write: the attempt fails at the write's limit
// instead of holding the check for ever.
TEST(RunSpeedTestTest, HungWriteEndsAtItsLimit) {
  // Both values fit 60 s plus 4 s per MB: 100 MB gives 460 s, or 7m40s, and 1 MB gives 64 s.
  EXPECT_EQ(SpeedTestWriteLimit(100), Duration(7min + 40s));
  EXPECT_EQ(SpeedTestWriteLimit(1), Duration(64s));
  FakeClock clock;
  // Shared ownership, because the writer may still be waiting on the event after runLocalSpeedTest
  // has given up on it and returned.
  auto share = std::make_shared<Event>();
  auto result = std::async(std::launch::async, [&] {
    return runLocalSpeedTest(100, 3, "/share", clock, [share](const std::string&, int64_t) {
      share->Wait();
      return OkStatus();
    });
  });
  // The clock may only move once the code is waiting on it; advancing earlier would shift the
  // start of the limit as well.
  ASSERT_TRUE(clock.AwaitWaiters(1));
  clock.Advance(7min + 39s);
  // One second short of the limit the call must still be running. The 50 ms are real time.
  EXPECT_EQ(result.wait_for(50ms), std::future_status::timeout);
  clock.Advance(1s);
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  auto r = result.get();
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().Message(),
              MatchesRegex("upload attempt 1/3 failed: writing .*_corvane_speed_test_[0-9a-f]{16}"
                           "\\.tmp did not finish within 7m40s \\(storage not answering\\)"));
  // Lets the abandoned writer finish.
  share->Raise();
}

TEST(RunSpeedTestTest, TempFilePath) {
  // The name is used as given; making it unique is up to the caller.
  EXPECT_EQ(tempFilePath("x.tmp"),
            paths::Join(PathText(std::filesystem::temp_directory_path()), "x.tmp"));
}

}  // namespace
}  // namespace cvagent::destinations
