// File archive jobs with the real 7-Zip programs, published to a folder and to rclone peers.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "archives/filearchive.h"
#include "common/fs.h"
#include "common/paths.h"
#include "support/peers.h"
#include "support/recording_log.h"
#include "support/temp_dir.h"

namespace cvagent::archives {
namespace {

using protocol::AgentReportItem;
using protocol::Task;
using test::TempDir;

// Every file below `root` with its content, by relative path.
std::map<std::string, std::string> filesBelow(const std::string& root) {
  // Keyed by relative path, so two trees under different roots can be compared with ==. Folders
  // are not entered, which means an empty folder makes no difference and a tree of empty folders
  // counts as empty.
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(FsPath(root))) {
    if (!e.is_regular_file()) continue;
    out[PathText(std::filesystem::relative(e.path(), FsPath(root)))] =
        test::ReadFileText(PathText(e.path()));
  }
  return out;
}

// Runs the tool directly, without the engine, so the archives are checked by a second path. Normal
// output and error text arrive together in the result's out, which the tests search and print.
ProcessResult sevenZip(const std::string& tool, std::vector<std::string> args) {
  ProcessSpec spec;
  spec.program = tool;
  spec.args = std::move(args);
  spec.output = OutputMode::kCombined;
  spec.timeout = std::chrono::seconds(120);
  return RunProcess(spec);
}

// Each test gets a fresh source tree "Data" with text and log files at several depths, a storage
// folder and a local "files" task. A test adjusts task, calls run for one complete job, and
// compares what extract brings back with the source.
class RealFileArchive : public ::testing::Test {
 protected:
  RealFileArchive() {
    source = dir.Sub("Data");
    TempDir::WriteFileAt(paths::Join(source, "a.txt"), "alpha");
    TempDir::WriteFileAt(paths::Join(source, "sub/b.txt"), std::string(200000, 'b'));
    TempDir::WriteFileAt(paths::Join(source, "sub/skip.log"), "log");
    TempDir::WriteFileAt(paths::Join(source, "sub/deeper/c.log"), "log");
    TempDir::WriteFileAt(paths::Join(source, "sub/deeper/c.txt"), "gamma");
    storage = dir.Sub("store");
    task.TaskID = 3;
    task.TaskType = "files";
    task.Destination.Kind = "local";
  }

  // Takes one job from start to report. ASSERT macros need a function returning void, so a job
  // that cannot be made is noted with ADD_FAILURE and a default report is returned for the
  // caller's own status check.
  AgentReportItem run(const std::string& tool, const std::string& writeRoot, bool needsPush) {
    config.SevenZipPath = tool;
    tasks::taskQueueItem item{0, task, source, writeRoot, needsPush};
    auto job = FileArchiveEngine()(item, "", ctx);
    if (!job.ok()) {
      ADD_FAILURE() << job.error().Message();
      return {};
    }
    (*job)->Done().Wait();
    // Complete may be called only after the wait above. std::get throws, and so fails the test, if
    // the outcome is not an AgentReportItem.
    return std::get<AgentReportItem>((*job)->Complete(ctx));
  }

  // Extracts `archive` and returns its files below the archived folder.
  std::map<std::string, std::string> extract(const std::string& tool, const std::string& archive,
                                             const std::string& password) {
    // Each extraction has its own folder (out-1, out-2 and so on), so files from an earlier
    // archive cannot make a later comparison pass.
    const std::string out = dir.Sub("out-" + std::to_string(++extractions));
    std::vector<std::string> args = {"x", "-y", "-o" + out};
    if (!password.empty()) args.push_back("-p" + password);
    args.push_back(archive);
    ProcessResult r = sevenZip(tool, args);
    EXPECT_TRUE(r.ok()) << r.out;
    // The archive holds the source folder itself as its top entry, so the comparison starts one
    // level down.
    return filesBelow(paths::Join(out, "Data"));
  }

  TempDir dir;
  std::string source, storage;
  Task task;
  Config config;
  test::RecordingLog log;
  // Members are initialised in the order of declaration, so ctx must stay below config and log,
  // from which it is built.
  tasks::EngineContext ctx{config, nullptr, log, SystemClock(), RealProcessRunner(), nullptr};
  int extractions = 0;
};

TEST_F(RealFileArchive, FormatsLevelsExclusionsAndEncryptionRoundTrip) {
  std::map<std::string, std::string> expected = filesBelow(source);
  // The two logs lie at different depths, so the one exclusion pattern has to work throughout the
  // tree.
  expected.erase("sub/skip.log");
  expected.erase("sub/deeper/c.log");
  struct Case {
    const char* tool;
    const char* format;
    const char* level;
    const char* password;
  } cases[] = {
      {"7zz", "7z", "max", "Pass with blanks 1!"},
      {"7za", "zip", "fast", "zip-secret"},
      {"7za", "7z", "normal", ""},
      {"7zz", "zip", nullptr, ""},
      {"7zz", "7z", "fast", "pässwört"},  // not ASCII: travels as an argument
  };
  for (const auto& c : cases) {
    // GTEST_SKIP leaves the whole test, not just this case: the first missing program also ends
    // the cases after it.
    if (!test::HaveProgram(c.tool)) GTEST_SKIP() << c.tool << " is not installed";
    SCOPED_TRACE(fmt::format("{} {} {} {}", c.tool, c.format, c.level ? c.level : "-",
                             c.password));
    task.ArchiveFormat = c.format;
    // A null level stands for a task without that setting; building a string from it would be
    // undefined behaviour.
    task.CompressionLevel = c.level ? std::optional<std::string>(c.level) : std::nullopt;
    // The expected files come out only if the blank before the pattern is ignored and the empty
    // pattern excludes nothing.
    task.ExcludePatterns = {" *.log", ""};
    task.EncryptionEnabled = *c.password != '\0';
    task.EncryptionPassword = c.password;
    AgentReportItem r = run(c.tool, storage, false);
    ASSERT_EQ(r.Status, "success") << r.ErrorMessage.value_or("");
    ASSERT_TRUE(r.FilePath.has_value());
    const std::string archive = *r.FilePath;
    // By default the archive goes into a folder named after the source, here store/Data.
    EXPECT_EQ(paths::Dir(archive), paths::Join(storage, "Data"));
    EXPECT_EQ(paths::Ext(archive, paths::Native()), std::string(".") + c.format);
    EXPECT_EQ(r.FileSizeBytes, static_cast<int64_t>(std::filesystem::file_size(FsPath(archive))));
    EXPECT_EQ(extract(c.tool, archive, c.password), expected);
    if (task.EncryptionEnabled) {
      // Names are hidden in 7z archives only; both refuse a wrong password.
      ProcessResult list = sevenZip(c.tool, {"l", "-pwrong-password", archive});
      const bool namesShown = list.out.find("a.txt") != std::string::npos;
      EXPECT_EQ(namesShown, std::string(c.format) == "zip") << list.out;
      ProcessResult wrong = sevenZip(c.tool, {"t", "-pwrong-password", archive});
      EXPECT_FALSE(wrong.ok()) << wrong.out;
    }
    std::filesystem::remove(FsPath(archive));
  }
  // The log names the program that really ran; the second and third cases use 7za.
  EXPECT_TRUE(log.Contains("  [" + source + "] 7za exited, code: 0"));
}

TEST_F(RealFileArchive, StackLayoutNamesTheArchiveAfterTheSource) {
  if (!test::HaveProgram("7zz")) GTEST_SKIP() << "7zz is not installed";
  task.StorageLayout = "stack";
  AgentReportItem r = run("7zz", storage, false);
  ASSERT_EQ(r.Status, "success") << r.ErrorMessage.value_or("");
  // The task sets no format here, and the result is a .7z. It sets no exclusions either, so the
  // log files must come back too.
  EXPECT_EQ(*r.FilePath, paths::Join(storage, "days/incoming/Data.7z"));
  EXPECT_EQ(extract("7zz", *r.FilePath, ""), filesBelow(source));
}

// The prefix becomes the folder "store" below the peer's own directory; the path in the report
// does not include it.
protocol::Destination webdavDestination(const test::Peer& p) {
  protocol::Destination d;
  d.Kind = "webdav";
  d.WebDAVURL = p.url;
  d.WebDAVUsername = p.user;
  d.WebDAVPassword = p.password;
  d.WebDAVPathPrefix = "store/";
  return d;
}

// Four jobs against one peer: a single remote destination, two targets, one target with a wrong
// password, and a single destination with a wrong password. They share the staging folder and
// change task step by step, so their order matters.
TEST_F(RealFileArchive, PublishesToAnRclonePeerAndToSeveralStorages) {
  if (!test::HaveProgram("7zz")) GTEST_SKIP() << "7zz is not installed";
  test::PeerStart peer = test::StartWebDAVPeer(false);
  // A peer that cannot run on this machine skips the test; one that should have started but did
  // not fails it.
  if (!peer.skipReason.empty()) GTEST_SKIP() << peer.skipReason;
  ASSERT_TRUE(peer.peer) << peer.error;
  task.EncryptionEnabled = true;
  task.EncryptionPassword = "remote-secret";
  task.Destination = webdavDestination(*peer.peer);
  const std::string staging = dir.Sub("staging");

  AgentReportItem r = run("7zz", staging, true);
  ASSERT_EQ(r.Status, "success") << r.ErrorMessage.value_or("");
  ASSERT_TRUE(r.FilePath.has_value());
  // A remote path is reported relative to the prefix. rfind with position 0 tests only the start
  // of the text.
  EXPECT_EQ(r.FilePath->rfind("Data/", 0), 0u) << *r.FilePath;
  const std::string onPeer = peer.peer->dir + "/store/" + *r.FilePath;
  ASSERT_TRUE(PathExists(onPeer)) << peer.peer->Log();
  EXPECT_TRUE(filesBelow(staging).empty());  // the staging copy is gone
  EXPECT_EQ(extract("7zz", onPeer, "remote-secret"), filesBelow(source));
  EXPECT_TRUE(log.Contains("] published successfully"));

  // Two storages, a folder and the peer; then the peer alone refusing the login.
  protocol::Target folder;
  folder.Destination.Kind = "local";
  folder.Destination.UNCPath = storage;
  folder.ResolvedPath = storage;
  protocol::Target remote;
  remote.Destination = webdavDestination(*peer.peer);
  // The list holds copies, so a later change to remote takes effect only when the list is set
  // again.
  task.Targets = {folder, remote};
  AgentReportItem multi = run("7zz", staging, true);
  ASSERT_EQ(multi.Status, "success") << multi.ErrorMessage.value_or("");
  ASSERT_EQ(multi.TargetResults.size(), 2u);
  EXPECT_EQ(multi.TargetResults[0].Status, "success");
  EXPECT_EQ(multi.TargetResults[1].Status, "success");
  // The report's own path is that of the first target, the folder, which is why it can be looked
  // up on the local disk.
  EXPECT_EQ(multi.FilePath, multi.TargetResults[0].FilePath);
  EXPECT_TRUE(PathExists(*multi.FilePath));

  remote.Destination.WebDAVPassword = "Xq9-not-it";
  task.Targets = {remote};
  // task.Destination still has the right password here, so the failure also shows that it is not
  // used as a fallback while targets are given.
  AgentReportItem none = run("7zz", staging, true);
  EXPECT_EQ(none.Status, "failed");
  EXPECT_EQ(none.ErrorMessage, "Dump succeeded locally, but publishing to every storage failed");
  EXPECT_FALSE(none.FilePath.has_value());
  EXPECT_FALSE(none.FileSizeBytes.has_value());
  EXPECT_EQ(none.TargetResults.size(), 1u);

  // With no targets left, the job goes back to the single destination.
  task.Targets.clear();
  task.Destination.WebDAVPassword = "Xq9-not-it";
  AgentReportItem single = run("7zz", staging, true);
  EXPECT_EQ(single.Status, "failed");
  EXPECT_EQ(single.ErrorMessage->rfind(
                "Archive succeeded locally, but publishing to destination failed: ", 0),
            0u)
      << *single.ErrorMessage;
  EXPECT_EQ(single.ErrorMessage->find("Xq9-not-it"), std::string::npos);
  // Packing itself ended well, so the exit code stays 0 although the job failed at publishing.
  EXPECT_EQ(single.ExitCode, std::optional<int64_t>(0));
  // The staging folder is emptied after failed publishing as well as after success.
  EXPECT_TRUE(filesBelow(staging).empty());
}

}  // namespace
}  // namespace cvagent::archives
