#include "files/filearchive.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "common/fs.h"
#include "common/paths.h"
#include "common/tooloutput.h"
#include "support/fake_tool.h"
#include "support/recording_log.h"
#include "support/temp_dir.h"

namespace cvagent::files {
namespace {

using namespace archives;

using protocol::AgentReportItem;
using protocol::Task;
using test::RecordingLog;
using test::TempDir;

// Returns a default verdict, under which the tests see the password passed as a -p switch on the
// command line. The standard input test swaps in a verdict with create set.
SevenZipStdinVerdict noStdin(const std::string&) { return {}; }

// The arguments of the one run recorded in `file` (its closing "--" line dropped; 7-Zip's
// own "--" argument stays).
std::vector<std::string> recordedArgs(const std::string& file) {
  // Splits the recording into one argument per line. Only a single closing "--" is dropped, so
  // tests that run the tool several times remove the file between runs to keep one run in it.
  std::vector<std::string> out;
  std::string text = test::ReadFileText(file);
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    // On a last line without a newline, nl is npos and nl - pos is still larger than what remains,
    // so substr takes the rest of the text.
    std::string line = text.substr(pos, nl - pos);
    // A recording written with CRLF line ends would otherwise leave a carriage return on each
    // argument and break the comparisons.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
    pos = nl == std::string::npos ? text.size() : nl + 1;
  }
  if (!out.empty() && out.back() == "--") out.pop_back();
  return out;
}

// Wine closes a finished child's handles a moment after its exit, so a file the agent
// deleted may still be listed for a few milliseconds; it must be gone soon after.
bool emptyFolder(const std::string& dir) {
  // Polls up to 500 times, 10 ms apart, so a file that really was left behind fails the check
  // after about five seconds.
  for (int i = 0; i < 500; ++i) {
    if (std::filesystem::is_empty(FsPath(dir))) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Runs file archive jobs through the engine seam against a scripted 7-Zip.
class FileArchiveFake : public ::testing::Test {
 protected:
  // Sets up a local, unencrypted job over a Data folder holding one small file. The storage folder
  // is only named, not created, because one test checks that a failed start does not make it.
  FileArchiveFake() {
    source = dir.Sub("Data");
    TempDir::WriteFileAt(paths::Join(source, "a.txt"), "alpha");
    storage = dir.Sub("store");
    errLogs = dir.Sub("errlogs");
    // The folder has to exist even when no job writes to it, since is_empty throws on a missing
    // path.
    std::filesystem::create_directories(FsPath(errLogs));
    options.errLogDir = errLogs;
    options.stdinTest = noStdin;
    task.TaskID = 7;
    task.TaskType = "files";
    task.Destination.Kind = "local";
  }

  // The fake goes under the same folder and name on each call, so a test with several cases builds
  // the script for a case just before running it.
  std::string tool(const std::string& script) {
    std::filesystem::create_directories(FsPath(dir.Sub("bin")));
    return test::MakeFakeTool(dir.Sub("bin"), "7za", script);
  }

  // Builds the job from the fixture's current task and options, so a test must set those first. A
  // failure to start comes back as an error in the result, not as a report.
  Result<std::unique_ptr<tasks::Job>> start(const std::string& sevenZip, const std::string& src) {
    config.SevenZipPath = sevenZip;
    // Each start stands for a run of its own unless the test says otherwise.
    if (!oneRun) ctx.planner = std::make_shared<tasks::OutputPlanner>();
    tasks::taskQueueItem item{0, task, src, storage, false};
    return FileArchiveEngine(options)(item, ctx);
  }

  // Complete is called only after Done has fired. std::get throws if the outcome holds something
  // other than a report, which fails the test.
  AgentReportItem finish(tasks::Job& job) {
    job.Done().Wait();
    auto outcome = job.Complete(ctx);
    return std::get<AgentReportItem>(std::move(outcome));
  }

  // For tests that expect the start to succeed. If it doesn't, the failure is recorded and an
  // empty report returned, so the caller's own checks fail without touching a job that isn't
  // there.
  AgentReportItem run(const std::string& sevenZip, const std::string& src) {
    auto job = start(sevenZip, src);
    if (!job.ok()) {
      ADD_FAILURE() << job.error().Message();
      return {};
    }
    return finish(**job);
  }

  // The archive of `source` in the stack layout: a name known before the run.
  std::string stackArchive(const std::string& ext = ".7z") {
    return paths::Join(paths::Join(storage, "days"), paths::Join("incoming", "Data" + ext));
  }

  // Members are built in this order and destroyed in reverse: the temporary directory comes first
  // so that it outlives the rest, and config and log precede ctx, which is built from them.
  TempDir dir;
  bool oneRun = false;
  std::string source, storage, errLogs;
  FileArchiveOptions options;
  Task task;
  Config config;
  RecordingLog log;
  tasks::EngineContext ctx{config, Env{SystemClock(), RealProcessRunner(), log, nullptr}, nullptr};
};

// 7-Zip writes a temporary name beside the archive's own: the argument after "--" must be
// one, and is replaced by the archive's name for comparison.
std::vector<std::string> withFinalName(std::vector<std::string> args, const std::string& archive) {
  // Finds the first argument that is exactly "--". Both a missing marker and a marker with nothing
  // after it are reported, and the list is returned unchanged so that the caller's comparison
  // fails too.
  auto at = std::find(args.begin(), args.end(), "--");
  if (at == args.end() || at + 1 == args.end()) {
    ADD_FAILURE() << "no name after --";
    return args;
  }
  // rfind with position 0 is a prefix test: for an archive Data.7z the argument must start with
  // Data.7z.cvpart- in the same folder, while the rest of the temporary name is free.
  EXPECT_EQ((at + 1)->rfind(archive + ".cvpart-", 0), 0u) << *(at + 1);
  *(at + 1) = archive;
  return args;
}

TEST(FileArchivePure, ExcludeArgs) {
  // Spaces and tabs around a pattern are trimmed and blank patterns vanish, because a bare -xr!
  // would carry no pattern. A backslash inside a pattern is kept.
  EXPECT_EQ(excludeArgs({"  *.tmp  ", "", "   ", "cache\\*", "\t*.log"}),
            (std::vector<std::string>{"-xr!*.tmp", "-xr!cache\\*", "-xr!*.log"}));
}

TEST(FileArchivePure, BaseNames) {
  struct Case {
    const char* source;
    const char* base;  // empty: refused
  };
  // Paths are parsed by the rules of the platform, so each flavor has its own table. Dot-dot parts
  // are resolved before the name is taken: C:\Users\x\.. gives Users, while C:\Data\.. becomes the
  // root C:\, whose colon and backslash each turn into an underscore, giving C__. A relative path
  // that resolves to nothing is refused.
  std::vector<Case> cases;
  if (paths::Native() == paths::Flavor::kWindows) {
    cases = {{"C:\\", "C__"},
             {"c:\\Data\\", "Data"},
             {"C:\\Data\\..", "C__"},
             {"D:\\a\\b\\..\\..", "D__"},
             {"C:\\Users\\x\\..", "Users"},
             {"\\\\srv\\share\\dir", "dir"},
             {"..", ""}};
  } else {
    cases = {{"/", "_"},
             {"/srv/data/", "data"},
             {"/srv/data/..", "srv"},
             {"/srv/..", "_"},
             {"//", "_"},
             {"..", ""},
             {"a/..", ""}};
  }
  for (const auto& c : cases) {
    auto base = archiveBaseName(c.source);
    if (*c.base == '\0') {
      EXPECT_FALSE(base.ok()) << c.source;
      // EXPECT_FALSE does not stop the test, so the error is read only when there is one.
      if (!base.ok()) {
        EXPECT_NE(base.error().Message().find("gives no usable archive name"), std::string::npos);
      }
    } else {
      ASSERT_TRUE(base.ok()) << c.source << ": " << base.error().Message();
      EXPECT_EQ(*base, c.base) << c.source;
    }
  }
}

TEST_F(FileArchiveFake, ArgumentOrderForEveryFormat) {
  const std::string args = dir.Sub("args.txt");
  const std::string sevenZip =
      tool("* => record " + test::ScriptWord(args) + " write-match .cvpart- x exit 0\n");
  task.StorageLayout = "stack";
  task.ExcludePatterns = {" *.log ", ""};
  task.EncryptionEnabled = true;
  task.EncryptionPassword = "s3cret pw";
  // An unset format is expected to act as 7z and an unset level as normal, -mx5. Only the 7z cases
  // expect -mhe=on, since the zip format cannot encrypt file names.
  struct Case {
    std::optional<std::string> format, level;
    std::vector<std::string> expectTail;
    std::string ext;
  } cases[] = {
      {std::nullopt, "max", {"-ps3cret pw", "-mhe=on"}, ".7z"},
      {"7z", "fast", {"-ps3cret pw", "-mhe=on"}, ".7z"},
      {"zip", "normal", {"-ps3cret pw"}, ".zip"},
      {"zip", std::nullopt, {"-ps3cret pw"}, ".zip"},
  };
  for (const auto& c : cases) {
    task.ArchiveFormat = c.format;
    task.CompressionLevel = c.level;
    // Clears the previous case's arguments so that a run which records nothing cannot pass on old
    // ones.
    std::filesystem::remove(FsPath(args));
    // The earlier case's archive would make this one take the next free name.
    (void)RemoveTree(storage);
    AgentReportItem r = run(sevenZip, source);
    const std::string out = stackArchive(c.ext);
    std::vector<std::string> expect = {"a",
                                       c.ext == ".zip" ? "-tzip" : "-t7z",
                                       c.level == "max"    ? "-mx9"
                                       : c.level == "fast" ? "-mx1"
                                                           : "-mx5",
                                       "-mmt",
                                       "-y",
                                       "-xr!*.log"};
    // The password switches come before the names; links stay links; no -spd, which would
    // turn the exclusion patterns into literal names.
    expect.insert(expect.end(), c.expectTail.begin(), c.expectTail.end());
    expect.insert(expect.end(), {"-snl", "-bsp1", "--", out, source});
    EXPECT_EQ(withFinalName(recordedArgs(args), out), expect);
    EXPECT_EQ(r.FilePath, out);
    EXPECT_EQ(r.Status, "success");
    EXPECT_EQ(r.ExitCode, std::optional<int64_t>(0));
  }
  EXPECT_TRUE(log.Contains("  [" + source + "] the password goes to 7-Zip on its command line"));
  // The log says how the password is passed but must not contain any of it.
  EXPECT_FALSE(log.Contains("s3cret"));

  // Without a password nothing about encryption is passed; without exclusions, names are
  // literal.
  task.EncryptionPassword = "";
  // Encryption stays enabled here, so it is the empty password alone that removes the switches.
  // Data.7z is free again because the last case cleared the storage and left only Data.zip.
  task.ArchiveFormat = "7z";
  task.ExcludePatterns.clear();
  std::filesystem::remove(FsPath(args));
  (void)run(sevenZip, source);
  EXPECT_EQ(withFinalName(recordedArgs(args), stackArchive()),
            (std::vector<std::string>{"a", "-t7z", "-mx5", "-mmt", "-y", "-snl", "-bsp1", "-spd",
                                      "--", stackArchive(), source}));
  EXPECT_TRUE(emptyFolder(errLogs));
}

TEST_F(FileArchiveFake, PasswordOnStandardInputIsNotLogged) {
  const std::string args = dir.Sub("args.txt");
  const std::string input = dir.Sub("input.txt");
  const std::string sevenZip = tool("* => record " + test::ScriptWord(args) + " stdin-to " +
                                    test::ScriptWord(input) + " write-match .cvpart- x exit 0\n");
  // Reports that creating an archive can take its password from standard input, which should turn
  // the switch into a bare -p.
  options.stdinTest = [](const std::string&) {
    SevenZipStdinVerdict v;
    v.create = true;
    return v;
  };
  task.StorageLayout = "stack";
  task.EncryptionEnabled = true;
  task.EncryptionPassword = "s3cret pw";
  EXPECT_EQ(run(sevenZip, source).Status, "success");
  EXPECT_EQ(withFinalName(recordedArgs(args), stackArchive()),
            (std::vector<std::string>{"a", "-t7z", "-mx5", "-mmt", "-y", "-p", "-mhe=on", "-snl",
                                      "-bsp1", "-spd", "--", stackArchive(), source}));
  // 7-Zip asks for a new archive's password and then asks again to verify it, so the same line has
  // to arrive twice.
  EXPECT_EQ(test::ReadFileText(input), "s3cret pw\ns3cret pw\n");
  EXPECT_FALSE(log.Contains("command line"));
}

TEST_F(FileArchiveFake, SourceStartingWithDashOrAtIsNeverASwitch) {
  const std::string args = dir.Sub("args.txt");
  const std::string sevenZip =
      tool("* => record " + test::ScriptWord(args) + " write-match .cvpart- x exit 0\n");
  const std::string cwd = PathText(std::filesystem::current_path());
  // The sources are passed as bare relative names, so the working directory must be the folder
  // that holds them. It is a setting of the whole process, hence the return to the old one at the
  // end.
  std::filesystem::current_path(FsPath(dir.path()));
  // Taken as switches, -sdel would make 7-Zip delete the source files after archiving and @list
  // would name a list file.
  for (const std::string name : {"-sdel", "@list"}) {
    TempDir::WriteFileAt(dir.Sub(name), "x");
    AgentReportItem r = run(sevenZip, name);
    EXPECT_EQ(r.Status, "success") << name;
    std::vector<std::string> a = recordedArgs(args);
    // The plain 7z command has eight arguments before "--", which puts the marker at index 8, the
    // archive at 9 and the source at 10. An absolute source path can begin with neither a dash nor
    // an at sign.
    ASSERT_EQ(a.size(), 11u);
    EXPECT_EQ(a[8], "--");
    EXPECT_TRUE(paths::IsAbs(a[10])) << a[10];
    EXPECT_EQ(paths::Base(a[10]), name);
    std::filesystem::remove(FsPath(args));
  }
  std::filesystem::current_path(FsPath(cwd));
}

TEST_F(FileArchiveFake, FailedExitCodesDiscardTheArchive) {
  task.StorageLayout = "stack";
  const std::string out = stackArchive();
  // Code 1, only a warning to 7-Zip, still fails the job. Error text is trimmed, so the leading
  // spaces and closing newline of the WARNING case disappear. With no error text the warning
  // message ends at its full stop, while the error message keeps its colon and space.
  struct Case {
    std::string steps;
    std::string message;
    int64_t code;
  } cases[] = {
      {"exit 1", "7-Zip warning (code 1).", 1},
      {"err \"  WARNING: cannot open a.txt\\n\" exit 1",
       "7-Zip warning (code 1). WARNING: cannot open a.txt", 1},
      {"err \"ERROR: disk full\" exit 2", "7-Zip error (code 2): ERROR: disk full", 2},
      {"exit 8", "7-Zip error (code 8): ", 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.steps);
    // 7-Zip got as far as writing part of the archive.
    const std::string sevenZip = tool("* => write-match .cvpart- partial " + c.steps + "\n");
    AgentReportItem r = run(sevenZip, source);
    EXPECT_EQ(r.Status, "failed");
    EXPECT_EQ(r.ErrorMessage, c.message);
    EXPECT_EQ(r.ExitCode, c.code);
    EXPECT_FALSE(r.FilePath.has_value());
    EXPECT_FALSE(PathExists(out));
    EXPECT_TRUE(emptyFolder(errLogs));
  }
  EXPECT_TRUE(log.Contains("  [" + source + "] 7za exited, code: 2"));
}

TEST_F(FileArchiveFake, HugeErrorOutputStreamsToTheLogAndTheReportIsBounded) {
  test::ScopedEnv data("ProgramData", dir.Sub("data"));
  task.StorageLayout = "stack";
  // 16 MiB is far more than a pipe buffer or the report's limit, so the job must keep draining the
  // output without holding it all in the message.
  constexpr int64_t kBytes = 16 * 1024 * 1024;
  const std::string head = "first line\n";
  const std::string tail = "\nlast line";
  // "bytes" writes as much again to standard output, which goes nowhere.
  const std::string sevenZip = tool("* => err \"first line\\n\" bytes " + std::to_string(kBytes) +
                                    " err \"\\nlast line\" exit 2\n");
  // Uses start instead of run because the error log has to be measured between the end of the
  // process and Complete, which moves it away.
  auto job = start(sevenZip, source);
  ASSERT_TRUE(job.ok()) << job.error().Message();
  // The log's path is a field of the concrete job class, not of the interface that start returns.
  auto* archiveJob = dynamic_cast<FileArchiveJob*>(job->get());
  ASSERT_NE(archiveJob, nullptr);
  (*job)->Done().Wait();
  const Result<TreeEntry> logFile = StatEntry(archiveJob->errLogPath);
  ASSERT_TRUE(logFile.ok());
  EXPECT_EQ(logFile->size, kBytes + static_cast<int64_t>(head.size() + tail.size()))
      << "standard error, all of it and nothing else";

  AgentReportItem r = std::get<AgentReportItem>((*job)->Complete(ctx));
  EXPECT_EQ(r.Status, "failed");
  ASSERT_TRUE(r.ErrorMessage.has_value());
  const std::string& m = *r.ErrorMessage;
  const std::string prefix = "7-Zip error (code 2): " + head;
  EXPECT_EQ(m.rfind(prefix, 0), 0u) << m.substr(0, 100);
  EXPECT_EQ(m.substr(m.size() - tail.size()), tail);
  // The report keeps the first and last 32 KiB. The log holds 16777216 + 11 + 10 = 16777237 bytes,
  // so 16777237 - 65536 = 16711701 are left out.
  const int64_t omitted = logFile->size - 2 * 32 * 1024;
  // The whole text moves out of the work area into a tool log, which the report names.
  const std::string note =
      fmt::format("\n[... {} bytes of 7-Zip's messages left out; the whole text is in ", omitted);
  const size_t at = m.find(note);
  ASSERT_NE(at, std::string::npos) << m.substr(0, 200);
  // Cuts out the path that stands between the note's fixed text and its closing bracket.
  const std::string kept = m.substr(at + note.size(), m.find(" ...]\n", at) - at - note.size());
  EXPECT_EQ(paths::Dir(kept), ToolLogFolder());
  // Allows 200 bytes for the prefix and the note's wording on top of the two kept pieces and the
  // path, whose length depends on the machine.
  EXPECT_LT(m.size(), 2u * 32 * 1024 + 200 + kept.size());
  const Result<TreeEntry> keptFile = StatEntry(kept);
  ASSERT_TRUE(keptFile.ok()) << kept;
  EXPECT_EQ(keptFile->size, logFile->size);
  EXPECT_TRUE(emptyFolder(errLogs));
}

TEST_F(FileArchiveFake, HangIsKilledAtTheLimit) {
  task.StorageLayout = "stack";
  // Far below the script's 60 second sleep, so the job can end in time only by being killed. The
  // 1500 ms appear in the message as 1.5s.
  options.limit = std::chrono::milliseconds(1500);
  const std::string out = stackArchive();
  const std::string sevenZip = tool("* => write-match .cvpart- partial sleep 60000\n");
  auto job = start(sevenZip, source);
  ASSERT_TRUE(job.ok());
  // The activity text names the source by its base name, not its full path.
  EXPECT_EQ((*job)->ActivityText(), "Archiving Data");
  AgentReportItem r = finish(**job);
  EXPECT_EQ(r.Status, "failed");
  EXPECT_EQ(r.ErrorMessage,
            "7-Zip was forcibly terminated after running for 1.5s without finishing - likely "
            "stuck, not a normal error");
  EXPECT_FALSE(PathExists(out));
  EXPECT_TRUE(emptyFolder(errLogs));
}

TEST_F(FileArchiveFake, StartFailures) {
  // A missing source fails before any folder is made.
  auto missing = start(tool("* => exit 0\n"), dir.Sub("nope"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(),
            "source path does not exist or is not accessible: " + dir.Sub("nope"));
  EXPECT_FALSE(PathExists(storage));

  // A 7-Zip that cannot be started leaves no error log behind.
  auto absent = start(dir.Sub("no-7za"), source);
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(absent.error().Message().rfind("start 7-zip: ", 0), 0u) << absent.error().Message();
  EXPECT_TRUE(emptyFolder(errLogs));
}

TEST_F(FileArchiveFake, SameBaseNameTwiceInOneRun) {
  task.StorageLayout = "stack";
  oneRun = true;
  const std::string other = dir.Sub("other");
  TempDir::WriteFileAt(paths::Join(paths::Join(other, "Data"), "b.txt"), "beta");
  // The sleep keeps the first job busy while the second starts. Data.7z is then normally not on
  // disk yet, only its temporary name, so the second job has to learn from the run's own record
  // that the name is taken.
  const std::string sevenZip = tool("* => write-match .cvpart- archive sleep 300 exit 0\n");
  auto first = start(sevenZip, source);
  ASSERT_TRUE(first.ok());
  auto second = start(sevenZip, paths::Join(other, "Data"));
  ASSERT_TRUE(second.ok()) << second.error().Message();
  AgentReportItem a = finish(**first);
  AgentReportItem b = finish(**second);
  EXPECT_EQ(a.FilePath, stackArchive());
  // Dropping the three characters of ".7z" lets the number go before the extension: Data.7z
  // becomes Data_2.7z.
  EXPECT_EQ(b.FilePath, stackArchive().substr(0, stackArchive().size() - 3) + "_2.7z");
  // Finished, the first name stays taken for the rest of the run.
  auto third = start(sevenZip, source);
  ASSERT_TRUE(third.ok()) << third.error().Message();
  AgentReportItem c = finish(**third);
  EXPECT_EQ(c.FilePath, stackArchive().substr(0, stackArchive().size() - 3) + "_3.7z");
  for (const auto* r : {&a, &b, &c}) {
    EXPECT_EQ(r->Status, "success");
    EXPECT_TRUE(PathExists(*r->FilePath));
  }
}

// A shadow-copy platform on which every folder is C:\Data on a local NTFS disk, with
// scripted PowerShell answers.
class AnyDiskPlatform : public ShadowPlatform, public ProcessRunner {
 public:
  // The fixed answer ignores the real temporary path, which is why the source recorded later ends
  // in \Data below the link.
  std::string AbsolutePath(const std::string&) override { return "C:\\Data"; }
  bool checkShadowVolume(const std::string&) override { return true; }
  // Only notes the link and creates nothing on disk. That is enough because the scripted 7-Zip
  // records its source argument without reading the files.
  Status CreateDirSymlink(const std::string& link, const std::string&) override {
    links.push_back(link);
    return OkStatus();
  }
  void RemoveLink(const std::string& link) override { removed.push_back(link); }
  Result<std::unique_ptr<ShadowServiceManager>> OpenServiceManager() override {
    return Error("no service manager in this test");
  }
  std::string PowerShellPath() override { return "powershell"; }
  // Tells the scripts apart by a piece of their text, taken from the last argument: one creates a
  // copy, one deletes it, and anything else counts as the question whether the copy still exists.
  // Each call reports a clean start and exit code 0, so only the output varies.
  ProcessResult Run(const ProcessSpec& spec) override {
    const std::string& script = spec.args.back();
    ProcessResult r;
    r.started = true;
    r.exitCode = 0;
    if (script.find(".Create(") != std::string::npos) {
      r.out =
          "RC=0\nID={12345678-1234-1234-1234-123456789ABC}\n"
          "DEV=\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy4\n";
    } else if (script.find("Delete()") != std::string::npos) {
      ++deletes;
      r.out = "DONE";
    } else {
      ++existsChecks;
      r.out = existsAnswer;
    }
    return r;
  }
  std::vector<std::string> links, removed;
  std::string existsAnswer = "YES";
  int deletes = 0, existsChecks = 0;
};

TEST_F(FileArchiveFake, ShadowCopyOutcomes) {
  const std::string shadowSource = source;
  AnyDiskPlatform platform;
  FakeClock clock;
  // The same object is passed twice, once as the platform and once as the runner of the PowerShell
  // scripts.
  ShadowCopies shadows(platform, platform, clock, dir.Sub("cvvss"));
  options.shadows = &shadows;
  task.UseVSS = true;
  const std::string args = dir.Sub("args.txt");
  // Whether the copy still exists is asked only after a failure, so the first case expects no
  // check despite its NO. When 7-Zip fails and the copy is gone, the message about the lost copy
  // replaces 7-Zip's own error.
  struct Case {
    std::string steps;
    std::string exists;
    std::string message;
    int existsChecks;
  } cases[] = {
      {"exit 0", "NO", "", 0},
      {"err \"ERROR: read\" exit 2", "YES", "7-Zip error (code 2): ERROR: read", 1},
      {"err \"ERROR: read\" exit 2", "NO", shadowLostMessage(shadowSource), 1},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.steps + " / " + c.exists);
    ++n;
    platform.existsAnswer = c.exists;
    // This counter starts again for each case, while deletes and removed keep growing and are
    // compared with n, the number of cases run so far.
    platform.existsChecks = 0;
    const std::string sevenZip =
        tool("* => record " + test::ScriptWord(args) + " write-match .cvpart- x " + c.steps + "\n");
    std::filesystem::remove(FsPath(args));
    AgentReportItem r = run(sevenZip, shadowSource);
    EXPECT_EQ(r.Status, c.message.empty() ? "success" : "failed");
    if (!c.message.empty()) {
      EXPECT_EQ(r.ErrorMessage, c.message);
    }
    EXPECT_EQ(platform.existsChecks, c.existsChecks);
    // 7-Zip read through the link, and the copy was ended whatever the outcome.
    const std::vector<std::string> recorded = recordedArgs(args);
    ASSERT_FALSE(recorded.empty());
    ASSERT_FALSE(platform.links.empty());
    EXPECT_EQ(recorded.back(), platform.links.back() + "\\Data");
    EXPECT_EQ(platform.deletes, n);
    EXPECT_EQ(platform.removed.size(), static_cast<size_t>(n));
    EXPECT_EQ(shadows.ActiveCount(), 0);
  }
  // A start failure after the copy was made ends it too.
  auto missing7z = start(dir.Sub("no-7za"), shadowSource);
  EXPECT_FALSE(missing7z.ok());
  // One more deletion than the cases made shows that the copy had already been created when the
  // start failed, and that it was cleaned up without any job to finish.
  EXPECT_EQ(platform.deletes, n + 1);
  EXPECT_EQ(shadows.ActiveCount(), 0);
}

}  // namespace
}  // namespace cvagent::files
