// Windows 7-Zip itself, where a copy is at hand (CV_WINDOWS_7ZA names its 7za.exe): the
// self-test's findings and an archive job with every switch the agent passes.
#include <gtest/gtest.h>

#include "archives/sevenzip_password.h"
#include "common/cp866.h"
#include "common/fs.h"
#include "common/paths.h"
#include "files/filearchive.h"
#include "support/recording_log.h"
#include "support/temp_dir.h"

namespace cvagent::files {
namespace {

using namespace archives;

std::string windowsSevenZip() { return GetEnv("CV_WINDOWS_7ZA"); }

TEST(WindowsSevenZip, NonAsciiPasswordsUseStandardInputOnlyInTheOemCodePage) {
  const std::string tool = windowsSevenZip();
  if (tool.empty()) GTEST_SKIP() << "CV_WINDOWS_7ZA does not name a Windows 7za.exe";
  test::TempDir temp;
  SevenZipStdinVerdict v = runSevenZipStdinSelfTest(tool, RealProcessRunner(), temp.path());
  EXPECT_TRUE(v.settled);
  EXPECT_TRUE(v.create);
  EXPECT_EQ(v.read, SevenZipReadForm::kNoP);
  // It decodes standard input in the OEM code page: a test password written there makes
  // archives that open with the same password as an argument, and the other way round.
  ASSERT_TRUE(sevenZipNonAsciiTestPassword(nativeSevenZipChannels()).has_value());
  EXPECT_TRUE(v.createNonAscii);
  EXPECT_EQ(v.readNonAscii, SevenZipReadForm::kNoP);

  // The same password sent as UTF-8 makes an archive the argument does not open.
  const std::string pw =
      "Pr\xc3\xbc"
      "fung-\xc3\xa9t\xc3\xa9";
  temp.WriteFile("f.txt", "x");
  auto run = [&](std::vector<std::string> args, std::optional<std::string> input) {
    ProcessSpec spec;
    spec.program = tool;
    spec.args = std::move(args);
    spec.commandLine = CommandLineRule::kSevenZip;
    spec.workDir = temp.path();
    spec.stdinText = std::move(input);
    spec.output = OutputMode::kDiscard;
    spec.timeout = std::chrono::seconds(60);
    return RunProcess(spec).ok();
  };
  ASSERT_TRUE(
      run({"a", "-t7z", "-p", "-mhe=on", "-spd", "--", "utf8.7z", "f.txt"}, pw + "\n" + pw + "\n"));
  EXPECT_FALSE(run({"t", "-p" + pw, "-spd", "--", "utf8.7z"}, std::nullopt));
  const std::optional<std::string> oem = EncodeConsoleInput(pw);
  ASSERT_TRUE(oem.has_value());
  ASSERT_TRUE(run({"a", "-t7z", "-p", "-mhe=on", "-spd", "--", "oem.7z", "f.txt"},
                  *oem + "\n" + *oem + "\n"));
  EXPECT_TRUE(run({"t", "-p" + pw, "-spd", "--", "oem.7z"}, std::nullopt));
}

TEST(WindowsSevenZip, ArchiveJobWithLiteralNamesAndLinksAsLinks) {
  const std::string tool = windowsSevenZip();
  if (tool.empty()) GTEST_SKIP() << "CV_WINDOWS_7ZA does not name a Windows 7za.exe";
  test::TempDir dir;
  const std::string source = dir.Sub("-Data");
  test::TempDir::WriteFileAt(paths::Join(source, "a.txt"), "alpha");
  Config config;
  config.SevenZipPath = tool;
  test::RecordingLog log;
  tasks::EngineContext ctx{config, Env{SystemClock(), RealProcessRunner(), log, nullptr}, nullptr};
  protocol::Task task;
  task.TaskType = "files";
  task.Destination.Kind = "local";
  task.EncryptionEnabled = true;
  task.EncryptionPassword = "Win pw 1";
  FileArchiveOptions options;
  options.errLogDir = dir.Sub("logs");
  ASSERT_TRUE(CreateDirs(options.errLogDir));
  tasks::taskQueueItem item{0, task, source, dir.Sub("store"), false};
  auto job = FileArchiveEngine(options)(item, ctx);
  ASSERT_TRUE(job.ok()) << job.error().Message();
  (*job)->Done().Wait();
  protocol::AgentReportItem r = std::get<protocol::AgentReportItem>((*job)->Complete(ctx));
  ASSERT_EQ(r.Status, "success") << r.ErrorMessage.value_or("");

  ProcessSpec list;
  list.program = tool;
  list.args = {"l", "-pWin pw 1", "-spd", "--", *r.FilePath};
  list.output = OutputMode::kCombined;
  list.timeout = std::chrono::seconds(60);
  ProcessResult listed = RunProcess(list);
  ASSERT_TRUE(listed.ok()) << listed.out;
  EXPECT_NE(listed.out.find("-Data\\a.txt"), std::string::npos) << listed.out;
}

}  // namespace
}  // namespace cvagent::files
