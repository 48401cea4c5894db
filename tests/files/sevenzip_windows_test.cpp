// Windows 7-Zip itself, where a copy is at hand (CV_WINDOWS_7ZA names its 7za.exe): the
// self-test's findings and an archive job with every switch the agent passes.
#include <gtest/gtest.h>

#include "archives/sevenzip_password.h"
#include "common/fs.h"
#include "common/paths.h"
#include "files/filearchive.h"
#include "support/recording_log.h"
#include "support/temp_dir.h"

namespace cvagent::files {
namespace {

using namespace archives;

std::string windowsSevenZip() { return GetEnv("CV_WINDOWS_7ZA"); }

TEST(WindowsSevenZip, NonAsciiPasswordsStayOffStandardInput) {
  const std::string tool = windowsSevenZip();
  if (tool.empty()) GTEST_SKIP() << "CV_WINDOWS_7ZA does not name a Windows 7za.exe";
  test::TempDir temp;
  SevenZipStdinVerdict v = runSevenZipStdinSelfTest(tool, RealProcessRunner(), temp.path());
  EXPECT_TRUE(v.settled);
  EXPECT_TRUE(v.create);
  EXPECT_EQ(v.read, SevenZipReadForm::kNoP);
  // It decodes standard input in the console's code page: an archive made that way does
  // not open with the same password as an argument.
  EXPECT_FALSE(v.createNonAscii);
  EXPECT_EQ(v.readNonAscii, SevenZipReadForm::kArgument);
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
