/*
 * Checks how an archive password reaches 7-Zip, on standard input or as an argument, and how
 * 7-Zip's messages are read. The steps are tested apart: a self-test probes a tool and yields a
 * SevenZipStdinVerdict, SevenZipStdinChecks keeps verdicts per tool path, and sevenZipPasswordArg
 * turns a verdict into arguments and input. Scripted tools and callbacks stand in for the
 * neighbouring steps, so no real 7-Zip is needed. An unsettled verdict means nothing was learned,
 * and leads to the argument form.
 */
#include "archives/sevenzip_password.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "archives/sevenzip.h"
#include "common/cp866.h"
#include "common/fs.h"
#include "common/paths.h"
#include "support/fake_tool.h"
#include "support/recording_log.h"
#include "support/temp_dir.h"

namespace cvagent::archives {
namespace {

using test::FakeToolRuns;
using test::TempDir;

// is_empty throws when the folder does not exist, so a true result also proves that the folder
// itself is still there.
bool emptyFolder(const std::string& dir) {
  return std::filesystem::is_empty(FsPath(dir));
}

// The defaults describe a tool for which nothing was proven with non-ASCII passwords; a call with
// two arguments therefore states findings for ASCII only.
SevenZipStdinVerdict fixedVerdict(bool create, SevenZipReadForm read, bool createNonAscii = false,
                                  SevenZipReadForm readNonAscii = SevenZipReadForm::kArgument) {
  SevenZipStdinVerdict v;
  v.create = create;
  v.read = read;
  v.createNonAscii = createNonAscii;
  v.readNonAscii = readNonAscii;
  return v;
}

SevenZipStdinVerdict unsettled() {
  SevenZipStdinVerdict v;
  v.settled = false;
  return v;
}

// "Пароль" in UTF-8.
const std::string kCyrillic = "\xd0\x9f\xd0\xb0\xd1\x80\xd0\xbe\xd0\xbb\xd1\x8c";

// Each case hands its verdict in through the callback, so the choice is tested without running any
// tool.
TEST(SevenZipPasswordArg, ChoosesTheFormPerOperationAndPasswordKindFromTheVerdict) {
  // How the password travels: "-p<password>", or "-p" with two input lines, or no switch
  // and one input line.
  enum Form { kArg, kBareP, kNoP };
  struct Case {
    const char* name;
    std::string pw;
    SevenZipStdinVerdict verdict;
    SevenZipOp op;
    Form form;
  };
  const std::string ascii = "pass word~!";
  // Valid UTF-8 beyond ASCII, so it follows the non-ASCII findings; broken UTF-8 takes another
  // way, tested below.
  const std::string other = kCyrillic + " p\xc3\xa4ss";
  const SevenZipReadForm kArgument = SevenZipReadForm::kArgument;
  const SevenZipReadForm kReadBareP = SevenZipReadForm::kBareP;
  const SevenZipReadForm kReadNoP = SevenZipReadForm::kNoP;
  const SevenZipOp kCreate = SevenZipOp::kCreate;
  const SevenZipOp kRead = SevenZipOp::kRead;
  // ASCII and non-ASCII get different read forms here, so reading the wrong pair of fields gives a
  // wrong form and shows up.
  const SevenZipStdinVerdict everyForm = fixedVerdict(true, kReadNoP, true, kReadBareP);
  SevenZipStdinVerdict unsettledButTrue = everyForm;
  // Every form is marked as working and only settled is false, so the two unsettled cases prove
  // that this flag outranks the others.
  unsettledButTrue.settled = false;
  const Case cases[] = {
      {"create on stdin", ascii, fixedVerdict(true, kArgument), kCreate, kBareP},
      {"create as argument", ascii, fixedVerdict(false, kReadNoP), kCreate, kArg},
      {"read with bare -p", ascii, fixedVerdict(false, kReadBareP), kRead, kBareP},
      {"read without -p", ascii, fixedVerdict(true, kReadNoP), kRead, kNoP},
      {"read as argument", ascii, fixedVerdict(true, kArgument), kRead, kArg},
      // Non-ASCII passwords follow their own findings, never the ASCII ones.
      {"non-ASCII create on stdin", other, everyForm, kCreate, kBareP},
      {"non-ASCII read with bare -p", other, everyForm, kRead, kBareP},
      {"non-ASCII where only ASCII passed", other, fixedVerdict(true, kReadNoP), kCreate, kArg},
      {"non-ASCII read, only ASCII passed", other, fixedVerdict(true, kReadNoP), kRead, kArg},
      {"ASCII where only non-ASCII passed", ascii, fixedVerdict(false, kArgument, true, kReadNoP),
       kRead, kArg},
      // Nothing learned: the argument, whatever the flags say.
      {"unsettled create", ascii, unsettledButTrue, kCreate, kArg},
      {"unsettled read", other, unsettledButTrue, kRead, kArg},
  };
  for (const Case& c : cases) {
    SevenZipPassword got =
        sevenZipPasswordArg("7z", c.pw, c.op, [&](const std::string&) { return c.verdict; });
    switch (c.form) {
      case kArg:
        EXPECT_EQ(got.args, std::vector<std::string>{"-p" + c.pw}) << c.name;
        EXPECT_FALSE(got.input.has_value()) << c.name;
        break;
      case kBareP:
        EXPECT_EQ(got.args, std::vector<std::string>{"-p"}) << c.name;
        // With a bare -p the password is sent twice, for reading as well as creating: "pass
        // word~!" becomes two equal lines, each ended by a line feed.
        EXPECT_EQ(got.input, std::optional<std::string>(c.pw + "\n" + c.pw + "\n")) << c.name;
        break;
      case kNoP:
        EXPECT_TRUE(got.args.empty()) << c.name;
        EXPECT_EQ(got.input, std::optional<std::string>(c.pw + "\n")) << c.name;
        break;
    }
    // A bare -p carries no secret, so only the switch with the password attached counts as
    // command-line use.
    EXPECT_EQ(sevenZipPasswordOnCommandLine(got.args), c.form == kArg) << c.name;
  }
}

TEST(SevenZipPasswordArg, ControlCharactersAndBrokenUtf8TravelAsArgumentWithoutSelfTest) {
  int tests = 0;
  auto test = [&](const std::string&) {
    ++tests;
    // Every form is allowed here, so the argument form can only come from the look of the password
    // itself.
    return fixedVerdict(true, SevenZipReadForm::kBareP, true, SevenZipReadForm::kBareP);
  };
  // Tab, line feed, carriage return and DEL are control characters; a line feed would also end the
  // input line early, so "a\nb" would arrive as "a". The last two are broken UTF-8: \xc3 announces
  // a second byte that never comes, and \xff occurs nowhere in valid UTF-8.
  for (std::string pw : {std::string("a\tb"), std::string("a\nb"), std::string("a\rb"),
                         std::string("a\x7f"), std::string("p\xc3"), std::string("\xff\xfe")}) {
    for (SevenZipOp op : {SevenZipOp::kCreate, SevenZipOp::kRead}) {
      SevenZipPassword got = sevenZipPasswordArg("7z", pw, op, test);
      EXPECT_EQ(got.args, std::vector<std::string>{"-p" + pw});
      EXPECT_FALSE(got.input.has_value());
    }
  }
  // An empty password means no password at all: neither a switch nor input.
  SevenZipPassword none = sevenZipPasswordArg("7z", "", SevenZipOp::kCreate, test);
  EXPECT_TRUE(none.args.empty());
  EXPECT_FALSE(none.input.has_value());
  // Covers all thirteen calls above, six passwords for two operations each and the empty one.
  EXPECT_EQ(tests, 0);
}

TEST(SevenZipPasswordArg, CommandLineUseIsLoggedWithoutThePassword) {
  test::RecordingLog log;
  // Neither a bare -p nor an empty argument list puts a password on the command line, so neither
  // adds a log line.
  logSevenZipPasswordOnCommandLine(log, "  [db] ", {"-p"});
  logSevenZipPasswordOnCommandLine(log, "  [db] ", {});
  EXPECT_TRUE(log.Lines().empty());
  logSevenZipPasswordOnCommandLine(log, "  [db] ", {"-pSecret pw 1"});
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_EQ(log.Lines()[0].rfind("  [db] the password goes to 7-Zip on its command line", 0), 0u)
      << log.Lines()[0];
  EXPECT_EQ(log.Lines()[0].find("Secret"), std::string::npos);
}

TEST(SevenZipStdinChecks, KeepsSettledVerdictsAndConcurrentCallersShareOneTest) {
  std::atomic<int> runs{0};
  // Holds the running test open, so that callers can gather behind it before any verdict exists.
  std::atomic<bool> release{false};
  SevenZipStdinChecks checks([&](const std::string& path) {
    ++runs;
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The answer depends on the path, so a verdict kept for "a" but handed out for "b" would be
    // noticed.
    return fixedVerdict(path == "a", SevenZipReadForm::kNoP);
  });
  std::vector<std::thread> threads;
  std::atomic<int> createTrue{0};
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&] {
      if (checks.Verdict("a").create) ++createTrue;
    });
  }
  // Gives the threads time to reach Verdict. One that comes later still finds the kept verdict, so
  // the final counts do not depend on this pause.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(createTrue.load(), 0) << "callers must wait for the one running test";
  release = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(createTrue.load(), 6);
  EXPECT_EQ(runs.load(), 1);
  // release stays true, so this test ends at once. The second call is served from the kept
  // verdict, which leaves runs at 2: one for "a", one for "b".
  EXPECT_FALSE(checks.Verdict("b").create);
  EXPECT_FALSE(checks.Verdict("b").create);
  EXPECT_EQ(runs.load(), 2);
}

TEST(SevenZipStdinChecks, AnUnsettledOutcomeIsTestedAgainAtTheNextUse) {
  std::atomic<int> runs{0};
  std::atomic<bool> release{false};
  SevenZipStdinChecks checks([&](const std::string&) {
    // Each run keeps its own number, because the shared counter may have moved on by the time the
    // run is released.
    const int n = ++runs;
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Only the first run is unsettled; a second one yields a verdict that can be kept.
    return n <= 1 ? unsettled() : fixedVerdict(true, SevenZipReadForm::kNoP);
  });
  // Callers that wait for a failing test share its outcome rather than each running one.
  std::vector<std::thread> threads;
  std::atomic<int> sawUnsettled{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      if (!checks.Verdict("7z").settled) ++sawUnsettled;
    });
  }
  // All four callers must be waiting before the release: one that came after the unsettled outcome
  // would start a second run.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  release = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(sawUnsettled.load(), 4);
  EXPECT_EQ(runs.load(), 1);
  // The next use tests again; that verdict is kept.
  EXPECT_TRUE(checks.Verdict("7z").create);
  EXPECT_TRUE(checks.Verdict("7z").create);
  EXPECT_EQ(runs.load(), 2);
}

// The scripted 7-Zip answers by the arguments of each run; Corvane-Check-7zip is the
// self-test's ASCII password, Corvane-Wrong-Pass the wrong one it must refuse. Archives
// a-*.7z hold the ASCII tests, u-*.7z the non-ASCII ones; *-arg.7z are made with the
// password as an argument, *-in.7z from standard input.
struct ScriptCase {
  const char* name;
  std::string script;
  SevenZipStdinVerdict want;
};

TEST(SevenZipSelfTest, VerdictFollowsWhatTheToolAccepts) {
  // A tool that also takes a wrong password proves nothing about the right one, so cases that
  // should settle need this refusal; the last case leaves it out and stays unsettled.
  const std::string wrong = "-pCorvane-Wrong-Pass => exit 2\n";
  // The cases fix an order of preference for reading: bare -p if it works, else no switch, else
  // the argument. Creating counts only if the archive then opens with the same password: in
  // "creates with another password" the tool reports success, but testing a-in.7z with the
  // password as an argument exits with 2, so create is false while the read form stays kBareP.
  // Specific rules stand before the catch-all "* => exit 0".
  const ScriptCase cases[] = {
      {"every form works", wrong + "* => exit 0\n",
       fixedVerdict(true, SevenZipReadForm::kBareP, true, SevenZipReadForm::kBareP)},
      {"like 7-Zip 26: reading with bare -p fails",
       wrong + "t -y -p -spd => err \"Wrong password?\" exit 2\n* => exit 0\n",
       fixedVerdict(true, SevenZipReadForm::kNoP, true, SevenZipReadForm::kNoP)},
      {"like Windows 7-Zip: standard input gives non-ASCII another meaning",
       wrong + "-spd -- u-in.7z check.txt => exit 0\n"
               "-- u-in.7z => err \"Wrong password\" exit 2\n"
               "t -y -p -spd => exit 2\n"
               "t -y -spd -- u-arg.7z => exit 2\n"
               "* => exit 0\n",
       fixedVerdict(true, SevenZipReadForm::kNoP, false, SevenZipReadForm::kArgument)},
      {"ignores standard input",
       wrong + "-p -mhe=on => err \"cannot read password\" exit 2\n"
               "t -y -p -spd => exit 2\n"
               "t -y -spd => exit 2\n"
               "* => exit 0\n",
       fixedVerdict(false, SevenZipReadForm::kArgument)},
      {"creates with another password",
       wrong + "t -y -pCorvane-Check-7zip -spd -- a-in.7z => exit 2\n* => exit 0\n",
       fixedVerdict(false, SevenZipReadForm::kBareP, true, SevenZipReadForm::kBareP)},
      {"refuses a non-ASCII password even as an argument",
       wrong + "-- u-arg.7z check.txt => exit 2\n* => exit 0\n",
       fixedVerdict(true, SevenZipReadForm::kBareP)},
      // 7-Zip cannot make an archive here at all (say, the disk is full): nothing learned.
      {"fails with the password as an argument", "-- a-arg.7z check.txt => exit 2\n* => exit 0\n",
       unsettled()},
      {"accepts any password (archive not encrypted)", "* => exit 0\n", unsettled()},
  };
  for (const ScriptCase& c : cases) {
    // The tool lives in a folder of its own, so temp holds only what the self-test puts there and
    // must be empty afterwards.
    TempDir tools;
    TempDir temp;
    std::string tool = test::MakeFakeTool(tools.path(), "fake7z", c.script);
    EXPECT_EQ(runSevenZipStdinSelfTest(tool, RealProcessRunner(), temp.path()), c.want) << c.name;
    EXPECT_TRUE(emptyFolder(temp.path())) << c.name << ": the test folder must be gone";
  }
}

TEST(SevenZipSelfTest, TheAgentsOwnFailuresSettleNothing) {
  TempDir tools;
  TempDir temp;
  // A hanging 7-Zip costs one time limit, not one per run.
  std::string hang = test::MakeFakeTool(tools.path(), "hang7z", "* => sleep 60000\n");
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(runSevenZipStdinSelfTest(hang, RealProcessRunner(), temp.path(),
                                     std::chrono::milliseconds(300)),
            unsettled());
  // The tool would sleep for 60 seconds, so returning within 20 shows that the time limit ended
  // the run; the wide margin allows for slow machines.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(20));
  EXPECT_TRUE(emptyFolder(temp.path()));

  // A 7-Zip that cannot be started.
  EXPECT_EQ(runSevenZipStdinSelfTest(paths::Join(tools.path(), "no-such-7z"), RealProcessRunner(),
                                     temp.path()),
            unsettled());

  // A hang in the middle, after the ASCII findings: still nothing kept.
  std::string late =
      test::MakeFakeTool(tools.path(), "late7z",
                         "-pCorvane-Wrong-Pass => exit 2\nu-in.7z => sleep 60000\n* => exit 0\n");
  // u-in.7z is touched only by the non-ASCII part, so the ASCII part has already succeeded when
  // the limit strikes.
  EXPECT_EQ(runSevenZipStdinSelfTest(late, RealProcessRunner(), temp.path(),
                                     std::chrono::milliseconds(300)),
            unsettled());

  // No test folder can be made: the temporary folder lies below a file.
  std::string ok =
      test::MakeFakeTool(tools.path(), "ok7z", "-pCorvane-Wrong-Pass => exit 2\n* => exit 0\n");
  // Nothing can be created below a regular file, whatever rights the user has, so this fails for
  // root too.
  const std::string blocker = temp.WriteFile("blocker", "a file, not a folder");
  EXPECT_EQ(runSevenZipStdinSelfTest(ok, RealProcessRunner(), paths::Join(blocker, "cvtemp")),
            unsettled());
  EXPECT_EQ(FakeToolRuns(ok), 0) << "7-Zip never ran";
}

TEST(SevenZipSelfTest, MissingTempRootIsCreated) {
  TempDir temp;
  TempDir tools;
  // The folder "a" does not exist either, so two levels have to be made.
  std::string root = paths::Join(temp.path(), "a", "cvtemp");
  std::string tool = test::MakeFakeTool(tools.path(), "ok7z",
                                        "-pCorvane-Wrong-Pass => exit 2\n* => exit 0\n");
  SevenZipStdinVerdict v = runSevenZipStdinSelfTest(tool, RealProcessRunner(), root);
  EXPECT_TRUE(v.settled);
  EXPECT_TRUE(v.create);
  // Only the test's own folder is removed; the root made for it stays.
  EXPECT_TRUE(emptyFolder(root));
}

TEST(SevenZipMessages, ErrorLogTextIsBoundedAndStaysReadable) {
  TempDir dir;
  // Short logs come whole: trimmed, and code page 866 decoded.
  EXPECT_EQ(sevenZipErrorLogText(dir.WriteFile("short.log", "\n  \x8e\xe8\xa8\xa1\xaa\xa0\n")),
            "\xd0\x9e\xd1\x88\xd0\xb8\xd0\xb1\xd0\xba\xd0\xb0");  // "Ошибка"
  // A missing log and an empty one both give empty text, not an error.
  EXPECT_EQ(sevenZipErrorLogText(dir.Sub("missing.log")), "");
  EXPECT_EQ(sevenZipErrorLogText(dir.WriteFile("empty.log", "")), "");

  // A long UTF-8 log whose cuts fall inside two-byte letters: both ends stay UTF-8 and
  // are not read as code page 866.
  // With "AB" first, letters start at even offsets: an odd `keep` ends the head on a
  // letter's first byte and starts the tail on a letter's second byte.
  std::string body = "AB";
  // The word takes 12 bytes, so the body has 2 + 12 * 1000 = 12002 bytes.
  for (int i = 0; i < 1000; ++i) body += kCyrillic;
  const std::string path = dir.WriteFile("long.log", body);
  // The head would end with byte 1000, the first half of a letter, and the tail would start at
  // 12002 - 1001 = 11001, a second half. Each side gives up that one byte and keeps 1000.
  const std::string got = sevenZipErrorLogText(path, 1001);
  EXPECT_TRUE(isValidUTF8(got));
  const size_t marker = got.find(" bytes of 7-Zip's messages left out ...]");
  ASSERT_NE(marker, std::string::npos);
  EXPECT_EQ(got.substr(0, 100), body.substr(0, 100));
  EXPECT_EQ(got.substr(got.size() - 100), body.substr(body.size() - 100));
  // The number counts what is really missing, including the two bytes dropped at the cuts: 12002 -
  // 2000 = 10002.
  EXPECT_NE(got.find(fmt::format("[... {} bytes", body.size() - 2000)), std::string::npos) << got;
}

TEST(SevenZipMessages, WrongPasswordInAnyCase) {
  // The phrase is found inside a longer message and whatever follows it, here a file name or a
  // question mark.
  EXPECT_TRUE(sevenZipWrongPassword("ERROR: Wrong password : check.txt"));
  EXPECT_TRUE(sevenZipWrongPassword("...WRONG PASSWORD?"));
  EXPECT_FALSE(sevenZipWrongPassword("Everything is Ok"));
}

}  // namespace
}  // namespace cvagent::archives
