#include "archives/sevenzip_password.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "archives/sevenzip.h"
#include "common/fs.h"
#include "common/paths.h"
#include "support/fake_tool.h"
#include "support/temp_dir.h"

namespace cvagent::archives {
namespace {

using test::TempDir;

bool emptyFolder(const std::string& dir) {
  return std::filesystem::is_empty(FsPath(dir));
}

SevenZipStdinVerdict fixedVerdict(bool create, SevenZipReadForm read) {
  SevenZipStdinVerdict v;
  v.create = create;
  v.read = read;
  return v;
}

TEST(SevenZipPasswordArg, ChoosesTheFormPerOperationFromTheVerdict) {
  struct Case {
    const char* name;
    SevenZipStdinVerdict verdict;
    SevenZipOp op;
    std::vector<std::string> args;
    std::optional<std::string> input;
  };
  const std::string pw = "pass word~!";
  const Case cases[] = {
      {"create on stdin", fixedVerdict(true, SevenZipReadForm::kArgument), SevenZipOp::kCreate,
       {"-p"}, pw + "\n" + pw + "\n"},
      {"create as argument", fixedVerdict(false, SevenZipReadForm::kNoP), SevenZipOp::kCreate,
       {"-p" + pw}, std::nullopt},
      {"read with bare -p", fixedVerdict(false, SevenZipReadForm::kBareP), SevenZipOp::kRead,
       {"-p"}, pw + "\n" + pw + "\n"},
      {"read without -p", fixedVerdict(true, SevenZipReadForm::kNoP), SevenZipOp::kRead, {},
       pw + "\n"},
      {"read as argument", fixedVerdict(true, SevenZipReadForm::kArgument), SevenZipOp::kRead,
       {"-p" + pw}, std::nullopt},
  };
  for (const Case& c : cases) {
    SevenZipPassword got =
        sevenZipPasswordArg("7z", pw, c.op, [&](const std::string&) { return c.verdict; });
    EXPECT_EQ(got.args, c.args) << c.name;
    EXPECT_EQ(got.input, c.input) << c.name;
  }
}

TEST(SevenZipPasswordArg, NonPrintablePasswordsTravelAsArgumentWithoutSelfTest) {
  int tests = 0;
  auto test = [&](const std::string&) {
    ++tests;
    return fixedVerdict(true, SevenZipReadForm::kBareP);
  };
  for (std::string pw : {std::string("p\xc3\xa4ss"), std::string("a\tb"), std::string("a\nb"),
                         std::string("a\x7f")}) {
    for (SevenZipOp op : {SevenZipOp::kCreate, SevenZipOp::kRead}) {
      SevenZipPassword got = sevenZipPasswordArg("7z", pw, op, test);
      EXPECT_EQ(got.args, std::vector<std::string>{"-p" + pw});
      EXPECT_FALSE(got.input.has_value());
    }
  }
  SevenZipPassword none = sevenZipPasswordArg("7z", "", SevenZipOp::kCreate, test);
  EXPECT_TRUE(none.args.empty());
  EXPECT_FALSE(none.input.has_value());
  EXPECT_EQ(tests, 0);
}

TEST(SevenZipStdinChecks, TestsEachPathOnceAndConcurrentCallersWait) {
  std::atomic<int> runs{0};
  std::atomic<bool> release{false};
  SevenZipStdinChecks checks([&](const std::string& path) {
    ++runs;
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return fixedVerdict(path == "a", SevenZipReadForm::kNoP);
  });
  std::vector<std::thread> threads;
  std::atomic<int> createTrue{0};
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&] {
      if (checks.Verdict("a").create) ++createTrue;
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(createTrue.load(), 0) << "callers must wait for the one running test";
  release = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(createTrue.load(), 6);
  EXPECT_EQ(runs.load(), 1);
  EXPECT_FALSE(checks.Verdict("b").create);
  EXPECT_FALSE(checks.Verdict("b").create);
  EXPECT_EQ(runs.load(), 2);
}

// The scripted 7-Zip answers by the arguments of each run; CHECKPW is the self-test's
// password, OTHER the wrong one it must refuse.
struct ScriptCase {
  const char* name;
  const char* script;
  SevenZipStdinVerdict want;
};

TEST(SevenZipSelfTest, VerdictFollowsWhatTheToolAccepts) {
  const ScriptCase cases[] = {
      {"every form works",
       "-pCorvane-Wrong-Pass => exit 2\n"
       "* => exit 0\n",
       fixedVerdict(true, SevenZipReadForm::kBareP)},
      {"like 7-Zip 26: reading with bare -p fails",
       "-pCorvane-Wrong-Pass => exit 2\n"
       "t -y -p / => err \"Wrong password?\" exit 2\n"
       "* => exit 0\n",
       fixedVerdict(true, SevenZipReadForm::kNoP)},
      {"ignores standard input",
       "-pCorvane-Wrong-Pass => exit 2\n"
       "-p -mhe=on => err \"cannot read password\" exit 2\n"
       "t -y -p / => exit 2\n"
       "-pCorvane-Check-7zip => exit 0\n"
       "* => exit 2\n",
       fixedVerdict(false, SevenZipReadForm::kArgument)},
      {"creates with another password",
       "-pCorvane-Wrong-Pass => exit 2\n"
       "#2 => exit 2\n"
       "* => exit 0\n",
       fixedVerdict(false, SevenZipReadForm::kBareP)},
      {"accepts any password (archive not encrypted)", "* => exit 0\n",
       fixedVerdict(false, SevenZipReadForm::kArgument)},
  };
  for (const ScriptCase& c : cases) {
    TempDir tools;
    TempDir temp;
    // Paths in the script must not match a rule by accident.
    std::string script = c.script;
    size_t at;
    while ((at = script.find("t -y -p /")) != std::string::npos) {
      script.replace(at, 9, "t -y -p " + temp.path().substr(0, 1));
    }
    std::string tool = test::MakeFakeTool(tools.path(), "fake7z", script);
    EXPECT_EQ(runSevenZipStdinSelfTest(tool, RealProcessRunner(), temp.path()), c.want) << c.name;
    EXPECT_TRUE(emptyFolder(temp.path())) << c.name << ": the test folder must be gone";
  }
}

TEST(SevenZipSelfTest, HangingToolCostsOnlyTheLimitAndLeavesNothing) {
  TempDir tools;
  TempDir temp;
  std::string tool = test::MakeFakeTool(tools.path(), "hang7z", "* => sleep 60000\n");
  SevenZipStdinVerdict v = runSevenZipStdinSelfTest(tool, RealProcessRunner(), temp.path(),
                                                    std::chrono::milliseconds(300));
  EXPECT_EQ(v, fixedVerdict(false, SevenZipReadForm::kArgument));
  EXPECT_TRUE(emptyFolder(temp.path()));
}

TEST(SevenZipSelfTest, MissingTempRootIsCreated) {
  TempDir temp;
  TempDir tools;
  std::string root = paths::Join(temp.path(), "a", "cvtemp");
  std::string tool = test::MakeFakeTool(tools.path(), "ok7z",
                                        "-pCorvane-Wrong-Pass => exit 2\n* => exit 0\n");
  EXPECT_TRUE(runSevenZipStdinSelfTest(tool, RealProcessRunner(), root).create);
  EXPECT_TRUE(emptyFolder(root));
}

TEST(SevenZipMessages, WrongPasswordInAnyCase) {
  EXPECT_TRUE(sevenZipWrongPassword("ERROR: Wrong password : check.txt"));
  EXPECT_TRUE(sevenZipWrongPassword("...WRONG PASSWORD?"));
  EXPECT_FALSE(sevenZipWrongPassword("Everything is Ok"));
}

}  // namespace
}  // namespace cvagent::archives
