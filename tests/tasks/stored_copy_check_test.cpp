// Every copy checked where it landed: the digest taken while copying (or once a tool ended),
// the copy read back through the opened storage, and a copy changed after it landed failed
// and removed.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "common/crypto.h"
#include "common/digest.h"
#include "common/fs.h"
#include "common/paths.h"
#include "common/settings.h"
#include "support/recording_log.h"
#include "support/temp_dir.h"
#include "support/test_env.h"
#include "support/test_paths.h"
#include "tasks/engine.h"
#include "tasks/ledger.h"
#include "tasks/multidest.h"
#include "tasks/output.h"
#include "tasks/publish.h"

namespace cvagent::tasks {
namespace {

using protocol::Target;
using protocol::Task;
using test::RecordingLog;
using test::TempDir;
using ::testing::HasSubstr;

namespace fs = std::filesystem;

Target LocalTarget(const std::string& root) {
  Target t;
  t.Destination.Kind = "local";
  t.Destination.UNCPath = root;
  t.ResolvedPath = root;
  return t;
}

std::string Hex(std::string_view data) { return HexEncode(Sha256(data)); }

// What a test does to a copy once it landed: the file (or, for a folder, one file in it).
enum class Tamper { kNone, kFlip, kTruncate, kReplace };
Tamper gTamper = Tamper::kNone;
std::string gTampered;      // the file changed
std::string gTamperedHash;  // and the digest of what it then held

void TamperFile(const std::string& file) {
  std::string data = test::ReadFileText(file);
  if (gTamper == Tamper::kFlip) data[data.size() / 2] ^= 0x01;
  if (gTamper == Tamper::kTruncate) data.resize(data.size() - 1);
  if (gTamper == Tamper::kReplace) {
    // Another file of the same size under the same name, as a remote that replaced it.
    fs::remove(FsPath(file));
    data = std::string(data.size(), 'R');
  }
  std::ofstream(FsPath(file), std::ios::binary | std::ios::trunc) << data;
  gTampered = file;
  gTamperedHash = Hex(data);
}

void TamperLanded(const std::string& where) {
  if (gTamper == Tamper::kNone) return;
  const fs::path p = FsPath(where);
  if (fs::is_directory(p)) {
    TamperFile(paths::Join(where, paths::Join("sub", "1.dat")));
  } else {
    TamperFile(where);
  }
}

class LandingTest : public ::testing::Test {
 protected:
  void SetUp() override { landedBeforeCheckForTest = TamperLanded; }
  void TearDown() override {
    landedBeforeCheckForTest = nullptr;
    gTamper = Tamper::kNone;
    reportSha256Setting = false;
  }
  Env env() { return test::QuietEnv(RealProcessRunner(), SystemClock(), log); }
  std::string Tree() {
    const std::string tree = src.Sub("dir");
    TempDir::WriteFileAt(paths::Join(tree, "toc.dat"), "toc");
    TempDir::WriteFileAt(paths::Join(paths::Join(tree, "sub"), "1.dat"), "one-two-three");
    fs::create_directories(FsPath(paths::Join(tree, "empty")));
    return tree;
  }
  TempDir src, storeA, storeB;
  RecordingLog log;
};

TEST(DigestTest, AFoldersDigestIsOverItsSortedManifest) {
  TempDir d;
  TempDir::WriteFileAt(d.Sub(paths::Join("t", paths::Join("b", "x"))), "xx");
  TempDir::WriteFileAt(d.Sub(paths::Join("t", "a")), "a");
  fs::create_directories(FsPath(d.Sub(paths::Join("t", "empty"))));
  auto got = DigestPath(d.Sub("t"), false);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  const std::string manifest = "a\t1\t" + Hex("a") + "\nb/x\t2\t" + Hex("xx") + "\n";
  EXPECT_EQ(got->sha256, Hex(manifest));
  EXPECT_EQ(got->size, 3);
  // A file's digest is its bytes'; md5 and sha1 when asked for.
  const std::string f = d.WriteFile("f", "abc");
  got = DigestPath(f, true, HashKind::kMd5);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->sha256, Hex("abc"));
  EXPECT_EQ(got->files.at(0).md5, "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(got->files.at(0).sha1, "");
  got = DigestPath(f, true, HashKind::kSha1);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->files.at(0).sha1, "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_TRUE(got->Has(HashKind::kSha1) && got->Has(HashKind::kSha256));
  EXPECT_FALSE(got->Has(HashKind::kMd5));
  // Hashing beside the copy gives the same digest, pieces of any size and many of them.
  BackgroundDigester bg;
  std::string all;
  for (int i = 0; i < 200; ++i) {
    const std::string piece(static_cast<size_t>(i * 37 % 5000), static_cast<char>(i));
    bg.Update(piece);
    all += piece;
  }
  const FileDigest fd = bg.Finish("x");
  EXPECT_EQ(fd.sha256, Hex(all));
  EXPECT_EQ(fd.size, static_cast<int64_t>(all.size()));
  EXPECT_EQ(fd.rel, "x");
  // A renamed file changes a folder's digest even with the same bytes.
  fs::rename(FsPath(d.Sub(paths::Join("t", "a"))), FsPath(d.Sub(paths::Join("t", "c"))));
  auto renamed = DigestPath(d.Sub("t"), false);
  ASSERT_TRUE(renamed.ok());
  EXPECT_NE(renamed->sha256, Hex(manifest));
}

// A copy changed after it landed (a byte flipped, cut short, replaced) fails its own storage
// with the expected and the found digest and is removed; the other storage keeps its good
// copy and the unit stays a success there.
TEST_F(LandingTest, AChangedCopyFailsItsStorageAndIsRemoved) {
  const std::string content(100000, 'd');
  const std::string file = src.WriteFile("x.dump", content);
  const std::string tree = Tree();
  Task task;
  task.Targets = {LocalTarget(storeA.path()), LocalTarget(storeB.path())};
  struct Case {
    Tamper t;
    const char* name;
  };
  int n = 0;
  for (const Case c : {Case{Tamper::kFlip, "flip"}, Case{Tamper::kTruncate, "truncate"},
                       Case{Tamper::kReplace, "replace"}}) {
    for (const bool isFile : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (isFile ? " file" : " folder"));
      const std::string rel = "db/" + std::to_string(++n) + (isFile ? ".dump" : "");
      // Only the first storage's copy is changed.
      static int calls;
      static Tamper which;
      calls = 0;
      which = c.t;
      landedBeforeCheckForTest = [](const std::string& where) {
        gTamper = calls++ == 0 ? which : Tamper::kNone;
        TamperLanded(where);
      };
      gTampered.clear();
      auto results = PublishToTargets(env(), isFile ? file : tree, rel, isFile, "db", task);
      ASSERT_EQ(results.size(), 2u);
      const std::string where = paths::Join(storeA.path(), paths::Join("db", paths::Base(rel)));
      ASSERT_EQ(results[0].Status, "failed");
      EXPECT_THAT(*results[0].ErrorMessage,
                  HasSubstr("Dump succeeded locally, but publishing to this storage failed: "
                            "The copy at " +
                            where + " does not match what was written: sha256 "));
      EXPECT_FALSE(gTampered.empty());
      EXPECT_FALSE(fs::exists(FsPath(where))) << "the bad copy is removed";
      EXPECT_EQ(results[1].Status, "success");
      const auto expected = DigestPath(isFile ? file : tree, isFile);
      ASSERT_TRUE(expected.ok());
      EXPECT_THAT(*results[0].ErrorMessage, HasSubstr(expected->sha256 + " expected, "));
      EXPECT_TRUE(
          log.Contains(fmt::format("  [db] storage 2/2 copy at {} checked: {} bytes, "
                                   "sha256 {}, read back from the storage",
                                   *results[1].FilePath, expected->size, expected->sha256)));
    }
  }
}

// A hundred clean copies: no false alarm, and each unit reports the digest when asked to.
TEST_F(LandingTest, CleanCopiesAreSuccessAndReportTheirDigestWhenAsked) {
  Task task;
  task.Targets = {LocalTarget(storeA.path()), LocalTarget(storeB.path())};
  for (int i = 0; i < 100; ++i) {
    const std::string body = std::string(static_cast<size_t>(i) * 997, 'c') + std::to_string(i);
    reportSha256Setting = i % 2 == 0;
    PublishRequest req;
    req.label = "db" + std::to_string(i);
    req.localPath = src.WriteFile("c" + std::to_string(i), body);
    req.relPath = "db/" + std::to_string(i) + ".dump";
    req.size = static_cast<int64_t>(body.size());
    req.task = task;
    auto item = PublishOutput(env(), req);
    ASSERT_EQ(item.Status, "success") << i;
    ASSERT_EQ(item.TargetResults.size(), 2u);
    for (const auto& r : item.TargetResults) ASSERT_EQ(r.Status, "success") << i;
    if (reportSha256Setting) {
      ASSERT_TRUE(item.Sha256.has_value());
      EXPECT_EQ(*item.Sha256, Hex(body));
    } else {
      EXPECT_FALSE(item.Sha256.has_value());
    }
  }
  protocol::AgentReportItem item{"db", "success", "/x", 1, {}, {}, {}, std::string(64, 'a'), {}};
  EXPECT_EQ(protocol::ToJson(item)["sha256"], std::string(64, 'a'));
  item.Sha256.reset();
  EXPECT_FALSE(protocol::ToJson(item).contains("sha256"));
}

// A single folder storage the tool wrote straight into: hashed once the tool ended, read
// back after it took its name; a copy changed in between fails the unit and is removed.
TEST_F(LandingTest, ACopyWrittenStraightIntoTheStorageIsReadBack) {
  Task task;
  task.TaskType = "files";
  task.Destination.Kind = "local";
  task.Destination.UNCPath = storeA.path();
  OutputPlanner planner;
  OutputRequest r;
  r.nameOf = [](const std::string& s) -> Result<std::string> { return s; };
  r.ext = ".backup";
  int n = 0;
  for (const Tamper t : {Tamper::kNone, Tamper::kFlip, Tamper::kTruncate, Tamper::kReplace}) {
    SCOPED_TRACE(static_cast<int>(t));
    reportSha256Setting = true;
    r.fileName = "2026121" + std::to_string(++n);
    auto plan = planner.Plan(taskQueueItem{0, task, "shop", storeA.path(), false, -1}, r);
    ASSERT_TRUE(plan.ok()) << plan.error().Message();
    ASSERT_TRUE(plan->direct);
    const std::string body(70000, static_cast<char>('a' + n));
    TempDir::WriteFileAt(plan->writePath, body);
    gTamper = t;
    PublishRequest req;
    req.label = "shop";
    req.plan = *plan;
    req.localPath = plan->writePath;
    req.relPath = plan->relPath;
    req.size = static_cast<int64_t>(body.size());
    req.task = task;
    req.exitCode = 0;
    auto item = PublishOutput(env(), req);
    if (t == Tamper::kNone) {
      ASSERT_EQ(item.Status, "success") << item.ErrorMessage.value_or("");
      EXPECT_EQ(*item.FilePath, plan->finalPath);
      EXPECT_EQ(*item.Sha256, Hex(body));
      EXPECT_TRUE(
          log.Contains(fmt::format("  [shop] copy at {} checked: 70000 bytes, sha256 {}, "
                                   "read back from the storage",
                                   plan->finalPath, Hex(body))));
      continue;
    }
    ASSERT_EQ(item.Status, "failed");
    EXPECT_EQ(*item.ErrorMessage,
              fmt::format("The copy at {} does not match what was written: sha256 {} expected, "
                          "{} found",
                          plan->finalPath, Hex(body), gTamperedHash));
    EXPECT_FALSE(item.FilePath.has_value());
    EXPECT_FALSE(item.Sha256.has_value());
    EXPECT_EQ(item.ExitCode, 0);
    EXPECT_FALSE(fs::exists(FsPath(plan->finalPath)));
    EXPECT_FALSE(fs::exists(FsPath(plan->writePath)));
  }
}

// The ledger re-reads a thirtieth of its copies a day, so every one within a month; a copy
// that changed is reported and kept, a missing one passed over, and nothing is re-read
// before a day has gone by.
TEST(CopyLedgerTest, RecheckRotatesThroughTheCopiesAndReportsTheChangedOnes) {
  TempDir data, store;
  RecordingLog log;
  const Env env = test::QuietEnv(RealProcessRunner(), SystemClock(), log);
  const std::string ledger = data.Sub("copy-ledger.json");
  WallTime now = WallTime(std::chrono::hours(24 * 365 * 56));
  std::vector<std::string> files;
  for (int i = 0; i < 60; ++i) {
    const std::string f = store.WriteFile("c" + std::to_string(i), "copy " + std::to_string(i));
    auto d = DigestPath(f, true);
    ASSERT_TRUE(d.ok());
    ASSERT_TRUE(RecordCopyIn(ledger, f, true, *d, now).ok());
    files.push_back(f);
  }
  // Copy 5 rots, copy 7 was rotated away.
  std::ofstream(FsPath(files[5]), std::ios::binary | std::ios::trunc) << "copy X";
  fs::remove(FsPath(files[7]));
  std::vector<std::string> alarms;
  const auto alarm = [&](const std::string& t) { alarms.push_back(t); };
  size_t total = 0;
  for (int day = 0; day < 30; ++day) {
    now += std::chrono::hours(24);
    auto read = RecheckCopiesIn(ledger, env, now, alarm);
    ASSERT_TRUE(read.ok()) << read.error().Message();
    EXPECT_LE(*read, 2u);
    total += *read;
    // Again the same day: nothing.
    auto again = RecheckCopiesIn(ledger, env, now + std::chrono::hours(23), alarm);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, 0u);
  }
  EXPECT_EQ(total, 59u) << "each copy that still exists is read once in 30 days";
  ASSERT_EQ(alarms.size(), 1u);
  EXPECT_EQ(alarms[0], fmt::format("Copy re-check: the copy at {} no longer matches what was "
                                   "written: sha256 {} expected, {} found",
                                   files[5], Hex("copy 5"), Hex("copy X")));
  EXPECT_TRUE(log.Contains(alarms[0]));
  EXPECT_EQ(test::ReadFileText(files[5]), "copy X") << "the re-check deletes nothing";

  // Bounded: the oldest copies go first.
  auto d = DigestPath(files[0], true);
  ASSERT_TRUE(d.ok());
  for (size_t i = 0; i < 80; ++i) {
    ASSERT_TRUE(RecordCopyIn(ledger, "/gone/" + std::to_string(i), true, *d, now, 80).ok());
  }
  const auto j = nlohmann::json::parse(test::ReadFileText(ledger));
  ASSERT_EQ(j["copies"].size(), 80u);
  EXPECT_EQ(j["copies"][0]["path"], "/gone/0");
}

// Copies published while the re-check is on land in the agent's ledger; off, nothing is kept.
TEST_F(LandingTest, PublishedFolderCopiesAreKeptOnlyWhenTheRecheckIsOn) {
  TempDir programData;
  test::ScopedEnv data("ProgramData", programData.path());
  Task task;
  task.Targets = {LocalTarget(storeA.path())};
  const std::string file = src.WriteFile("x.dump", "ledger me");
  auto results = PublishToTargets(env(), file, "db/off.dump", true, "db", task);
  ASSERT_EQ(results.at(0).Status, "success");
  EXPECT_FALSE(PathExists(CopyLedgerPath()));
  recheckCopiesSetting = true;
  results = PublishToTargets(env(), file, "db/on.dump", true, "db", task);
  recheckCopiesSetting = false;
  ASSERT_EQ(results.at(0).Status, "success");
  const auto j = nlohmann::json::parse(test::ReadFileText(
      paths::Join(paths::Join(programData.path(), "CorvaneAgent"), "copy-ledger.json")));
  ASSERT_EQ(j["copies"].size(), 1u);
  EXPECT_EQ(j["copies"][0]["path"], *results[0].FilePath);
  EXPECT_EQ(j["copies"][0]["sha256"], Hex("ledger me"));
}

}  // namespace
}  // namespace cvagent::tasks
