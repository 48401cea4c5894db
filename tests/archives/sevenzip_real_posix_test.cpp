// The self-test and the chosen password forms against the real 7-Zip programs.
#include <gtest/gtest.h>

#include "archives/sevenzip.h"
#include "archives/sevenzip_password.h"
#include "common/fs.h"
#include "common/paths.h"
#include "support/peers.h"
#include "support/temp_dir.h"

namespace cvagent::archives {
namespace {

using test::TempDir;

class RealSevenZip : public ::testing::TestWithParam<const char*> {};

ProcessResult run7z(const std::string& tool, std::vector<std::string> args,
                    const SevenZipPassword& pw, size_t at) {
  args.insert(args.begin() + static_cast<long>(at), pw.args.begin(), pw.args.end());
  ProcessSpec spec;
  spec.program = tool;
  spec.args = args;
  spec.stdinText = pw.input;
  spec.output = OutputMode::kCombined;
  spec.timeout = std::chrono::seconds(60);
  return RunProcess(spec);
}

TEST_P(RealSevenZip, SelfTestFindsTheStdinFormsAndTheyRoundTrip) {
  const std::string tool = GetParam();
  if (!test::HaveProgram(tool)) GTEST_SKIP() << tool << " is not installed";
  TempDir temp;
  SevenZipStdinVerdict v = runSevenZipStdinSelfTest(tool, RealProcessRunner(), temp.path());
  // 7-Zip 26: bare -p reads the password when creating; reading needs -p left out.
  EXPECT_TRUE(v.create);
  EXPECT_EQ(v.read, SevenZipReadForm::kNoP);

  auto verdict = [v](const std::string&) { return v; };
  const std::string pw = "Marker Pass-7z 42!";
  std::string src = temp.WriteFile("data.txt", "payload");
  std::string archive = paths::Join(temp.path(), "data.7z");
  SevenZipPassword create = sevenZipPasswordArg(tool, pw, SevenZipOp::kCreate, verdict);
  for (const auto& a : create.args) EXPECT_EQ(a.find(pw), std::string::npos);
  ProcessResult made = run7z(tool, {"a", "-t7z", "-mx0", "-y", "-mhe=on", archive, src}, create, 4);
  ASSERT_TRUE(made.ok()) << made.out;

  SevenZipPassword read = sevenZipPasswordArg(tool, pw, SevenZipOp::kRead, verdict);
  for (const auto& a : read.args) EXPECT_EQ(a.find(pw), std::string::npos);
  std::string outDir = paths::Join(temp.path(), "out");
  ProcessResult got = run7z(tool, {"x", "-y", "-o" + outDir, archive}, read, 2);
  ASSERT_TRUE(got.ok()) << got.out;
  EXPECT_EQ(test::ReadFileText(paths::Join(outDir, "data.txt")), "payload");

  // The archive really is protected by that password.
  SevenZipPassword wrong = sevenZipPasswordArg(tool, "not the password", SevenZipOp::kRead, verdict);
  ProcessResult bad = run7z(tool, {"t", "-y", archive}, wrong, 2);
  EXPECT_FALSE(bad.ok());
  EXPECT_TRUE(sevenZipWrongPassword(bad.out)) << bad.out;
}

INSTANTIATE_TEST_SUITE_P(Programs, RealSevenZip, ::testing::Values("7zz", "7za"));

}  // namespace
}  // namespace cvagent::archives
