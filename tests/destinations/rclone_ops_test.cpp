// The rclone operations against a scripted rclone: argument lists, limits, heartbeats,
// error texts, and the remote that travels in rclone's environment only.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include "common/crypto.h"
#include "common/digest.h"
#include "common/fs.h"
#include "common/paths.h"
#include "common/settings.h"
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
using testing::RecordingHttp;

// The password is a distinctive string, so a test can search arguments, environment values and
// messages for it. The prefix "/base" is what puts "/base/" in front of the remote paths the tests
// expect.
Destination sftpDest() {
  Destination d;
  d.Kind = "sftp";
  d.SFTPHost = "h";
  d.SFTPUsername = "u";
  d.SFTPPassword = "very-secret-pw";
  d.SFTPPathPrefix = "/base";
  return d;
}

// One row of the table below. The remote name differs from run to run, so args holds the
// placeholder R, which the loop swaps for the name that run really used.
struct OpCase {
  std::string name;
  std::function<Status(const Destination&)> run;
  std::vector<std::string> args;  // with R standing for the remote name
  Duration limit;
};

// Each operation in the table is expected to start exactly one rclone process for SFTP, which is
// why case i is checked against recorded run i. An operation that began to make a second call
// would shift all later rows.
TEST(RcloneOpsTest, ArgumentsLimitsAndRemoteInTheEnvironment) {
  FakeRclone fake;
  const Env env = test::QuietEnv(fake);
  const Destination d = sftpDest();
  // Paths are given with and without a leading slash on purpose: "/a/x.7z" and "a/x.7z" both have
  // to end up as "/base/a/x.7z", and an empty path as the bare prefix "/base".
  std::vector<OpCase> cases = {
      {"CopyTo",
       [&](const Destination& d) { return RcloneCopyTo("/tmp/l.7z", "a/x.7z", env, d); },
       {"copyto", "/tmp/l.7z", "R:/base/a/x.7z"},
       6h},
      {"CopyFrom",
       [&](const Destination& d) { return RcloneCopyFrom("/a/x.7z", "/tmp/l", env, d); },
       {"copyto", "R:/base/a/x.7z", "/tmp/l"},
       6h},
      {"CopyDir",
       [&](const Destination& d) { return RcloneCopyDirContents("/tmp/dir", "a", env, d); },
       {"copy", "/tmp/dir", "R:/base/a"},
       6h},
      {"CopyDirFrom",
       [&](const Destination& d) { return RcloneCopyDirContentsFrom("a", "/tmp/dir", env, d); },
       {"copy", "R:/base/a", "/tmp/dir"},
       6h},
      {"Mkdir",
       [&](const Destination& d) { return RcloneMkdir("a/b", env, d); },
       {"mkdir", "R:/base/a/b"},
       60s},
      {"MoveTo",
       [&](const Destination& d) { return RcloneMoveTo("a", "b", env, d); },
       {"moveto", "R:/base/a", "R:/base/b"},
       60s},
      // A generation move copies every object on some remotes: the transfer limit.
      {"MoveToLong",
       [&](const Destination& d) { return RcloneMoveToLong("days/1", "days/2", env, "", d); },
       {"moveto", "R:/base/days/1", "R:/base/days/2"},
       6h},
      {"DeleteFile",
       [&](const Destination& d) { return RcloneDeleteFile("a/x", env, d); },
       {"deletefile", "R:/base/a/x"},
       60s},
      {"Purge",
       [&](const Destination& d) { return RclonePurge("a", env, d); },
       {"purge", "R:/base/a"},
       60s},
      {"Size",
       [&](const Destination& d) -> Status {
         // RcloneSize returns a value or an error, so its result is reduced to a Status to fit the
         // signature the table shares.
         auto r = RcloneSize("", env, d);
         if (!r.ok()) return r.error();
         return OkStatus();
       },
       {"size", "R:/base", "--json"},
       15min},
  };
  // One answer serves all rows. The JSON is there for the Size row, since RcloneSize fails on
  // output it cannot parse even when the exit code is 0.
  fake.SetScript([](const ProcessSpec&) { return Exited(0, "{\"count\":1,\"bytes\":5}", ""); });
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.run(d).ok());
    auto run = fake.Runs().at(i);
    EXPECT_EQ(run.spec.program, rcloneBinaryPath);
    // No configuration file: rclone keeps its configuration in memory.
    EXPECT_EQ(run.spec.args.at(0), "--config=");
    EXPECT_EQ(run.keys["type"], "sftp");
    EXPECT_EQ(run.keys["host"], "h");
    EXPECT_EQ(run.keys["user"], "u");
    // Obscured as rclone expects it: counter mode undoes itself under the same IV.
    auto raw = Base64UrlDecode(run.keys["pass"]);
    ASSERT_TRUE(raw.ok());
    // The decoded value is a 16-byte IV followed by the ciphertext. Obscuring that ciphertext
    // again under the same IV yields the IV followed by the plain password, hence the second
    // substr(16). For the 14-character password the decoded value has 30 bytes.
    auto again = rcloneObscureWithIV(raw->substr(16), raw->substr(0, 16));
    EXPECT_EQ(Base64UrlDecode(*again)->substr(16), "very-secret-pw");
    // The obscured form is allowed in the environment, the plain one is not. The variable's name
    // is printed on failure to show which one leaked.
    for (const auto& [name, value] : run.spec.env) {
      EXPECT_THAT(value, ::testing::Not(HasSubstr("very-secret-pw"))) << name;
    }
    EXPECT_EQ(run.spec.timeout, std::optional<Duration>(c.limit));
    // The password never travels on the command line.
    for (const auto& a : run.spec.args) EXPECT_THAT(a, ::testing::Not(HasSubstr("secret")));
    const std::string remote = run.remoteName;
    ASSERT_FALSE(remote.empty());
    std::vector<std::string> expected;
    // The copy of each argument is edited, not the table. substr(1) drops the R but keeps the
    // colon, so "R:/base/a" becomes the remote name followed by ":/base/a", while "/tmp/dir"
    // passes unchanged.
    for (auto a : c.args) {
      if (a.rfind("R:", 0) == 0) a = remote + a.substr(1);
      expected.push_back(a);
    }
    // fake.Args leaves out the leading "--config=" that spec.args carries, so the expected list
    // starts at the rclone command itself.
    EXPECT_EQ(fake.Args(i), expected);
  }
}

// Each block installs a new script and checks the error text built from that outcome. The texts
// are compared exactly, so spacing and the exit code suffix are part of what is fixed here.
TEST(RcloneOpsTest, ExitCodeJoiningTimeoutAndStartFailure) {
  FakeRclone fake;
  const Env env = test::QuietEnv(fake);
  const Destination d = sftpDest();

  // With stdout empty there must be no blank line in front, and the spaces and newline around
  // stderr are trimmed before the exit code is appended.
  fake.SetScript([](const ProcessSpec&) { return Exited(3, "", "  only stderr\n"); });
  auto r = RcloneDeleteFile("x", env, d);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "only stderr (exit code 3)");

  // Stdout comes first, then a newline, then stderr. Trimming applies to the ends of the joined
  // text only, so the newline that stdout brought along stays and two appear in the middle.
  fake.SetScript([](const ProcessSpec&) { return Exited(1, "out text\n", "err text"); });
  r = RclonePurge("x", env, d);
  EXPECT_EQ(r.error().Message(), "out text\n\nerr text (exit code 1)");

  // rclone's own output might echo a password; it never reaches our text.
  fake.SetScript([](const ProcessSpec&) {
    return Exited(1, "", "auth failed for very-secret-pw at host");
  });
  r = RclonePurge("x", env, d);
  EXPECT_EQ(r.error().Message(), "auth failed for *** at host (exit code 1)");

  // A flood of messages: the two ends, and the whole text (still without the password) in a
  // private log the message names.
  test::TempDir data;
  test::ScopedEnv programData("ProgramData", data.path());
  // The text is 200025 bytes: 6 at the start, 200000 of filler and 19 at the end. The password
  // sits in the last few bytes, inside the part that survives shortening, so cutting alone cannot
  // hide it.
  const std::string flood = "begin\n" + std::string(200000, 'x') + " very-secret-pw\nend";
  fake.SetScript([&](const ProcessSpec&) { return Exited(1, "", flood); });
  r = RclonePurge("x", env, d);
  const std::string m = r.error().Message();
  // Room for two ends of 32 KiB each, 65536 bytes, plus 300 for the notice with the log's path and
  // the exit code.
  EXPECT_LT(m.size(), 2u * 32 * 1024 + 300);
  EXPECT_EQ(m.rfind("begin\n", 0), 0u);
  EXPECT_EQ(m.find("very-secret-pw"), std::string::npos);
  const std::string marker = "; the whole text is in ";
  const size_t at = m.find(marker);
  ASSERT_NE(at, std::string::npos) << m.substr(0, 100);
  // The log's path is whatever stands between the marker and the closing " ...]". The test depends
  // on both pieces of wording.
  const std::string log = m.substr(at + marker.size(), m.find(" ...]", at) - at - marker.size());
  const std::string whole = test::ReadFileText(log);
  // The log is complete except that the 14-character password became the three characters "***":
  // 200025 - 14 + 3 = 200014 bytes.
  EXPECT_EQ(whole.size(), flood.size() - std::string("very-secret-pw").size() + 3);
  EXPECT_EQ(whole.find("very-secret-pw"), std::string::npos);
  EXPECT_NE(whole.find(" ***\nend"), std::string::npos);

  // A timeout takes precedence over the exit code and the partial output: neither shows up in the
  // message, which is built from the operation's own limit. The three calls below cover the three
  // different limits, 6 hours, 15 minutes and 1 minute.
  fake.SetScript([](const ProcessSpec&) {
    ProcessResult p = Exited(-1, "partial output", "");
    p.timedOut = true;
    return p;
  });
  r = RcloneCopyTo("/tmp/l", "x", env, d);
  EXPECT_EQ(r.error().Message(), "rclone command timed out after 6h0m0s");
  // The attached detail lets a caller recognise a timeout by type and not by comparing message
  // text.
  EXPECT_NE(r.error().As<TimeoutDetail>(), nullptr);
  auto sz = RcloneSize("", env, d);
  EXPECT_EQ(sz.error().Message(), "rclone command timed out after 15m0s");
  r = RcloneMoveTo("a", "b", env, d);
  EXPECT_EQ(r.error().Message(), "rclone command timed out after 1m0s");

  // Here the process never started, so p.error is set and there is no exit code to report. The
  // message must not carry the exit code suffix.
  fake.SetScript([](const ProcessSpec&) {
    ProcessResult p;
    p.error = Error("exec: \"rclone\": executable file not found in $PATH");
    return p;
  });
  r = RcloneMkdir("x", env, d);
  EXPECT_EQ(r.error().Message(),
            "failed to start rclone: exec: \"rclone\": executable file not found in $PATH");

  // Exit code 0 is not enough for RcloneSize: unreadable output is an error and not a size of
  // zero. Only the prefix is checked, because the remainder depends on the JSON parser.
  fake.SetScript([](const ProcessSpec&) { return Exited(0, "garbage", ""); });
  sz = RcloneSize("", env, d);
  ASSERT_FALSE(sz.ok());
  EXPECT_THAT(sz.error().Message(), ::testing::StartsWith("parse rclone size output: "));
}

// The destination is checked before any process starts. An S3 destination without a bucket gives
// its own error text and leaves the list of runs empty.
TEST(RcloneOpsTest, ConfigFailureRunsNothing) {
  FakeRclone fake;
  const Env env = test::QuietEnv(fake);
  Destination d;
  d.Kind = "s3";
  auto r = RcloneCopyTo("/tmp/x", "x", env, d);
  EXPECT_EQ(r.error().Message(), "s3 bucket is not configured for this destination");
  EXPECT_TRUE(fake.Runs().empty());
}

// The same wish, to skip the certificate check, travels in two ways: for WebDAV as a command line
// flag, for FTP as a key of the remote.
TEST(RcloneOpsTest, WebdavSkipVerifyAddsGlobalOption) {
  FakeRclone fake;
  const Env env = test::QuietEnv(fake);
  Destination d;
  d.Kind = "webdav";
  d.WebDAVURL = "https://dav.example/";
  d.WebDAVSkipCertVerify = true;
  ASSERT_TRUE(RcloneDeleteFile("x", env, d).ok());
  EXPECT_EQ(fake.Runs().at(0).spec.args.back(), "--no-check-certificate");
  d.WebDAVSkipCertVerify = false;
  ASSERT_TRUE(RcloneDeleteFile("x", env, d).ok());
  // Two arguments are the command and its path, so switching the setting off leaves no trace of
  // the flag.
  EXPECT_EQ(fake.Args(1).size(), 2u);

  Destination ftp;
  ftp.Kind = "ftp";
  ftp.FTPHost = "h";
  ftp.FTPUseTLS = ftp.FTPSkipCertVerify = true;
  ASSERT_TRUE(RcloneDeleteFile("x", env, ftp).ok());
  // FTP keeps the plain two arguments even with the check skipped, since the setting is found
  // among the remote's keys instead.
  EXPECT_EQ(fake.Args(2).size(), 2u);
  EXPECT_EQ(fake.Runs().at(2).keys["no_check_certificate"], "true");
}

// The FTP upload creates the parent folders from the top down, one mkdir per level, before it
// copies. For "a/b/c.7z" under "pre" that is "pre/a", then "pre/a/b", then the upload, so three
// runs.
TEST(RcloneOpsTest, FtpUploadMakesEveryParentLevel) {
  FakeRclone fake;
  const Env env = test::QuietEnv(fake);
  Destination d;
  d.Kind = "ftp";
  d.FTPHost = "h";
  d.FTPPathPrefix = "pre";
  // mkdir failures are ignored; the upload still runs.
  fake.SetScript([](const ProcessSpec& s) {
    // Index 0 of the raw arguments is "--config=", so the rclone command is at index 1.
    return s.args.at(1) == "mkdir" ? Exited(1, "", "exists") : Exited(0, "", "");
  });
  ASSERT_TRUE(RcloneCopyTo("/tmp/l", "a/b/c.7z", env, d).ok());
  auto runs = fake.Runs();
  ASSERT_EQ(runs.size(), 3u);
  auto remote = [&](std::size_t i) { return runs[i].remoteName; };
  // Both mkdir runs are compared with the name of run 0, so they have to share one remote name.
  // The upload is compared with its own name, which may differ.
  EXPECT_THAT(fake.Args(0), ElementsAre("mkdir", remote(0) + ":pre/a"));
  EXPECT_THAT(fake.Args(1), ElementsAre("mkdir", remote(0) + ":pre/a/b"));
  EXPECT_THAT(fake.Args(2), ElementsAre("copyto", "/tmp/l", remote(2) + ":pre/a/b/c.7z"));

  // No parent, or the root as parent: no mkdir.
  ASSERT_TRUE(RcloneCopyTo("/tmp/l", "c.7z", env, d).ok());
  ASSERT_TRUE(RcloneCopyTo("/tmp/l", "/c.7z", env, d).ok());
  // Three runs from the first upload plus one for each of these two.
  EXPECT_EQ(fake.Runs().size(), 5u);

  // Mkdir for FTP: one command per level, always success.
  ASSERT_TRUE(RcloneMkdir("/x//y/", env, d).ok());
  // Empty segments are dropped, so "/x//y/" has two levels, "x" and "x/y", which brings 5 runs to
  // 7. The script still fails each mkdir, yet the call reports success.
  EXPECT_EQ(fake.Runs().size(), 7u);
  EXPECT_EQ(fake.Args(6).at(1).substr(fake.Args(6).at(1).find(':')), ":pre/x/y");
  // Other kinds: one command, its outcome returned.
  EXPECT_FALSE(RcloneMkdir("x/y", env, sftpDest()).ok());
}

// Time moves only when the test advances the fake clock, and the scripted rclone blocks until the
// test releases it. The operation therefore runs on its own thread while the test steps through
// the waiting time.
TEST(RcloneOpsTest, HeartbeatsEveryTwentySecondsWhileWaiting) {
  FakeRclone fake;
  FakeClock clock;
  const Env env = test::QuietEnv(fake, clock);
  auto http = std::make_shared<RecordingHttp>();
  APIClient client("https://mgmt.example", "key", http);

  std::promise<void> release;
  // The script is stored as a copyable function, so it needs a shared_future; a plain future could
  // not be captured by value in it.
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> fed;
  fake.SetScript([released, &fed](const ProcessSpec& spec) {
    // rclone's statistics as they come, in pieces that split a line.
    if (spec.onOutput) {
      // The first piece ends in the middle of the total, before its unit and the percentage. The
      // body checked below, "1.0 MiB of 4.0 MiB (25%)", can only come out if the pieces are joined
      // before the line is read.
      spec.onOutput("2027/01/04 22:45:22 NOTICE:     1 MiB / 4");
      spec.onOutput(" MiB, 25%, 1 MiB/s, ETA 3s\n");
    }
    // Tells the test that the statistics have been delivered, so the first heartbeat already
    // carries progress. A promise can be fulfilled just once, so this script serves one run and is
    // replaced before the next operation.
    fed.set_value();
    released.wait();
    return Exited(0, "", "");
  });
  auto op = std::async(std::launch::async, [&] {
    return RcloneCopyTo("/tmp/l", "x", env.WithClient(&client), sftpDest());
  });
  // Without this wait the clock could move before the statistics arrive, and the first body would
  // depend on thread timing.
  fed.get_future().wait();
  // 65 s of waiting: heartbeats at 20, 40 and 60 s.
  for (int i = 1; i <= 3; ++i) {
    // The operation must already be waiting on the clock, or the advance could pass before its
    // wait begins. Waiting for the request count afterwards keeps one step's heartbeat from
    // running into the next.
    ASSERT_TRUE(clock.AwaitWaiters(1));
    clock.Advance(20s);
    ASSERT_TRUE(http->WaitForCount(static_cast<std::size_t>(i)));
  }
  ASSERT_TRUE(clock.AwaitWaiters(1));
  // Brings the total to 65 s, short of the fourth heartbeat at 80 s, so the count must stay at
  // three.
  clock.Advance(5s);
  release.set_value();
  ASSERT_TRUE(op.get().ok());
  EXPECT_EQ(http->Count(), 3u);
  for (const auto& u : http->Urls()) EXPECT_EQ(u, "https://mgmt.example/api/agent/heartbeat");
  EXPECT_EQ(http->Bodies().at(0),
            "{\"current_activity\":\"publishing to destination: 1.0 MiB of 4.0 MiB (25%)\"}");

  // A run within 20 s sends none; without a client none either.
  std::promise<void> release2;
  std::shared_future<void> released2 = release2.get_future().share();
  // Replaces the first script, whose promise is already used up. It blocks in the same way but
  // feeds no statistics.
  fake.SetScript([released2](const ProcessSpec&) {
    released2.wait();
    return Exited(0, "{\"bytes\":7}", "");
  });
  auto size = std::async(std::launch::async,
                         [&] { return RcloneSize("", env.WithClient(&client), sftpDest()); });
  ASSERT_TRUE(clock.AwaitWaiters(1));
  // One second short of the interval. The run then ends, and the count checked at the end of the
  // test must still be three.
  clock.Advance(19s);
  release2.set_value();
  ASSERT_EQ(*size.get(), 7);
  // The second release has already happened, so the script returns at once here.
  auto noClient = std::async(std::launch::async, [&] { return RclonePurge("x", env, sftpDest()); });
  ASSERT_TRUE(noClient.get().ok());
  EXPECT_EQ(http->Count(), 3u);
}

// Statistics are requested only when a client is there to receive heartbeats and the step moves
// data. As they arrive on the same stream as rclone's errors, they have to be filtered out of the
// failure text.
TEST(RcloneOpsTest, TransfersReportStatisticsThatStayOutOfErrorTexts) {
  FakeRclone fake;
  FakeClock clock;
  const Env env = test::QuietEnv(fake, clock);
  auto http = std::make_shared<RecordingHttp>();
  APIClient client("https://mgmt.example", "key", http);
  const std::string stats =
      "2027/01/04 22:45:22 NOTICE:     1.027 MiB / 2.861 MiB, 36%, "
      "1.027 MiB/s, ETA 1s\n";
  // A statistics line stands both before and after the real error, so dropping only the first or
  // only the last one would leave "NOTICE" in the message.
  fake.SetScript([&](const ProcessSpec&) {
    return Exited(1, "",
                  stats + "2027/01/04 22:45:23 ERROR : a.bin: Failed to copy: boom\n" + stats);
  });
  auto up = RcloneCopyTo("/tmp/l", "x", env.WithClient(&client), sftpDest());
  ASSERT_FALSE(up.ok());
  EXPECT_THAT(up.error().Message(), HasSubstr("Failed to copy: boom"));
  EXPECT_THAT(up.error().Message(), ::testing::Not(HasSubstr("NOTICE")));
  const std::vector<std::string> flags = {"--stats", "5s", "--stats-one-line", "--stats-log-level",
                                          "NOTICE"};
  auto args = fake.Args(0);
  // std::search looks for the flags as one unbroken sequence, which also proves that each value
  // directly follows its option.
  EXPECT_TRUE(std::search(args.begin(), args.end(), flags.begin(), flags.end()) != args.end());
  // Without heartbeats to feed, and for steps that move no data, rclone runs as before.
  ASSERT_FALSE(RcloneCopyTo("/tmp/l", "x", env, sftpDest()).ok());
  (void)RcloneDeleteFile("x", env.WithClient(&client), sftpDest());
  // Run 1 is the copy without a client, run 2 the delete with one. Each lacks one of the two
  // conditions.
  for (size_t i : {1, 2}) {
    auto plain = fake.Args(i);
    EXPECT_TRUE(std::find(plain.begin(), plain.end(), "--stats") == plain.end()) << i;
  }
}

// For a local destination the files are copied directly. The stored path may be absolute or
// relative to the folder in UNCPath, and both forms must reach the same file.
TEST(RcloneOpsTest, LocalStorageDownloadsWithoutRclone) {
  FakeRclone fake;
  const Env env = test::QuietEnv(fake);
  test::TempDir dir;
  const std::string stored = dir.WriteFile(paths::Join("store", "db", "x.7z"), "payload");
  dir.WriteFile(paths::Join("store", "pg", "a.txt"), "a");
  dir.WriteFile(paths::Join({"store", "pg", "sub", "b.txt"}, paths::Native()), "b");
  const std::string outside = dir.WriteFile("elsewhere.7z", "outside");
  Destination d;
  d.Kind = "local";
  d.UNCPath = dir.Sub("store");

  ASSERT_TRUE(RcloneCopyFrom(stored, dir.Sub("out1"), env, d).ok());
  EXPECT_EQ(test::ReadFileText(dir.Sub("out1")), "payload");
  ASSERT_TRUE(RcloneCopyFrom(paths::Join("db", "x.7z"), dir.Sub("out2"), env, d).ok());
  EXPECT_EQ(test::ReadFileText(dir.Sub("out2")), "payload");
  // An absolute stored path outside the folder is used as it is.
  ASSERT_TRUE(RcloneCopyFrom(outside, dir.Sub("out3"), env, d).ok());
  EXPECT_EQ(test::ReadFileText(dir.Sub("out3")), "outside");
  // The folder copy goes below the first level: "sub/b.txt" has to arrive with its subfolder.
  ASSERT_TRUE(
      RcloneCopyDirContentsFrom(dir.Sub(paths::Join("store", "pg")), dir.Sub("pgout"), env, d)
          .ok());
  EXPECT_EQ(test::ReadFileText(dir.Sub(paths::Join("pgout", "sub", "b.txt"))), "b");
  auto missing = RcloneCopyFrom("db/none.7z", dir.Sub("out4"), env, d);
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error().Message(), ::testing::StartsWith("open source file: "));
  // Covers all the calls above, including the failed one: the missing file is reported from
  // opening it, not by an rclone run.
  EXPECT_TRUE(fake.Runs().empty());
}

// A remote that answers like SFTP with SHA-1 and MD5 ("hashes" empty: like WebDAV), holds
// what was uploaded under its name, and counts what publishing asks of it.
class PublishRemote {
 public:
  // Installs itself as the fake's script and captures this, so the object has to outlive the runs
  // it answers. Building a second one on the same fake takes over from the first. The hashes are
  // pasted into a JSON array, so they must come already quoted and separated by commas.
  PublishRemote(FakeRclone& fake, std::string hashes) : hashes_(std::move(hashes)) {
    fake.SetScript([this](const ProcessSpec& spec) { return answer(spec); });
  }
  std::string landedSha1;  // what the remote says the landed copy's SHA-1 is
  // Makes the "backend" question, which asks what hashes the storage offers, fail while the other
  // commands go on working.
  bool featuresFail = false;

 private:
  ProcessResult answer(const ProcessSpec& spec) {
    // Skips the leading "--config=" so that index 0 is the command.
    const std::vector<std::string> a(spec.args.begin() + 1, spec.args.end());
    const std::string& op = a.at(0);
    if (op == "backend") {
      if (featuresFail) return Exited(1, "", "connection refused");
      return Exited(0, "{\"Hashes\":[" + hashes_ + "]}", "");
    }
    // The remote's side is "corvane<hex>:..."; a Windows local path has a colon too.
    if (op == "copyto" && a.at(1).rfind("corvane", 0) != 0) {
      // The content is read at upload time and kept without its path. A later download or listing
      // therefore refers to the latest upload, whatever name it asks for.
      uploaded_ = test::ReadFileText(a.at(1));
    } else if (op == "copyto") {
      test::TempDir::WriteFileAt(a.at(2), uploaded_);
    }
    if (op == "lsjson") {
      std::string hashes;
      // A hash is reported only on request, so a publish that forgot to ask for one would find
      // none in the listing.
      if (std::find(a.begin(), a.end(), "--hash-type") != a.end()) {
        hashes = ",\"Hashes\":{\"sha1\":\"" + landedSha1 + "\"}";
      }
      return Exited(0,
                    "{\"Path\":\"x.7z\",\"Size\":" + std::to_string(uploaded_.size()) +
                        ",\"IsDir\":false" + hashes + "}",
                    "");
    }
    // Other commands, among them lsf, moveto and deletefile, succeed with no output. An empty lsf
    // listing lets the publish go on to the move.
    return Exited(0, "", "");
  }

  std::string hashes_;
  std::string uploaded_;
};

// The caller notes the number of runs before a publish and passes it as from, which limits the
// result to that publish's own commands, in order.
std::vector<std::string> commandsFrom(FakeRclone& fake, std::size_t from) {
  std::vector<std::string> ops;
  for (std::size_t i = from; i < fake.Runs().size(); ++i) ops.push_back(fake.Args(i).at(0));
  return ops;
}

// Every rclone call a publish makes costs a round trip: a second copy to the same storage
// makes no call beyond the upload, the name check, the move and one listing that gives the
// landed copy's size and the storage's own hash.
TEST(RcloneOpsTest, PublishCallsPerCopy) {
  // What storages answered about their hashes outlives a single publish. Clearing it here and at
  // the end keeps the expected "backend" calls independent of the order in which tests run.
  ForgetStorageHashesForTest();
  test::TempDir dir;
  const std::string local = dir.WriteFile("x.7z", std::string(5000, 'x'));
  auto sha1 = DigestPath(local, true, HashKind::kSha1);
  ASSERT_TRUE(sha1.ok());
  FakeRclone fake;
  const Env env = test::QuietEnv(fake);
  PublishRemote remote(fake, "\"md5\",\"sha1\"");
  // The fake now confirms the true digest of the local file, so the comparison after the move
  // succeeds.
  remote.landedSha1 = sha1->files.at(0).sha1;
  const Destination d = sftpDest();

  LandingCheck check;
  Status first = RclonePublish(local, "a/x.7z", true, env, d, &check);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  // The storage offers md5 first and sha1 second, yet sha1 is the one requested and compared.
  EXPECT_EQ(check.how, "sha1 of the storage compared");
  EXPECT_THAT(commandsFrom(fake, 0),
              ElementsAre("backend", "copyto", "lsf", "moveto", "lsjson"));
  const std::string remoteName = fake.Runs().back().remoteName;
  EXPECT_EQ(fake.Args(fake.Runs().size() - 1),
            (std::vector<std::string>{"lsjson", remoteName + ":/base/a/x.7z", "--stat",
                                      "--hash-type", "sha1"}));

  // The same storage, named a little differently (case of the host), the next copy.
  Destination same = d;
  // The remembered answer belongs to the server: neither the case of the host nor another path
  // prefix leads to a new question, so "backend" is missing from the expected list.
  same.SFTPHost = "H";
  same.SFTPPathPrefix = "/other";
  std::size_t before = fake.Runs().size();
  ASSERT_TRUE(RclonePublish(local, "a/y.7z", true, env, same, &check).ok());
  EXPECT_THAT(commandsFrom(fake, before), ElementsAre("copyto", "lsf", "moveto", "lsjson"));

  // Another server is asked; a failed question is not remembered.
  Destination other = d;
  other.SFTPHost = "h2";
  // The question is put before the upload and again after the move. With both failing, the landed
  // copy is listed and then deleted, and the publish reports failure.
  remote.featuresFail = true;
  before = fake.Runs().size();
  EXPECT_FALSE(RclonePublish(local, "a/z.7z", true, env, other, &check).ok());
  EXPECT_THAT(commandsFrom(fake, before),
              ElementsAre("backend", "copyto", "lsf", "moveto", "backend", "lsjson", "deletefile"));
  remote.featuresFail = false;
  before = fake.Runs().size();
  ASSERT_TRUE(RclonePublish(local, "a/z2.7z", true, env, other, &check).ok());
  EXPECT_THAT(commandsFrom(fake, before),
              ElementsAre("backend", "copyto", "lsf", "moveto", "lsjson"));

  // A storage's hash that differs fails the copy and removes it, with the exact text.
  remote.landedSha1 = std::string(40, '0');
  before = fake.Runs().size();
  Status bad = RclonePublish(local, "a/w.7z", true, env, d, &check);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(),
            "The copy at a/w.7z does not match what was written: sha1 " + sha1->files.at(0).sha1 +
                " expected, " + std::string(40, '0') + " found");
  EXPECT_THAT(commandsFrom(fake, before),
              ElementsAre("copyto", "lsf", "moveto", "lsjson", "deletefile"));

  // No hash of its own (WebDAV): the listing gives the size, the copy is read back.
  Destination dav;
  dav.Kind = "webdav";
  dav.WebDAVURL = "https://dav.example/remote.php";
  // Takes over the fake's script from remote and answers with an empty hash list.
  PublishRemote plain(fake, "");
  before = fake.Runs().size();
  ASSERT_TRUE(RclonePublish(local, "a/v.7z", true, env, dav, &check).ok());
  // The last copyto is the download. The fake writes back the uploaded bytes, so hashing them
  // gives a match.
  EXPECT_EQ(check.how, "downloaded and hashed");
  EXPECT_THAT(commandsFrom(fake, before),
              ElementsAre("backend", "copyto", "lsf", "moveto", "lsjson", "copyto"));
  // Having no hashes is an answer too and is remembered, unlike a failed question: the second
  // publish skips "backend" but still reads the copy back.
  before = fake.Runs().size();
  ASSERT_TRUE(RclonePublish(local, "a/u.7z", true, env, dav, &check).ok());
  EXPECT_THAT(commandsFrom(fake, before),
              ElementsAre("copyto", "lsf", "moveto", "lsjson", "copyto"));
  ForgetStorageHashesForTest();
}

}  // namespace
}  // namespace cvagent::destinations
