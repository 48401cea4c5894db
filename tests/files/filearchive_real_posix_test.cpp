// File archive jobs with the real 7-Zip programs, published to a folder and to rclone peers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <sstream>

#include "common/fs.h"
#include "common/paths.h"
#include "common/settings.h"
#include "files/filearchive.h"
#include "support/fake_tool.h"
#include "support/peer_destination.h"
#include "support/peers.h"
#include "support/recording_log.h"
#include "support/small_volume.h"
#include "support/temp_dir.h"
#include "tasks/freespace.h"
#include "tasks/tempdir.h"

namespace cvagent::files {
namespace {

using namespace archives;

using protocol::AgentReportItem;
using protocol::Task;
using test::TempDir;

// Every file below `root` with its content, by relative path.
std::map<std::string, std::string> filesBelow(const std::string& root) {
  std::map<std::string, std::string> out;
  // Throws if the root does not exist, since no error code is passed. Linked folders are not
  // entered, but a link to a regular file is listed with the content of its target, because
  // is_regular_file() follows links.
  for (const auto& e : std::filesystem::recursive_directory_iterator(FsPath(root))) {
    if (!e.is_regular_file()) continue;
    out[PathText(std::filesystem::relative(e.path(), FsPath(root)))] =
        test::ReadFileText(PathText(e.path()));
  }
  return out;
}

ProcessResult sevenZip(const std::string& tool, std::vector<std::string> args) {
  ProcessSpec spec;
  spec.program = tool;
  spec.args = std::move(args);
  // Errors land in the same text as normal output, so a failed check can print r.out alone and
  // still show the reason.
  spec.output = OutputMode::kCombined;
  spec.timeout = std::chrono::seconds(120);
  return RunProcess(spec);
}

// Each test gets a fresh folder with a small source tree and a task that it changes before calling
// run(). That method takes one job from the engine to its report; the helpers below it then open
// the archive with a real 7-Zip, so the agent's own report is not the sole evidence.
class RealFileArchive : public ::testing::Test {
 protected:
  RealFileArchive() {
    source = dir.Sub("Data");
    TempDir::WriteFileAt(paths::Join(source, "a.txt"), "alpha");
    TempDir::WriteFileAt(paths::Join(source, "sub/b.txt"), std::string(200000, 'b'));
    TempDir::WriteFileAt(paths::Join(source, "sub/skip.log"), "log");
    TempDir::WriteFileAt(paths::Join(source, "sub/deeper/c.log"), "log");
    TempDir::WriteFileAt(paths::Join(source, "sub/deeper/c.txt"), "gamma");
    // Just a path at this point: the folder is not created, which lets a test prove that a refused
    // job wrote nothing.
    storage = dir.Sub("store");
    task.TaskID = 3;
    task.TaskType = "files";
    task.Destination.Kind = "local";
    // This setting lives outside the fixture. The destructor clears it, or later code would be
    // pointed at a folder that is removed with `dir`.
    tempDirSetting = dir.Sub("work");
  }
  ~RealFileArchive() override { tempDirSetting.clear(); }

  // Archives whatever `source` and `task` hold at the time of the call, so tests change these
  // members first. With `needsPush` the archive is made below `writeRoot` and then published to
  // the task's storages.
  AgentReportItem run(const std::string& tool, const std::string& writeRoot, bool needsPush) {
    config.SevenZipPath = tool;
    tasks::taskQueueItem item{0, task, source, writeRoot, needsPush};
    auto job = FileArchiveEngine()(item, ctx);
    // A refusal by the engine counts as a test failure here. Tests that expect one call the engine
    // themselves.
    if (!job.ok()) {
      ADD_FAILURE() << job.error().Message();
      return {};
    }
    (*job)->Done().Wait();
    // Complete() returns a variant, and std::get throws if it holds something other than a single
    // report item. It is called after the wait, when 7-Zip has finished.
    return std::get<AgentReportItem>((*job)->Complete(ctx));
  }

  // Extracts `archive` and returns its files below the archived folder.
  std::map<std::string, std::string> extract(const std::string& tool, const std::string& archive,
                                             const std::string& password) {
    // A new number for each extraction keeps files of an earlier archive from hiding a gap in this
    // one.
    const std::string out = dir.Sub("out-" + std::to_string(++extractions));
    std::vector<std::string> args = {"x", "-y", "-o" + out};
    if (!password.empty()) args.push_back("-p" + password);
    args.push_back(archive);
    ProcessResult r = sevenZip(tool, args);
    EXPECT_TRUE(r.ok()) << r.out;
    // Expects the archived folder to be called Data, the fixture's source. For another top folder
    // filesBelow() would throw, so the tests with other source names extract by themselves.
    return filesBelow(paths::Join(out, "Data"));
  }

  // The names 7-Zip stored, in its own order.
  std::vector<std::string> storedNames(const std::string& tool, const std::string& archive) {
    // -slt prints each property on a line of its own, -spd turns off wildcards in names, and --
    // ends the switches.
    ProcessResult r = sevenZip(tool, {"l", "-slt", "-spd", "--", archive});
    EXPECT_TRUE(r.ok()) << r.out;
    std::vector<std::string> names;
    std::istringstream lines(r.out);
    // The listing first describes the archive itself, with a "Path = " line of its own. Entries
    // start after the dashed line, so without this flag the archive's path would be returned as a
    // stored name.
    bool entries = false;
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("----------", 0) == 0) entries = true;
      if (entries && line.rfind("Path = ", 0) == 0) names.push_back(line.substr(7));
    }
    return names;
  }

  // The "Attributes = " line of each stored name.
  std::map<std::string, std::string> storedAttributes(const std::string& tool,
                                                      const std::string& archive) {
    ProcessResult r = sevenZip(tool, {"l", "-slt", "-spd", "--", archive});
    std::map<std::string, std::string> out;
    std::istringstream lines(r.out);
    std::string path;
    for (std::string line; std::getline(lines, line);) {
      // No dashed line is looked for here: the archive's own description has a path but no
      // attributes, so its path is overwritten by the first entry's before anything is stored.
      if (line.rfind("Path = ", 0) == 0) path = line.substr(7);
      if (line.rfind("Attributes = ", 0) == 0) out[path] = line.substr(13);
    }
    return out;
  }

  TempDir dir;
  std::string source, storage;
  Task task;
  Config config;
  test::RecordingLog log;
  // Members are initialised in the order they are declared, so config and log have to stay above
  // ctx, which is built from them.
  tasks::EngineContext ctx{config, Env{SystemClock(), RealProcessRunner(), log, nullptr}, nullptr};
  int extractions = 0;
};

TEST_F(RealFileArchive, FormatsLevelsExclusionsAndEncryptionRoundTrip) {
  // Taken from the disk and reduced by the two .log files, one of them two folders down, so
  // exclusions must work at any depth and must drop nothing else.
  std::map<std::string, std::string> expected = filesBelow(source);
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
    // Skipping leaves the whole test, not just this case: without 7za, the first case is the one
    // that runs.
    if (!test::HaveProgram(c.tool)) GTEST_SKIP() << c.tool << " is not installed";
    SCOPED_TRACE(fmt::format("{} {} {} {}", c.tool, c.format, c.level ? c.level : "-", c.password));
    task.ArchiveFormat = c.format;
    // A null level stands for a task that names none, which must still give an archive.
    task.CompressionLevel = c.level ? std::optional<std::string>(c.level) : std::nullopt;
    // The first pattern has a leading blank and must still match both .log files. The second is
    // empty and must exclude nothing.
    task.ExcludePatterns = {" *.log", ""};
    task.EncryptionEnabled = *c.password != '\0';
    task.EncryptionPassword = c.password;
    AgentReportItem r = run(c.tool, storage, false);
    ASSERT_EQ(r.Status, "success") << r.ErrorMessage.value_or("");
    ASSERT_TRUE(r.FilePath.has_value());
    const std::string archive = *r.FilePath;
    EXPECT_EQ(paths::Dir(archive), paths::Join(storage, "Data"));
    EXPECT_EQ(paths::Ext(archive, paths::Native()), std::string(".") + c.format);
    EXPECT_EQ(r.FileSizeBytes, static_cast<int64_t>(std::filesystem::file_size(FsPath(archive))));
    // The full round trip: the same files with the same content, less the excluded ones.
    EXPECT_EQ(extract(c.tool, archive, c.password), expected);
    if (task.EncryptionEnabled) {
      // Names are hidden in 7z archives only; both refuse a wrong password.
      ProcessResult list = sevenZip(c.tool, {"l", "-pwrong-password", archive});
      const bool namesShown = list.out.find("a.txt") != std::string::npos;
      EXPECT_EQ(namesShown, std::string(c.format) == "zip") << list.out;
      // Listing a zip works without the right password, so the refusal is checked by testing the
      // contents, which have to be decrypted for that.
      ProcessResult wrong = sevenZip(c.tool, {"t", "-pwrong-password", archive});
      EXPECT_FALSE(wrong.ok()) << wrong.out;
    }
    std::filesystem::remove(FsPath(archive));
  }
  // The log spans all cases of the loop, so this asks for one such line, not one per archive.
  EXPECT_TRUE(log.Contains("  [" + source + "] 7za exited, code: 0"));
}

TEST_F(RealFileArchive, StackLayoutNamesTheArchiveAfterTheSource) {
  if (!test::HaveProgram("7zz")) GTEST_SKIP() << "7zz is not installed";
  task.StorageLayout = "stack";
  AgentReportItem r = run("7zz", storage, false);
  ASSERT_EQ(r.Status, "success") << r.ErrorMessage.value_or("");
  // Without this layout the archive goes into a folder named after the source; here the source
  // gives the file name instead. The task names no format, and the result is a .7z.
  EXPECT_EQ(*r.FilePath, paths::Join(storage, "days/incoming/Data.7z"));
  EXPECT_EQ(extract("7zz", *r.FilePath, ""), filesBelow(source));
}

TEST_F(RealFileArchive, WildcardCharactersInSourceNamesAreLiteral) {
  // Next to "w2" and "f1", sources named "w?", "w*" and "f?" must give archives that hold
  // exactly themselves.
  const std::string parent = dir.Sub("names");
  for (const char* name : {"w2", "w?", "w*"}) {
    // Each file holds the name of its source, so the extracted content shows which source it came
    // from. Read as a wildcard, "w?" would also match "w2" and "w*".
    TempDir::WriteFileAt(paths::Join(parent, std::string(name) + "/own.txt"), name);
  }
  TempDir::WriteFileAt(paths::Join(parent, "f1"), "f1");
  TempDir::WriteFileAt(paths::Join(parent, "f?"), "f?");
  for (const char* tool : {"7zz", "7za"}) {
    if (!test::HaveProgram(tool)) GTEST_SKIP() << tool << " is not installed";
    for (const std::string name : {"w?", "w*", "f?"}) {
      SCOPED_TRACE(std::string(tool) + " " + name);
      source = paths::Join(parent, name);
      // One of the three sources is encrypted, so names are taken literally with and without a
      // password.
      task.EncryptionEnabled = name == "w*";
      task.EncryptionPassword = "wild-pw";
      AgentReportItem r = run(tool, storage, false);
      ASSERT_EQ(r.Status, "success") << r.ErrorMessage.value_or("");
      const std::string archive = *r.FilePath;
      // A file as source gives one entry, a folder gives itself and its file. The encrypted
      // archive is not listed, as its names are hidden; the extraction below checks it.
      if (name[0] == 'f') {
        EXPECT_EQ(storedNames(tool, archive), std::vector<std::string>{name});
      } else if (!task.EncryptionEnabled) {
        EXPECT_EQ(storedNames(tool, archive), (std::vector<std::string>{name, name + "/own.txt"}));
      }
      const std::string out = dir.Sub("x-" + std::to_string(++extractions));
      std::vector<std::string> args = {"x", "-y", "-o" + out};
      if (task.EncryptionEnabled) args.push_back("-pwild-pw");
      // The archive's path contains the source name, so it holds ? or * as well. Without -spd
      // 7-Zip would read it as a pattern.
      args.insert(args.end(), {"-spd", "--", archive});
      ASSERT_TRUE(sevenZip(tool, args).ok());
      if (name[0] == 'f') {
        // Compares all that was extracted, so a neighbour such as "f1" that slipped in would fail
        // the test.
        EXPECT_EQ(filesBelow(out), (std::map<std::string, std::string>{{name, name}}));
      } else {
        EXPECT_EQ(filesBelow(out), (std::map<std::string, std::string>{{name + "/own.txt", name}}));
      }
      std::filesystem::remove(FsPath(archive));
    }
  }
}

TEST_F(RealFileArchive, ExclusionPatternsWithAWildcardSourceNameAreRefused) {
  source = dir.Sub("w?");
  TempDir::WriteFileAt(paths::Join(source, "a.txt"), "a");
  task.ExcludePatterns = {"*.log"};
  config.SevenZipPath = "7zz";
  // The engine is called directly because run() would record the expected refusal as a failure.
  tasks::taskQueueItem item{0, task, source, storage, false};
  auto job = FileArchiveEngine()(item, ctx);
  ASSERT_FALSE(job.ok());
  EXPECT_EQ(job.error().Message(),
            "source path " + source +
                " contains * or ?, which 7-Zip would read as wildcards because the task has "
                "exclusion patterns - rename the source or remove the exclusion patterns");
  // The fixture never created this folder, so its absence shows that the refusal came before any
  // writing.
  EXPECT_FALSE(PathExists(storage));
}

TEST_F(RealFileArchive, LinksAreStoredAsLinksAndNeverFollowed) {
  // If links were followed, "self" and "sub/up" would lead back into the source without end, and
  // "root" would pull in the whole file system.
  std::filesystem::create_symlink(".", FsPath(paths::Join(source, "self")));
  std::filesystem::create_symlink("..", FsPath(paths::Join(source, "sub/up")));
  std::filesystem::create_symlink("/", FsPath(paths::Join(source, "root")));
  std::filesystem::create_symlink("/etc/hostname", FsPath(paths::Join(source, "host")));
  for (const char* tool : {"7zz", "7za"}) {
    if (!test::HaveProgram(tool)) GTEST_SKIP() << tool << " is not installed";
    for (const char* format : {"7z", "zip"}) {
      SCOPED_TRACE(std::string(tool) + " " + format);
      task.ArchiveFormat = format;
      const auto before = std::chrono::steady_clock::now();
      AgentReportItem r = run(tool, storage, false);
      EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(30));
      ASSERT_EQ(r.Status, "success") << r.ErrorMessage.value_or("");
      // The real content is 200000 equal bytes and a few short texts, which pack to far less than
      // 100 KiB. Together with the time limit above, this catches a followed link even if the
      // listing looked right.
      EXPECT_LT(*r.FileSizeBytes, 100 * 1024) << "something outside the source was read";
      std::map<std::string, std::string> attrs = storedAttributes(tool, *r.FilePath);
      for (const char* link : {"Data/self", "Data/sub/up", "Data/root", "Data/host"}) {
        // "lrwx" is how 7-Zip prints the Unix mode of a link. A link that was not stored has empty
        // attributes here and fails as well.
        EXPECT_NE(attrs[link].find("lrwx"), std::string::npos) << link << ": " << attrs[link];
      }
      // An entry below a link would mean that 7-Zip went through it.
      EXPECT_EQ(attrs.count("Data/self/a.txt"), 0u);
      EXPECT_EQ(attrs.count("Data/root/etc"), 0u);
      // Data, a.txt, sub, b.txt, skip.log, deeper, c.log, c.txt and the four links.
      EXPECT_EQ(attrs.size(), 12u);
      std::filesystem::remove(FsPath(*r.FilePath));
    }
  }
}

TEST_F(RealFileArchive, ASourceThatIsALinkGivesTheDataItNames) {
  if (!test::HaveProgram("7zz")) GTEST_SKIP() << "7zz is not installed";
  const std::string link = dir.Sub("current");
  std::filesystem::create_symlink(FsPath(source), FsPath(link));
  // run() reads the member `source`, which becomes the link, so the real path is kept for the
  // comparison at the end.
  const std::string real = source;
  source = link;
  AgentReportItem r = run("7zz", storage, false);
  ASSERT_EQ(r.Status, "success") << r.ErrorMessage.value_or("");
  const std::string out = dir.Sub("from-link");
  ASSERT_TRUE(sevenZip("7zz", {"x", "-y", "-o" + out, "-spd", "--", *r.FilePath}).ok());
  // The archive holds the folder the link names, under that folder's own name.
  EXPECT_EQ(filesBelow(paths::Join(out, "Data")), filesBelow(real));
}

TEST_F(RealFileArchive, ErrorLogIsPrivateToTheAgent) {
  test::TempDir tools;
  config.SevenZipPath =
      test::MakeFakeTool(tools.path(), "7zz", "* => err \"warning text\" exit 1\n");
  tasks::taskQueueItem item{0, task, source, storage, false};
  auto job = FileArchiveEngine()(item, ctx);
  ASSERT_TRUE(job.ok()) << job.error().Message();
  (*job)->Done().Wait();
  // Between the wait and Complete() the error log still exists. Complete() removes it, so its
  // path, modes and content are checked first, which is why run() is not used here.
  const std::string errLog = dynamic_cast<FileArchiveJob&>(**job).errLogPath;
  // In the agent's own work area, which only its account may enter, and owner-only itself.
  EXPECT_EQ(paths::Dir(errLog), tasks::tempBase());
  struct stat st {};
  ASSERT_EQ(::stat(errLog.c_str(), &st), 0);
  // The mask leaves the nine permission bits and drops the file type that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(tasks::tempBase().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(test::ReadFileText(errLog), "warning text");
  AgentReportItem r = std::get<AgentReportItem>((*job)->Complete(ctx));
  EXPECT_EQ(r.ErrorMessage, "7-Zip warning (code 1). warning text");
  EXPECT_FALSE(PathExists(errLog));
}

protocol::Destination webdavDestination(const test::Peer& p) {
  return test::PeerDestination("webdav", p);
}

TEST_F(RealFileArchive, PublishesToAnRclonePeerAndToSeveralStorages) {
  if (!test::HaveProgram("7zz")) GTEST_SKIP() << "7zz is not installed";
  test::PeerStart peer = test::StartWebDAVPeer(false);
  // A peer that gives a reason to skip is no failure. One that gives none and still did not start
  // is, with its error shown.
  if (!peer.skipReason.empty()) GTEST_SKIP() << peer.skipReason;
  ASSERT_TRUE(peer.peer) << peer.error;
  task.EncryptionEnabled = true;
  task.EncryptionPassword = "remote-secret";
  task.Destination = webdavDestination(*peer.peer);
  const std::string staging = dir.Sub("staging");

  // The archive is made in the staging folder and then sent to the peer; the staging copy must not
  // outlive the transfer.
  AgentReportItem r = run("7zz", staging, true);
  ASSERT_EQ(r.Status, "success") << r.ErrorMessage.value_or("");
  ASSERT_TRUE(r.FilePath.has_value());
  // For a peer the reported path is relative to its storage and starts with the source's folder,
  // "Data/". A folder storage reports a full path instead.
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
  // Results come back in the order of this list, the folder first and the peer second. The
  // report's own path is that of the first one.
  task.Targets = {folder, remote};
  AgentReportItem multi = run("7zz", staging, true);
  ASSERT_EQ(multi.Status, "success") << multi.ErrorMessage.value_or("");
  ASSERT_EQ(multi.TargetResults.size(), 2u);
  EXPECT_EQ(multi.TargetResults[0].Status, "success");
  EXPECT_EQ(multi.TargetResults[1].Status, "success");
  EXPECT_EQ(multi.FilePath, multi.TargetResults[0].FilePath);
  EXPECT_TRUE(PathExists(*multi.FilePath));

  // The list holds copies, so the changed password takes effect through the new assignment below.
  remote.Destination.WebDAVPassword = "Xq9-not-it";
  task.Targets = {remote};
  AgentReportItem none = run("7zz", staging, true);
  EXPECT_EQ(none.Status, "failed");
  EXPECT_EQ(none.ErrorMessage, "Dump succeeded locally, but publishing to every storage failed");
  // With no storage reached, the report must not name a file or a size, though 7-Zip itself
  // succeeded.
  EXPECT_FALSE(none.FilePath.has_value());
  EXPECT_FALSE(none.FileSizeBytes.has_value());
  EXPECT_EQ(none.TargetResults.size(), 1u);

  // With the list empty, the task's single destination counts again, and its failure has a message
  // of its own.
  task.Targets.clear();
  task.Destination.WebDAVPassword = "Xq9-not-it";
  AgentReportItem single = run("7zz", staging, true);
  EXPECT_EQ(single.Status, "failed");
  EXPECT_EQ(single.ErrorMessage->rfind(
                "Archive succeeded locally, but publishing to destination failed: ", 0),
            0u)
      << *single.ErrorMessage;
  // The message includes the cause of the failure, which must not give away the password that was
  // tried.
  EXPECT_EQ(single.ErrorMessage->find("Xq9-not-it"), std::string::npos);
  // The exit code is that of 7-Zip, which did its work; what failed is the publishing.
  EXPECT_EQ(single.ExitCode, std::optional<int64_t>(0));
  // The staging folder is emptied after a failed transfer too, or archives would pile up there.
  EXPECT_TRUE(filesBelow(staging).empty());
}

// A source larger than the storage's free space is refused before 7-Zip starts, with the
// folder, its free space and the estimate named; a link in a source counts by its own size,
// so a small source with a link to a large file still runs.
TEST_F(RealFileArchive, ASourceThatWouldNotFitIsRefusedBeforeAnythingIsWritten) {
  const uint64_t MiB = uint64_t{1} << 20;
  const std::string big = dir.Sub("Big");
  TempDir::WriteFileAt(paths::Join(big, "zeros.bin"), "");
  // truncate() sets the size without writing data, so the file counts as 300 MiB but takes up
  // almost no disk space.
  ASSERT_EQ(::truncate(paths::Join(big, "zeros.bin").c_str(), 300 * MiB), 0);
  ASSERT_EQ(::symlink(paths::Join(big, "zeros.bin").c_str(), paths::Join(source, "link").c_str()),
            0);
  // Creates the storage folder for the small volume to cover. Inside the callback the folder reads
  // as empty, this file included.
  TempDir::WriteFileAt(paths::Join(storage, ".keep"), "");
  const std::string outcome = test::RunOnSmallVolume(storage, 100 * MiB, [&] {
    config.SevenZipPath = "7zz";
    tasks::taskQueueItem item{0, task, big, storage, false};
    auto refused = FileArchiveEngine()(item, ctx);
    ASSERT_FALSE(refused.ok());
    // 300 MiB to be written, 30 MiB as the 10% and 64 MiB kept free make 394 MiB, against 100 MiB
    // on the volume.
    EXPECT_EQ(refused.error().Message(),
              "Not enough free space in " + storage + " for the archive of " + big +
                  ": 100.0 MiB free, about 394.0 MiB needed (about 300.0 MiB to be written, plus "
                  "10% and 64.0 MiB kept free for other programs)");
    ASSERT_NE(refused.error().As<CopyFailure>(), nullptr) << "its text goes to the server as is";
    EXPECT_TRUE(filesBelow(storage).empty());
    EXPECT_TRUE(std::filesystem::is_empty(FsPath(storage)));

    // The fixture's source holds a link to the 300 MiB file. Its own files are some 200 KB, so
    // with the 64 MiB reserve it fits into 100 MiB, as long as the link's target is not counted.
    AgentReportItem r = run("7zz", storage, false);
    EXPECT_EQ(r.Status, "success") << r.ErrorMessage.value_or("");

    // Turned off, the same source is archived (zeros compress to almost nothing).
    freeSpaceCheckOff = true;
    source = big;
    AgentReportItem unchecked = run("7zz", storage, false);
    // The switch is shared by the whole program, so it is put back at once; left on, it would turn
    // off the check for later tests.
    freeSpaceCheckOff = false;
    EXPECT_EQ(unchecked.Status, "success") << unchecked.ErrorMessage.value_or("");
  });
  // An assertion inside the callback leaves just the callback, so the result comes back as text:
  // "skip:" with a reason, or empty when all went well.
  if (outcome.rfind("skip:", 0) == 0) GTEST_SKIP() << outcome;
  EXPECT_EQ(outcome, "");
}

// Two archives that each fit but not together: the second start counts what the running
// first one has yet to write, and fits again once the first one is finished.
TEST_F(RealFileArchive, AnArchiveStartingBesideARunningOneCountsItsRoom) {
  const uint64_t MiB = uint64_t{1} << 20;
  const std::string one = dir.Sub("One"), two = dir.Sub("Two");
  for (const std::string& s : {one, two}) {
    TempDir::WriteFileAt(paths::Join(s, "zeros.bin"), "");
    // Alone, each source needs 30 + 3 + 64 = 97 MiB of the 100 MiB and fits. What the other one
    // still has to write takes the sum past the limit.
    ASSERT_EQ(::truncate(paths::Join(s, "zeros.bin").c_str(), 30 * MiB), 0);
  }
  TempDir::WriteFileAt(paths::Join(storage, ".keep"), "");
  const std::string outcome = test::RunOnSmallVolume(storage, 100 * MiB, [&] {
    config.SevenZipPath = "7zz";
    auto first = FileArchiveEngine()(tasks::taskQueueItem{0, task, one, storage, false}, ctx);
    ASSERT_TRUE(first.ok()) << first.error().Message();
    // Started before the first job is waited for, while that job's room is still reserved.
    auto second = FileArchiveEngine()(tasks::taskQueueItem{0, task, two, storage, false}, ctx);
    ASSERT_FALSE(second.ok());
    EXPECT_THAT(second.error().Message(),
                ::testing::HasSubstr("still to come from backups already running there"));
    (*first)->Done().Wait();
    EXPECT_EQ(std::get<AgentReportItem>((*first)->Complete(ctx)).Status, "success");
    // Lets go of the finished job before the second source is tried again.
    first->reset();
    source = two;
    // The first archive is still on the volume, but zeros pack to almost nothing, so the 97 MiB
    // are there again.
    EXPECT_EQ(run("7zz", storage, false).Status, "success");
  });
  if (outcome.rfind("skip:", 0) == 0) GTEST_SKIP() << outcome;
  EXPECT_EQ(outcome, "");
}

}  // namespace
}  // namespace cvagent::files
