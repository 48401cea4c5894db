// The rclone operations and storage tests against real servers on 127.0.0.1, and the
// obscured passwords against the real rclone.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "common/cleanup.h"
#include "common/crypto.h"
#include "common/digest.h"
#include "common/fs.h"
#include "common/paths.h"
#include "common/process.h"
#include "common/settings.h"
#include "destinations/rclone_common.h"
#include "destinations/rclone_fakes.h"
#include "destinations/speedtest.h"
#include "support/peer_destination.h"
#include "support/peers.h"
#include "support/temp_dir.h"
#include "support/test_env.h"

namespace cvagent::destinations {
namespace {

using namespace std::chrono_literals;
using protocol::Destination;
using ::testing::HasSubstr;
using ::testing::Not;

// The real clock and rclone.
const Env kEnv = test::QuietEnv();

std::string pattern(std::size_t n, int seed) {
  std::string s(n, '\0');
  uint32_t x = static_cast<uint32_t>(seed) * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

ProcessResult runRclone(const std::vector<std::string>& args) {
  ProcessSpec spec;
  spec.program = "rclone";
  spec.args = args;
  spec.timeout = 30s;
  return RunProcess(spec);
}

TEST(RcloneRealTest, ObscuredPasswordsRevealedByRclone) {
  if (!test::HaveProgram("rclone")) GTEST_SKIP() << "rclone is not installed";
  for (const std::string pw : {"plain ASCII pw!", "\xd0\x9f\xd0\xb0\xd1\x80\xd0\xbe\xd0\xbb\xd1\x8c", ""}) {
    // A random IV, and one that makes the text begin with "-" (a first byte of 0xF8), which
    // rclone reads as a flag unless the argument list ends before it.
    for (auto obscured : {rcloneObscure(pw), rcloneObscureWithIV(pw, std::string(16, '\xf8'))}) {
      ASSERT_TRUE(obscured.ok());
      ProcessResult r = runRclone({"reveal", "--", *obscured});
      ASSERT_TRUE(r.ok()) << r.err;
      EXPECT_EQ(r.out, pw + "\n");
    }
  }
}

// One remote kind: how to start its server and how to describe it as a storage.
struct Kind {
  std::string name;
  std::function<test::PeerStart()> start;
  std::function<Destination(const test::Peer&)> dest;
  // Where a storage path lands on the server's disk (empty: not on disk).
  std::function<std::string(const test::Peer&, const std::string&)> onDisk;
  std::function<void(Destination&)> wrongPassword;
};

std::vector<Kind> kinds() {
  return {
      {"webdav", [] { return test::StartWebDAVPeer(false); },
       [](const test::Peer& p) { return test::PeerDestination("webdav", p); },
       [](const test::Peer& p, const std::string& s) { return p.dir + "/store/" + s; },
       [](Destination& d) { d.WebDAVPassword = "wrong-webdav-pw"; }},
      {"sftp", [] { return test::StartSFTPPeer(); },
       [](const test::Peer& p) { return test::PeerDestination("sftp", p); },
       [](const test::Peer& p, const std::string& s) { return p.dir + "/store/" + s; },
       [](Destination& d) { d.SFTPPassword = "wrong-sftp-pw"; }},
      {"s3", [] { return test::StartS3Peer(); },
       [](const test::Peer& p) { return test::PeerDestination("s3", p, "daily/"); },
       [](const test::Peer&, const std::string&) { return std::string(); },
       [](Destination& d) { d.S3Bucket = "no-such-bucket"; }},
      {"ftp", [] { return test::StartFTPPeer(false); },
       [](const test::Peer& p) { return test::PeerDestination("ftp", p); },
       [](const test::Peer& p, const std::string& s) { return p.dir + "/store/" + s; },
       [](Destination& d) { d.FTPPassword = "wrong-ftp-pw"; }},
      {"smb", [] { return test::StartSMBPeer(); },
       [](const test::Peer& p) {
         // The UNC path has no port: rclone takes it from its environment for the test.
         ::setenv("RCLONE_SMB_PORT", std::to_string(p.port).c_str(), 1);
         Destination d;
         d.Kind = "smb";
         d.UNCPath = "\\\\127.0.0.1\\backup\\store";
         d.Username = p.user;
         d.Password = p.password;
         return d;
       },
       [](const test::Peer& p, const std::string& s) { return p.dir + "/store/" + s; },
       [](Destination& d) { d.Password = "wrong-smb-pw"; }},
  };
}

class RclonePeerTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (!test::HaveProgram("rclone")) GTEST_SKIP() << "rclone is not installed";
    for (auto& k : kinds()) {
      if (k.name == GetParam()) kind_ = k;
    }
    test::PeerStart started = kind_.start();
    if (!started.skipReason.empty()) GTEST_SKIP() << started.skipReason;
    ASSERT_TRUE(started.error.empty()) << started.error;
    peer_ = std::move(started.peer);
    // An FTP server creates no missing parents, so the storage's folder must exist.
    if (GetParam() == "ftp") std::filesystem::create_directories(peer_->dir + "/store");
    dest_ = kind_.dest(*peer_);
  }
  void TearDown() override { ::unsetenv("RCLONE_SMB_PORT"); }

  Kind kind_;
  std::unique_ptr<test::Peer> peer_;
  Destination dest_;
  test::TempDir local_;
};

TEST_P(RclonePeerTest, UploadDownloadSizeMovePurge) {
  const std::string big = pattern(3 * 1024 * 1024 + 5, 1);
  const std::string file = local_.WriteFile("up.bin", big);
  local_.WriteFile("tree/a.txt", "alpha");
  local_.WriteFile("tree/sub/b.bin", pattern(70000, 2));
  local_.WriteFile("tree/sub/deeper/c.txt", "");

  Status s = RcloneCopyTo(file, "db/2024/x.7z", kEnv, dest_);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  if (GetParam() == "ftp") {
    // pyftpdlib answers 501 rather than 550 for a missing folder, so rclone cannot tell
    // that a folder upload's target is missing and must be made; the levels are made first.
    ASSERT_TRUE(RcloneMkdir("pg/run1", kEnv, dest_).ok());
  }
  s = RcloneCopyDirContents(local_.Sub("tree"), "pg/run1", kEnv, dest_);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  const std::string disk = kind_.onDisk(*peer_, "db/2024/x.7z");
  if (!disk.empty()) {
    EXPECT_EQ(test::ReadFileText(disk), big);
  }

  s = RcloneCopyFrom("db/2024/x.7z", local_.Sub("down.bin"), kEnv, dest_);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_EQ(test::ReadFileText(local_.Sub("down.bin")), big);
  s = RcloneCopyDirContentsFrom("pg/run1", local_.Sub("back"), kEnv, dest_);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_EQ(test::ReadFileText(local_.Sub("back/a.txt")), "alpha");
  EXPECT_EQ(test::ReadFileText(local_.Sub("back/sub/b.bin")), pattern(70000, 2));

  auto size = RcloneSize("", kEnv, dest_);
  ASSERT_TRUE(size.ok()) << size.error().Message();
  EXPECT_EQ(*size, static_cast<int64_t>(big.size() + 5 + 70000));
  auto sub = RcloneSize("pg", kEnv, dest_);
  ASSERT_TRUE(sub.ok()) << sub.error().Message();
  EXPECT_EQ(*sub, 70005);

  s = RcloneMoveTo("db/2024/x.7z", "db/x-old.7z", kEnv, dest_);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  s = RcloneCopyFrom("db/x-old.7z", local_.Sub("moved.bin"), kEnv, dest_);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_EQ(test::ReadFileText(local_.Sub("moved.bin")), big);
  auto old = RcloneSize("db/2024", kEnv, dest_);
  EXPECT_TRUE(!old.ok() || *old == 0) << "the source of the move is still there";

  s = RclonePurge("pg", kEnv, dest_);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  auto again = RclonePurge("pg", kEnv, dest_);
  auto moveMissing = RcloneMoveTo("nothing", "else", kEnv, dest_);
  if (GetParam() == "s3") {
    // Object stores have no folders: a missing one is an empty one.
    EXPECT_TRUE(again.ok());
  } else {
    ASSERT_FALSE(again.ok());
    std::cout << "[" << GetParam() << "] purge of a missing folder: " << again.error().Message()
              << "\n";
    EXPECT_TRUE(again.error().Is(ErrorKind::kNotFound)) << again.error().Message();
    ASSERT_FALSE(moveMissing.ok());
    // rclone's own WebDAV server refuses the move of a missing folder with 403, not 404.
    if (GetParam() != "webdav") {
      EXPECT_TRUE(moveMissing.error().Is(ErrorKind::kNotFound)) << moveMissing.error().Message();
    }
  }

  s = RcloneDeleteFile("db/x-old.7z", kEnv, dest_);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  size = RcloneSize("", kEnv, dest_);
  ASSERT_TRUE(size.ok());
  EXPECT_EQ(*size, 0);
}

// Two writers with one name (two agents in one second, two records of one folder): the
// later one fails, whether it comes after the first or races it, and the first one's object
// stays whole; a folder is never merged into another.
TEST_P(RclonePeerTest, PublishNeverReplacesAnObject) {
  const std::string first = local_.WriteFile("first.7z", pattern(4000, 3));
  const std::string second = local_.WriteFile("second.7z", pattern(3000, 4));
  local_.WriteFile("tree/a.txt", "alpha");
  if (GetParam() == "ftp") {
    ASSERT_TRUE(RcloneMkdir("app", kEnv, dest_).ok());
  }
  Status s = RclonePublish(first, "app/20261218_101500.7z", true, kEnv, dest_);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  s = RclonePublish(second, "app/20261218_101500.7z", true, kEnv, dest_);
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(s.error().Message(), ::testing::HasSubstr("already exists"));

  // The race: another writer takes the name while this copy travels.
  static const Destination* racer;
  static std::string racerFile;
  racer = &dest_;
  racerFile = first;
  rclonePublishBeforeMoveForTest = [](const std::string& subPath) {
    ASSERT_TRUE(RcloneCopyTo(racerFile, subPath, kEnv, *racer).ok());
  };
  s = RclonePublish(second, "app/20261218_101501.7z", true, kEnv, dest_);
  rclonePublishBeforeMoveForTest = nullptr;
  ASSERT_FALSE(s.ok());
  for (const std::string name : {"20261218_101500.7z", "20261218_101501.7z"}) {
    ASSERT_TRUE(RcloneCopyFrom("app/" + name, local_.Sub("back-" + name), kEnv, dest_).ok());
    EXPECT_EQ(test::ReadFileText(local_.Sub("back-" + name)), pattern(4000, 3)) << name;
  }

  // Another writer replaces the object right after the move: what is found under the name
  // then is not the one uploaded, and that is a failure, never a success.
  class RacingRunner : public ProcessRunner {
   public:
    RacingRunner(std::string file, const Destination& d) : file_(std::move(file)), d_(d) {}
    ProcessResult Run(const ProcessSpec& spec) override {
      ProcessResult r = RealProcessRunner().Run(spec);
      const auto& a = spec.args;
      if (!raced_ && std::find(a.begin(), a.end(), "moveto") != a.end()) {
        raced_ = true;
        EXPECT_TRUE(RcloneCopyTo(file_, "app/20261218_101502.7z", kEnv, d_).ok());
      }
      return r;
    }
    std::string file_;
    const Destination& d_;
    bool raced_ = false;
  } racing(first, dest_);
  s = RclonePublish(second, "app/20261218_101502.7z", true, test::QuietEnv(racing), dest_);
  EXPECT_TRUE(racing.raced_);
  EXPECT_FALSE(s.ok());
  if (GetParam() == "ftp") {
    ASSERT_TRUE(RcloneMkdir("pg", kEnv, dest_).ok());
  }
  ASSERT_TRUE(RclonePublish(local_.Sub("tree"), "pg/run", false, kEnv, dest_).ok());
  local_.WriteFile("tree2/b.txt", "beta");
  ASSERT_FALSE(RclonePublish(local_.Sub("tree2"), "pg/run", false, kEnv, dest_).ok());
  auto size = RcloneSize("pg/run", kEnv, dest_);
  ASSERT_TRUE(size.ok());
  EXPECT_EQ(*size, 5);  // alpha only: nothing merged
  // No temporary name is left behind by the failed attempts.
  for (const std::string folder : {"app", "pg"}) {
    auto names = RcloneListNames(folder, kEnv, dest_);
    ASSERT_TRUE(names.ok());
    for (const std::string& n : *names) EXPECT_EQ(n.find(".cvpart-"), std::string::npos) << n;
  }
}

// A copy changed on the remote after it landed (one byte flipped, cut short, replaced by
// another of the same size) is never a success: the backend's hash or the downloaded bytes
// show it, the copy is removed, and clean copies pass without a false alarm.
TEST_P(RclonePeerTest, PublishChecksTheCopyWhereItLanded) {
  enum Tamper { kNone, kFlip, kTruncate, kReplace };
  static Tamper tamper;
  static const Destination* where;
  static test::TempDir* scratch;
  static std::string tampered;  // the remote file changed
  where = &dest_;
  scratch = &local_;
  static std::function<std::string(const std::string&)> diskOf;
  diskOf = [this](const std::string& sub) { return kind_.onDisk(*peer_, sub); };
  landedBeforeCheckForTest = [](const std::string& subPath) {
    if (tamper == kNone) return;
    auto size = RcloneSize(subPath + "/sub/b.bin", kEnv, *where);
    const std::string file = size.ok() && *size > 0 ? subPath + "/sub/b.bin" : subPath;
    tampered = file;
    std::string disk = diskOf(file);
    const bool onDisk = !disk.empty();
    if (!onDisk) {
      // An object store: the object is fetched, changed and put back in its place.
      disk = scratch->Sub("tamper-" + randomHex(4));
      ASSERT_TRUE(RcloneCopyFrom(file, disk, kEnv, *where).ok());
    }
    std::string data = test::ReadFileText(disk);
    if (tamper == kFlip) data[data.size() / 2] ^= 0x01;
    if (tamper == kTruncate) data.resize(data.size() - 1);
    if (tamper == kReplace) data = std::string(data.size(), 'R');
    std::filesystem::remove(disk);
    test::TempDir::WriteFileAt(disk, data);
    if (!onDisk) {
      ASSERT_TRUE(RcloneDeleteFile(file, kEnv, *where).ok());
      ASSERT_TRUE(RcloneCopyTo(disk, file, kEnv, *where).ok());
    }
  };
  const std::string file = local_.WriteFile("copy.7z", pattern(200000, 7));
  local_.WriteFile("tree/a.txt", "alpha");
  local_.WriteFile("tree/sub/b.bin", pattern(70000, 8));
  const std::string tree = local_.Sub("tree");
  if (GetParam() == "ftp") {
    ASSERT_TRUE(RcloneMkdir("land", kEnv, dest_).ok());
  }
  int n = 0;
  for (const Tamper t : {kNone, kFlip, kTruncate, kReplace}) {
    for (const bool isFile : {true, false}) {
      // Which check the storage gets: its own hash where rclone has one for it, for a
      // folder's files below sub-folders too.
      const std::string how = GetParam() == "sftp"           ? "sha1 of the storage compared"
                              : GetParam() == "s3"           ? "md5 of the storage compared"
                                                             : "downloaded and hashed";
      SCOPED_TRACE(fmt::format("tamper {} {}", static_cast<int>(t), isFile ? "file" : "folder"));
      tamper = t;
      tampered.clear();
      const std::string sub = "land/" + std::to_string(++n) + (isFile ? ".7z" : "");
      LandingCheck check;
      Status st = RclonePublish(isFile ? file : tree, sub, isFile, kEnv, dest_, &check);
      auto expected = DigestPath(isFile ? file : tree, isFile);
      ASSERT_TRUE(expected.ok());
      if (t == kNone) {
        ASSERT_TRUE(st.ok()) << st.error().Message();
        EXPECT_EQ(check.how, how);
        ASSERT_TRUE(check.digest.has_value());
        EXPECT_EQ(check.digest->sha256, expected->sha256);
        continue;
      }
      ASSERT_FALSE(st.ok()) << "a changed copy passed";
      EXPECT_FALSE(tampered.empty());
      const std::string text = st.error().Message();
      if (t == kTruncate) {
        // Cut short: the size after the move tells, or (where the server still gives the
        // old size) the hash or the short read back does.
        EXPECT_THAT(text, ::testing::AnyOf(HasSubstr("is not the one uploaded"),
                                           HasSubstr("does not match what was written"),
                                           HasSubstr("could not be read back to check it")));
        continue;
      }
      const std::string named = how.substr(0, how.find(' '));
      EXPECT_THAT(text, HasSubstr("The copy at " + (how[0] == 'd' ? sub : tampered) +
                                  " does not match what was written: " +
                                  (how[0] == 'd' ? std::string("sha256") : named) + " "));
      if (how[0] == 'd') {
        EXPECT_THAT(text, HasSubstr(expected->sha256 + " expected, "));
      }
      // The bad copy is gone; nothing of a temporary name is left.
      auto left = RcloneListNames("land", kEnv, dest_);
      ASSERT_TRUE(left.ok());
      for (const std::string& name : *left) {
        EXPECT_NE(name, paths::Base(sub)) << "the bad copy is still there";
        EXPECT_NE(name, paths::Base(sub) + "/") << "the bad copy is still there";
        EXPECT_EQ(name.find(".cvpart-"), std::string::npos) << name;
      }
    }
  }
  // A size-only check, where the operator chose it, sees a cut but not a flipped byte on a
  // remote without a hash of its own; remotes with one are still checked by it.
  landingCheckSizeOnly = true;
  tamper = kFlip;
  LandingCheck check;
  Status st = RclonePublish(file, "land/size-only.7z", true, kEnv, dest_, &check);
  landingCheckSizeOnly = false;
  landedBeforeCheckForTest = nullptr;
  tamper = kNone;
  if (GetParam() != "sftp" && GetParam() != "s3") {
    ASSERT_TRUE(st.ok()) << st.error().Message();
    EXPECT_EQ(check.how, "size only (LANDING_CHECK=size)");
  } else {
    EXPECT_FALSE(st.ok());
  }
  // Clean copies: no false alarm.
  for (int i = 0; i < 10; ++i) {
    const std::string f = local_.WriteFile("clean" + std::to_string(i), pattern(1000 * i + 1, i));
    Status ok = RclonePublish(f, "land/clean" + std::to_string(i), true, kEnv, dest_);
    EXPECT_TRUE(ok.ok()) << i << ": " << ok.error().Message();
  }
}

TEST_P(RclonePeerTest, AccessAndSpeedTests) {
  Status w = RcloneTestWritable(kEnv, dest_);
  ASSERT_TRUE(w.ok()) << w.error().Message();
  auto speed = RunSpeedTest(2, 2, kEnv, dest_);
  if (GetParam() == "smb") {
    // SMB shares are measured through the file system, where this machine cannot mount
    // them.
    ASSERT_FALSE(speed.ok());
    EXPECT_THAT(speed.error().Message(), ::testing::StartsWith("upload attempt 1/2 failed: "));
  } else {
    ASSERT_TRUE(speed.ok()) << speed.error().Message();
    std::cout << "[" << GetParam() << "] speed test: " << *speed << " MB/s\n";
    EXPECT_GT(*speed, 0.0);
  }
  auto size = RcloneSize("", kEnv, dest_);
  ASSERT_TRUE(size.ok()) << size.error().Message();
  EXPECT_EQ(*size, 0) << "test files were left behind";

  Destination bad = dest_;
  kind_.wrongPassword(bad);
  auto r = RcloneTestWritable(kEnv, bad);
  ASSERT_FALSE(r.ok());
  std::cout << "[" << GetParam() << "] wrong credentials: " << r.error().Message() << "\n";
  EXPECT_THAT(r.error().Message(), HasSubstr("(exit code "));
  EXPECT_THAT(r.error().Message(), Not(HasSubstr("wrong-")));
  EXPECT_THAT(r.error().Message(), Not(HasSubstr(peer_->password.empty() ? "\x01" : peer_->password)));
  EXPECT_FALSE(RunSpeedTest(1, 1, kEnv, bad).ok());
}

// The real rclone behind a wrapper that records, at the moment rclone starts, its command
// line, the remote's variables in its environment and what the temporary folder holds; the
// wrapper also gives rclone a home of its own, to see that nothing is written there either.
TEST_P(RclonePeerTest, CredentialsNeverOnDiskNorOnTheCommandLine) {
  const std::string secret = GetParam() == "s3" ? peer_->secretKey : peer_->password;
  ASSERT_FALSE(secret.empty());
  test::TempDir tmp, home, records;
  const std::string script = fmt::format(
      "#!/bin/sh\n"
      "printf '%s\\n' \"$@\" >> {0}/args\n"
      "env | grep '^RCLONE_CONFIG_' >> {0}/env\n"
      "ls -A \"$TMPDIR\" >> {0}/tmp-listing\n"
      "HOME={1} XDG_CONFIG_HOME={1}/.config exec rclone \"$@\"\n",
      records.path(), home.path());
  const std::string wrapper = records.WriteFile("rclone-wrapper", script);
  ::chmod(wrapper.c_str(), 0755);
  const std::string savedBinary = rcloneBinaryPath;
  const char* savedTmp = std::getenv("TMPDIR");
  const std::string savedTmpText = savedTmp != nullptr ? savedTmp : "";
  rcloneBinaryPath = wrapper;
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  Cleanup restore([binary = savedBinary, tmpText = savedTmpText, hadTmp = savedTmp != nullptr] {
    rcloneBinaryPath = binary;
    if (hadTmp) {
      ::setenv("TMPDIR", tmpText.c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  });

  const std::string file = local_.WriteFile("up.bin", "payload");
  if (GetParam() == "ftp") {
    ASSERT_TRUE(RcloneMkdir("sec", kEnv, dest_).ok());
  }
  Status s = RcloneCopyTo(file, "sec/up.bin", kEnv, dest_);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  auto size = RcloneSize("sec", kEnv, dest_);
  ASSERT_TRUE(size.ok()) << size.error().Message();
  EXPECT_EQ(*size, 7);
  s = RcloneDeleteFile("sec/up.bin", kEnv, dest_);
  ASSERT_TRUE(s.ok()) << s.error().Message();

  const std::string args = test::ReadFileText(records.Sub("args"));
  ASSERT_THAT(args, HasSubstr("--config=\n"));
  EXPECT_THAT(args, Not(HasSubstr(secret)));
  const std::string env = test::ReadFileText(records.Sub("env"));
  EXPECT_THAT(env, HasSubstr("_TYPE=" + GetParam() + "\n"));
  if (GetParam() == "s3") {
    EXPECT_THAT(env, HasSubstr("_SECRET_ACCESS_KEY=" + secret + "\n"));  // plain, as rclone needs
  } else {
    EXPECT_THAT(env, HasSubstr("_PASS="));
    EXPECT_THAT(env, Not(HasSubstr(secret))) << "passwords travel obscured";
  }
  EXPECT_EQ(test::ReadFileText(records.Sub("tmp-listing")), "")
      << "no file in the temporary folder while rclone ran";
  EXPECT_TRUE(std::filesystem::is_empty(FsPath(tmp.path())));
  EXPECT_TRUE(std::filesystem::is_empty(FsPath(home.path()))) << "rclone wrote a file of its own";
}

INSTANTIATE_TEST_SUITE_P(Kinds, RclonePeerTest,
                         ::testing::Values("webdav", "sftp", "s3", "ftp", "smb"),
                         [](const auto& info) { return std::string(info.param); });

TEST(RcloneTlsTest, WebdavSelfSignedNeedsSkipVerify) {
  if (!test::HaveProgram("rclone")) GTEST_SKIP() << "rclone is not installed";
  test::PeerStart started = test::StartWebDAVPeer(true);
  if (!started.skipReason.empty()) GTEST_SKIP() << started.skipReason;
  ASSERT_TRUE(started.error.empty()) << started.error;
  Destination d;
  d.Kind = "webdav";
  d.WebDAVURL = started.peer->url;
  d.WebDAVUsername = started.peer->user;
  d.WebDAVPassword = started.peer->password;
  auto r = RcloneTestWritable(kEnv, d);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().Message(), HasSubstr("certificate"));
  d.WebDAVSkipCertVerify = true;
  r = RcloneTestWritable(kEnv, d);
  EXPECT_TRUE(r.ok()) << r.error().Message();
}

TEST(RcloneTlsTest, FtpExplicitTls) {
  if (!test::HaveProgram("rclone")) GTEST_SKIP() << "rclone is not installed";
  test::PeerStart started = test::StartFTPPeer(true);
  if (!started.skipReason.empty()) GTEST_SKIP() << started.skipReason;
  ASSERT_TRUE(started.error.empty()) << started.error;
  Destination d;
  d.Kind = "ftp";
  d.FTPHost = started.peer->host;
  d.FTPPort = started.peer->port;
  d.FTPUsername = started.peer->user;
  d.FTPPassword = started.peer->password;
  // The server insists on TLS.
  auto r = RcloneTestWritable(kEnv, d);
  ASSERT_FALSE(r.ok());
  d.FTPUseTLS = true;
  r = RcloneTestWritable(kEnv, d);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().Message(), HasSubstr("certificate"));
  d.FTPSkipCertVerify = true;
  r = RcloneTestWritable(kEnv, d);
  EXPECT_TRUE(r.ok()) << r.error().Message();
  test::TempDir local;
  // Small on purpose: pyftpdlib's TLS data channel loses the tail of larger uploads from
  // rclone (which notices: "corrupted on transfer: sizes differ").
  const std::string data = pattern(3000, 9);
  Status up = RcloneCopyTo(local.WriteFile("f", data), "t/f", kEnv, d);
  ASSERT_TRUE(up.ok()) << up.error().Message();
  EXPECT_EQ(test::ReadFileText(started.peer->dir + "/t/f"), data);
}

TEST(RcloneSilentServerTest, KilledAtTheLimit) {
  if (!test::HaveProgram("rclone")) GTEST_SKIP() << "rclone is not installed";
  test::SilentServer silent;
  // Every limit cut to 3 s: the kill at the limit is what is tested, not the limit itself.
  test::CappedRunner capped(RealProcessRunner(), 3s);
  const Env env = test::QuietEnv(capped);
  std::vector<Destination> dests(3);
  dests[0].Kind = "sftp";
  dests[0].SFTPHost = "127.0.0.1";
  dests[0].SFTPPort = silent.port();
  dests[1].Kind = "ftp";
  dests[1].FTPHost = "127.0.0.1";
  dests[1].FTPPort = silent.port();
  dests[2].Kind = "webdav";
  dests[2].WebDAVURL = fmt::format("http://127.0.0.1:{}/", silent.port());
  test::TempDir local;
  const std::string file = local.WriteFile("f", "x");
  for (const auto& d : dests) {
    SCOPED_TRACE(d.Kind);
    auto start = std::chrono::steady_clock::now();
    Status s = RcloneCopyTo(file, "f", env, d);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(s.ok());
    // The text names the transfer's own limit; the runner cut it short.
    EXPECT_EQ(s.error().Message(), "rclone command timed out after 6h0m0s");
    EXPECT_LT(took, 15s);
  }
}

// Throughput figures for the local copy and the local speed test, side by side with cp and
// dd on the same file system. Run with --gtest_also_run_disabled_tests.
TEST(RclonePerfTest, DISABLED_LocalCopyAndSpeedFigures) {
  test::TempDir dir;
  const std::string src = dir.Sub("src.bin");
  {
    ProcessSpec mk;
    mk.program = "dd";
    mk.args = {"if=/dev/urandom", "of=" + src, "bs=1M", "count=1024", "status=none"};
    ASSERT_TRUE(RunProcess(mk).ok());
  }
  // This machine is a virtual one whose host takes idle guest memory back: a write into
  // pages the guest has not used for a moment costs several times more. Before each tool a
  // 300 MiB write, flushed and deleted, leaves both the same recently used memory.
  auto warm = [&] {
    ProcessSpec spec;
    spec.program = "dd";
    spec.args = {"if=/dev/zero", "of=" + dir.Sub("warm.bin"), "bs=1M", "count=300",
                 "conv=fdatasync", "status=none"};
    EXPECT_TRUE(RunProcess(spec).ok());
    std::filesystem::remove(FsPath(dir.Sub("warm.bin")));
  };
  auto seconds = [](auto d) { return std::chrono::duration<double>(d).count(); };
  auto timeIt = [&](const std::function<void()>& fn) {
    ProcessSpec sync;
    sync.program = "sync";
    (void)RunProcess(sync);
    warm();
    auto t0 = std::chrono::steady_clock::now();
    fn();
    return seconds(std::chrono::steady_clock::now() - t0);
  };
  // Best of five rounds each, alternating which copy goes first.
  double bestCp = 1e9, bestOurs = 1e9;
  auto cpOnce = [&] {
    double t = timeIt([&] {
      ProcessSpec spec;
      spec.program = "cp";
      spec.args = {src, dir.Sub("cp.bin")};
      EXPECT_TRUE(RunProcess(spec).ok());
    });
    std::filesystem::remove(FsPath(dir.Sub("cp.bin")));
    bestCp = std::min(bestCp, t);
  };
  auto oursOnce = [&] {
    double t = timeIt([&] { EXPECT_TRUE(copyFileWithError(src, dir.Sub("ours.bin")).ok()); });
    std::filesystem::remove(FsPath(dir.Sub("ours.bin")));
    bestOurs = std::min(bestOurs, t);
  };
  for (int round = 0; round < 5; ++round) {
    if (round % 2 == 0) {
      cpOnce();
      oursOnce();
    } else {
      oursOnce();
      cpOnce();
    }
  }
  std::cout << fmt::format("1 GiB copy, best of 5: cp {:.0f} MB/s, copyFileWithError {:.0f} MB/s "
                           "({:.2f}x cp)\n",
                           1024 / bestCp, 1024 / bestOurs, bestCp / bestOurs);
  EXPECT_GE(bestCp / bestOurs, 0.9);
  std::filesystem::remove(FsPath(src));

  // The usual disk write test: dd's own timing (its last line: "... bytes ... copied, S s,
  // ...") of 100 MiB in 1 MiB blocks including the final flush, which leaves out its
  // start-up. Like the speed test, each round is the mean of three writes; the order
  // alternates and the best of five rounds counts: the machine is shared.
  Destination d;
  d.Kind = "local";
  d.UNCPath = dir.path();
  auto ddMean = [&]() -> double {
    double sum = 0;
    for (int i = 0; i < 3; ++i) {
      ProcessSpec spec;
      spec.program = "dd";
      spec.args = {"if=/dev/zero", "of=" + dir.Sub("dd.bin"), "bs=1M", "count=100",
                   "conv=fdatasync"};
      ProcessResult r = RunProcess(spec);
      EXPECT_TRUE(r.ok()) << r.err;
      std::size_t at = r.err.find("copied, ");
      if (at == std::string::npos) return 0;
      sum += 100 / std::stod(r.err.substr(at + 8));
      std::filesystem::remove(FsPath(dir.Sub("dd.bin")));
    }
    return sum / 3;
  };
  auto oursMean = [&]() -> double {
    auto speed = RunSpeedTest(100, 3, kEnv, d);
    EXPECT_TRUE(speed.ok());
    return speed.ok() ? *speed : 0;
  };
  double bestDd = 0, bestOurs2 = 0;
  for (int round = 0; round < 5; ++round) {
    warm();
    if (round % 2 == 0) {
      bestDd = std::max(bestDd, ddMean());
      warm();
      bestOurs2 = std::max(bestOurs2, oursMean());
    } else {
      bestOurs2 = std::max(bestOurs2, oursMean());
      warm();
      bestDd = std::max(bestDd, ddMean());
    }
  }
  std::cout << fmt::format("100 MiB local write, best of 5: dd {:.0f} MiB/s, RunSpeedTest {:.0f} "
                           "MiB/s ({:.2f}x dd)\n",
                           bestDd, bestOurs2, bestOurs2 / bestDd);
  EXPECT_NEAR(bestOurs2 / bestDd, 1.0, 0.15);
}

}  // namespace
}  // namespace cvagent::destinations
