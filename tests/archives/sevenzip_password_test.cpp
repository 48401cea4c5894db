#include "archives/sevenzip_password.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "archives/sevenzip.h"
#include "common/cp866.h"
#include "common/fs.h"
#include "common/paths.h"
#include "common/utf8.h"
#include "common/winargs.h"
#include "support/fake_tool.h"
#include "support/recording_log.h"
#include "support/temp_dir.h"
#include "support/wait.h"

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

// The rules of a POSIX system: arguments arrive as they are, standard input is UTF-8.
SevenZipChannels posixChannels() {
  return SevenZipChannels{
      [](std::string_view arg) {
        return arg.find('\0') == std::string_view::npos ? "" : "it holds a NUL character";
      },
      [](std::string_view text) -> std::optional<std::string> {
        if (!utf8::Valid(text)) return std::nullopt;
        return std::string(text);
      },
      "UTF-8"};
}

// The rules of Windows 7-Zip on a system whose OEM code page is 437, for the letters used
// here: ü é ö ß are 0x81 0x82 0x94 0xE1 there; Cyrillic has no form.
SevenZipChannels windows437Channels() {
  return SevenZipChannels{
      [](std::string_view arg) { return SevenZipArgRefusal(arg); },
      [](std::string_view text) -> std::optional<std::string> {
        const std::pair<const char*, char> table[] = {
            {"\xc3\xbc", '\x81'}, {"\xc3\xa9", '\x82'}, {"\xc3\xb6", '\x94'}, {"\xc3\x9f", '\xe1'}};
        std::string out;
        for (size_t i = 0; i < text.size();) {
          if (static_cast<unsigned char>(text[i]) < 0x80) {
            out += text[i++];
            continue;
          }
          bool found = false;
          for (const auto& [utf8, byte] : table) {
            if (text.substr(i, 2) == utf8) {
              out += byte;
              i += 2;
              found = true;
              break;
            }
          }
          if (!found) return std::nullopt;
        }
        return out;
      },
      "OEM code page 437"};
}

// How the password travels: "-p<password>", or "-p" with two input lines, or no switch
// and one input line, or not at all.
enum Form { kArg, kBareP, kNoP, kRefused };

void expectForm(const Result<SevenZipPassword>& got, Form form, const std::string& pw,
                const std::string& input, const std::string& name) {
  SCOPED_TRACE(name);
  if (form == kRefused) {
    ASSERT_FALSE(got.ok());
    // Never the password itself, nor a piece of it.
    EXPECT_EQ(got.error().Message().find(pw), std::string::npos) << got.error().Message();
    return;
  }
  ASSERT_TRUE(got.ok()) << got.error().Message();
  switch (form) {
    case kArg:
      EXPECT_EQ(got->args, std::vector<std::string>{"-p" + pw});
      EXPECT_FALSE(got->input.has_value());
      break;
    case kBareP:
      EXPECT_EQ(got->args, std::vector<std::string>{"-p"});
      EXPECT_EQ(got->input, std::optional<std::string>(input + "\n" + input + "\n"));
      break;
    case kNoP:
      EXPECT_TRUE(got->args.empty());
      EXPECT_EQ(got->input, std::optional<std::string>(input + "\n"));
      break;
    case kRefused:
      break;
  }
  EXPECT_EQ(sevenZipPasswordOnCommandLine(got->args), form == kArg);
}

TEST(SevenZipPasswordArg, ChoosesTheFormPerOperationAndPasswordKindFromTheVerdict) {
  struct Case {
    const char* name;
    std::string pw;
    SevenZipStdinVerdict verdict;
    SevenZipOp op;
    Form form;
  };
  const std::string ascii = "pass word~!";
  const std::string other = kCyrillic + " p\xc3\xa4ss";
  const SevenZipReadForm kArgument = SevenZipReadForm::kArgument;
  const SevenZipReadForm kReadBareP = SevenZipReadForm::kBareP;
  const SevenZipReadForm kReadNoP = SevenZipReadForm::kNoP;
  const SevenZipOp kCreate = SevenZipOp::kCreate;
  const SevenZipOp kRead = SevenZipOp::kRead;
  const SevenZipStdinVerdict everyForm = fixedVerdict(true, kReadNoP, true, kReadBareP);
  SevenZipStdinVerdict unsettledButTrue = everyForm;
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
    expectForm(
        sevenZipPasswordArg(
            "7z", c.pw, c.op, [&](const std::string&) { return c.verdict; }, posixChannels()),
        c.form, c.pw, c.pw, c.name);
  }
}

// Windows 7-Zip: standard input in the OEM code page where it writes every character, the
// command line by 7-Zip's own rule otherwise, and a refusal where neither carries it.
TEST(SevenZipPasswordArg, WindowsPasswordsTravelWhereTheyArriveUnchangedOrNotAtAll) {
  struct Case {
    const char* name;
    std::string pw;
    std::string oem;  // the password in code page 437, where it has a form there
    SevenZipStdinVerdict verdict;
    SevenZipOp op;
    Form form;
  };
  const SevenZipReadForm kArgument = SevenZipReadForm::kArgument;
  const SevenZipReadForm kReadNoP = SevenZipReadForm::kNoP;
  const SevenZipOp kCreate = SevenZipOp::kCreate;
  const SevenZipOp kRead = SevenZipOp::kRead;
  // Like 7za 21.07: -p with two lines to create, no -p and one line to read.
  const SevenZipStdinVerdict windows = fixedVerdict(true, kReadNoP, true, kReadNoP);
  const SevenZipStdinVerdict asciiOnly = fixedVerdict(true, kReadNoP, false, kArgument);
  const SevenZipStdinVerdict noInput = fixedVerdict(false, kArgument, false, kArgument);
  const std::string strasse =
      "Stra\xc3\x9f"
      "e \"2024\"";
  const std::string grusse =
      "Gr\xc3\xbc\xc3\x9f"
      "e aus C:\\";
  const std::string sdel = "\xc3\xbc\" -sdel -x!z\"";
  const Case cases[] = {
      {"quotes in OEM, on stdin", strasse,
       "Stra\xe1"
       "e \"2024\"",
       windows, kCreate, kBareP},
      {"quotes in OEM, read from stdin", strasse,
       "Stra\xe1"
       "e \"2024\"",
       windows, kRead, kNoP},
      {"switches in OEM, on stdin", sdel, "\x81\" -sdel -x!z\"", windows, kCreate, kBareP},
      {"trailing backslash in OEM", grusse,
       "Gr\x81\xe1"
       "e aus C:\\",
       windows, kRead, kNoP},
      // Standard input failed the OEM check: the command line, which keeps a backslash.
      {"trailing backslash as argument", grusse, "", asciiOnly, kCreate, kArg},
      {"quotes as argument cannot be", strasse, "", asciiOnly, kCreate, kRefused},
      {"switches as argument cannot be", sdel, "", asciiOnly, kRead, kRefused},
      // Outside the code page: the command line, unless a quote is in it.
      {"Cyrillic as argument", kCyrillic + " \\", "", windows, kCreate, kArg},
      {"Cyrillic with a quote", kCyrillic + "\"", "", windows, kRead, kRefused},
      // ASCII quotes travel on standard input, and only there.
      {"ASCII quote on stdin", "say \"hi\" -sdel", "say \"hi\" -sdel", windows, kCreate, kBareP},
      {"ASCII quote read from stdin", "a\"b", "a\"b", windows, kRead, kNoP},
      {"ASCII quote without stdin", "a\"b", "", noInput, kCreate, kRefused},
      {"ASCII backslashes as argument", "\\\\x\\ y\\", "", noInput, kRead, kArg},
      {"control character with a quote", "a\t\"", "", windows, kCreate, kRefused},
      {"control character as argument", "a\tb", "", windows, kCreate, kArg},
      {"unsettled check with a quote", "a\"b", "", unsettled(), kRead, kRefused},
  };
  for (const Case& c : cases) {
    expectForm(sevenZipPasswordArg(
                   "7za.exe", c.pw, c.op, [&](const std::string&) { return c.verdict; },
                   windows437Channels()),
               c.form, c.pw, c.oem, c.name);
  }
}

TEST(SevenZipPasswordArg, RefusalsSayWhyInPlainWords) {
  auto refusal = [](const std::string& pw, SevenZipStdinVerdict v) {
    Result<SevenZipPassword> got = sevenZipPasswordArg(
        "7za.exe", pw, SevenZipOp::kCreate, [&](const std::string&) { return v; },
        windows437Channels());
    return got.ok() ? std::string("accepted") : got.error().Message();
  };
  const std::string quote =
      "the password cannot be given to 7-Zip unchanged: it holds a double quote (\"), which "
      "7-Zip's command line cannot carry, and ";
  EXPECT_EQ(refusal(kCyrillic + "\"", fixedVerdict(true, SevenZipReadForm::kNoP)),
            quote +
                "it holds characters that this system's console input (OEM code page 437) "
                "cannot write, so it cannot travel on standard input");
  EXPECT_EQ(refusal("a\t\"", fixedVerdict(true, SevenZipReadForm::kNoP)),
            quote + "it holds a control character, which cannot travel on standard input");
  EXPECT_EQ(refusal("a\"", fixedVerdict(false, SevenZipReadForm::kArgument)),
            quote + "this 7-Zip did not take it from standard input in the agent's check");
  EXPECT_EQ(refusal("a\"", unsettled()),
            quote +
                "the agent's check of 7-Zip's standard input could not be finished (it is tried "
                "again at the next use)");
}

TEST(SevenZipPasswordArg, PasswordsWithoutAStandardInputFormNeverRunTheSelfTest) {
  int tests = 0;
  auto test = [&](const std::string&) {
    ++tests;
    return fixedVerdict(true, SevenZipReadForm::kBareP, true, SevenZipReadForm::kBareP);
  };
  for (std::string pw : {std::string("a\tb"), std::string("a\nb"), std::string("a\rb"),
                         std::string("a\x7f"), std::string("p\xc3"), std::string("\xff\xfe")}) {
    for (SevenZipOp op : {SevenZipOp::kCreate, SevenZipOp::kRead}) {
      expectForm(sevenZipPasswordArg("7z", pw, op, test, posixChannels()), kArg, pw, "", pw);
    }
  }
  // Not in the code page: the command line on Windows.
  expectForm(
      sevenZipPasswordArg("7za.exe", kCyrillic, SevenZipOp::kCreate, test, windows437Channels()),
      kArg, kCyrillic, "", "Cyrillic");
  // A NUL would cut the argument and ends a line of input: neither way.
  const std::string nul("a\0b", 3);
  expectForm(sevenZipPasswordArg("7z", nul, SevenZipOp::kRead, test, posixChannels()), kRefused,
             nul, "", "NUL");
  Result<SevenZipPassword> none =
      sevenZipPasswordArg("7z", "", SevenZipOp::kCreate, test, posixChannels());
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->args.empty());
  EXPECT_FALSE(none->input.has_value());
  EXPECT_EQ(tests, 0);
}

TEST(SevenZipPasswordArg, TheNonAsciiTestPasswordIsOneTheCodePageWrites) {
  // UTF-8 input takes the first, in two scripts; code page 437 takes the Western one.
  EXPECT_EQ(sevenZipNonAsciiTestPassword(posixChannels()),
            std::optional<std::string>("\xd0\x9a\xd0\xbe\xd1\x80\xd0\xb2\xd0\xb5\xd0\xb9\xd0\xbd-"
                                       "Pr\xc3\xbc"
                                       "fung-\xc3\xa9t\xc3\xa9-7"));
  const std::optional<std::string> western = sevenZipNonAsciiTestPassword(windows437Channels());
  ASSERT_TRUE(western.has_value());
  EXPECT_EQ(*western,
            "Pr\xc3\xbc"
            "fung-\xc3\xa9t\xc3\xa9-Gr\xc3\xb6\xc3\x9f"
            "e-7");
  SevenZipChannels none = posixChannels();
  none.inputBytes = [](std::string_view) { return std::optional<std::string>(); };
  EXPECT_EQ(sevenZipNonAsciiTestPassword(none), std::nullopt);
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
  // One caller runs the test, the other five wait for it.
  EXPECT_TRUE(test::WaitUntil([&] { return runs.load() == 1 && checks.WaitingForTest() == 5; }));
  EXPECT_EQ(createTrue.load(), 0) << "callers must wait for the one running test";
  release = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(createTrue.load(), 6);
  EXPECT_EQ(runs.load(), 1);
  EXPECT_FALSE(checks.Verdict("b").create);
  EXPECT_FALSE(checks.Verdict("b").create);
  EXPECT_EQ(runs.load(), 2);
}

TEST(SevenZipStdinChecks, AnUnsettledOutcomeIsTestedAgainAtTheNextUse) {
  std::atomic<int> runs{0};
  std::atomic<bool> release{false};
  SevenZipStdinChecks checks([&](const std::string&) {
    const int n = ++runs;
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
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
  EXPECT_TRUE(test::WaitUntil([&] { return runs.load() == 1 && checks.WaitingForTest() == 3; }));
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
  const std::string wrong = "-pCorvane-Wrong-Pass => exit 2\n";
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
    TempDir tools;
    TempDir temp;
    std::string tool = test::MakeFakeTool(tools.path(), "fake7z", c.script);
    // A run that could not be started or did not end in time (seen now and then under Wine
    // on a loaded machine) settles nothing, as it must; the case is then tried again, so
    // that only the tool's own answers decide it.
    SevenZipStdinVerdict got = runSevenZipStdinSelfTest(tool, RealProcessRunner(), temp.path());
    for (int again = 0; again < 2 && !got.settled && c.want.settled; ++again) {
      got = runSevenZipStdinSelfTest(tool, RealProcessRunner(), temp.path());
    }
    EXPECT_EQ(got, c.want) << c.name;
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

TEST(SevenZipMessages, WrongPasswordInAnyCase) {
  // The phrase is found inside a longer message and whatever follows it, here a file name or a
  // question mark.
  EXPECT_TRUE(sevenZipWrongPassword("ERROR: Wrong password : check.txt"));
  EXPECT_TRUE(sevenZipWrongPassword("...WRONG PASSWORD?"));
  EXPECT_FALSE(sevenZipWrongPassword("Everything is Ok"));
}

}  // namespace
}  // namespace cvagent::archives
