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
  spec.commandLine = CommandLineRule::kSevenZip;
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
  // 7-Zip 26: bare -p reads the password when creating; reading needs -p left out. It reads
  // UTF-8 from standard input as it reads arguments, so non-ASCII passwords may go there too.
  EXPECT_TRUE(v.settled);
  EXPECT_TRUE(v.create);
  EXPECT_EQ(v.read, SevenZipReadForm::kNoP);
  EXPECT_TRUE(v.createNonAscii);
  EXPECT_EQ(v.readNonAscii, SevenZipReadForm::kNoP);

  auto verdict = [v](const std::string&) { return v; };
  int n = 0;
  for (const std::string& pw :
       {std::string("Marker Pass-7z 42!"), std::string("\xd0\x9f\xd0\xb0\xd1\x80\xd0\xbe\xd0\xbb"
                                                       "\xd1\x8c s\xc3\xa9same-7")}) {
    SCOPED_TRACE(pw);
    const std::string src = temp.WriteFile("data" + std::to_string(++n) + ".txt", "payload");
    const std::string archive = paths::Join(temp.path(), "data" + std::to_string(n) + ".7z");
    SevenZipPassword create = sevenZipPasswordArg(tool, pw, SevenZipOp::kCreate, verdict).value();
    EXPECT_FALSE(sevenZipPasswordOnCommandLine(create.args));
    ProcessResult made =
        run7z(tool, {"a", "-t7z", "-mx0", "-y", "-mhe=on", "-spd", "--", archive, src}, create, 4);
    ASSERT_TRUE(made.ok()) << made.out;

    // Made from standard input, it opens with the same password given as an argument.
    ProcessResult byArg =
        run7z(tool, {"t", "-y", "-spd", "--", archive}, SevenZipPassword{{"-p" + pw}, {}}, 2);
    EXPECT_TRUE(byArg.ok()) << byArg.out;

    SevenZipPassword read = sevenZipPasswordArg(tool, pw, SevenZipOp::kRead, verdict).value();
    EXPECT_FALSE(sevenZipPasswordOnCommandLine(read.args));
    const std::string outDir = paths::Join(temp.path(), "out" + std::to_string(n));
    ProcessResult got = run7z(tool, {"x", "-y", "-o" + outDir, "-spd", "--", archive}, read, 3);
    ASSERT_TRUE(got.ok()) << got.out;
    EXPECT_EQ(test::ReadFileText(paths::Join(outDir, paths::Base(src))), "payload");

    // The archive really is protected by that password.
    SevenZipPassword wrong =
        sevenZipPasswordArg(tool, "not the password", SevenZipOp::kRead, verdict).value();
    ProcessResult bad = run7z(tool, {"t", "-y", "-spd", "--", archive}, wrong, 2);
    EXPECT_FALSE(bad.ok());
    EXPECT_TRUE(sevenZipWrongPassword(bad.out)) << bad.out;
  }
}

INSTANTIATE_TEST_SUITE_P(Programs, RealSevenZip, ::testing::Values("7zz", "7za"));

// The temporary disk is unusable at the first use: the password goes as an argument then,
// and the next use tests again and gets the standard-input form.
TEST(RealSevenZipChecks, TheAgentsOwnFailureIsTriedAgainAtTheNextUse) {
  if (!test::HaveProgram("7zz")) GTEST_SKIP() << "7zz is not installed";
  TempDir temp;
  std::string root = paths::Join(temp.WriteFile("blocker", "a file"), "cvtemp");
  int runs = 0;
  SevenZipStdinChecks checks([&](const std::string& path) {
    ++runs;
    return runSevenZipStdinSelfTest(path, RealProcessRunner(), root);
  });
  auto test = [&](const std::string& path) { return checks.Verdict(path); };
  SevenZipPassword first =
      sevenZipPasswordArg("7zz", "ascii pw", SevenZipOp::kCreate, test).value();
  EXPECT_EQ(first.args, std::vector<std::string>{"-pascii pw"});
  EXPECT_FALSE(first.input.has_value());

  root = temp.Sub("cvtemp");
  SevenZipPassword second =
      sevenZipPasswordArg("7zz", "ascii pw", SevenZipOp::kCreate, test).value();
  EXPECT_EQ(second.args, std::vector<std::string>{"-p"});
  EXPECT_EQ(second.input, std::optional<std::string>("ascii pw\nascii pw\n"));
  (void)sevenZipPasswordArg("7zz", "ascii pw", SevenZipOp::kRead, test);
  EXPECT_EQ(runs, 2) << "a verdict 7-Zip gave is kept";
}

}  // namespace
}  // namespace cvagent::archives
