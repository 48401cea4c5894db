/*
 * Checks how command lines and environment blocks are written for Windows, as plain text on any
 * platform, and then how real child processes are started, fed, read and stopped. The process
 * tests share a fixture that builds a ProcessSpec for a helper program, whose arguments are a
 * small script of steps such as out, err, sleep or exit. Each test picks the steps, adjusts the
 * spec, passes it to RunProcess or to Start, and compares the ProcessResult with what the steps
 * must have produced. A start error, a non-zero exit, a deadline and a cancel each leave a
 * different mix of started, timedOut, cancelled and exitCode.
 */
#include "common/process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include "common/fs.h"
#include "common/winargs.h"
#include "support/sevenzip_split.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"

namespace cvagent {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using ::testing::HasSubstr;

// Goes through char8_t so that the bytes are taken as UTF-8. A path built straight from a
// std::string is read in the native narrow encoding, which on Windows would garble a non-ASCII
// folder name.
std::filesystem::path U8Path(const std::string& s) {
  return std::filesystem::path(std::u8string(s.begin(), s.end()));
}

// ---- Windows command lines and environment blocks (pure text, tested everywhere) ----

TEST(WindowsArgsTest, QuotesByTheRuntimeRules) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"tab\there", "\"tab\there\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"\"", "\"\\\"\""},
      // Backslashes are literal unless they precede a quote.
      {"C:\\dir\\file", "C:\\dir\\file"},
      {"C:\\dir\\", "C:\\dir\\"},
      {"C:\\my dir\\", "\"C:\\my dir\\\\\""},
      {"a\\\"b", "\"a\\\\\\\"b\""},
      {"a\\\\ b", "\"a\\\\ b\""},
      {"trail \\\\", "\"trail \\\\\\\\\""},
      {"Привет мир", "\"Привет мир\""},
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteWindowsArg(c.in), c.out) << "input: " << c.in;

  // The program path follows the same quoting as the arguments, and the empty argument is written
  // as a pair of quotes because it would otherwise vanish from the line.
  EXPECT_EQ(BuildWindowsCommandLine("C:\\Program Files\\7-Zip\\7z.exe", {"a", "", "x y\\"}),
            "\"C:\\Program Files\\7-Zip\\7z.exe\" a \"\" \"x y\\\\\"");
  EXPECT_EQ(BuildWindowsCommandLine("pg_dump", {}), "pg_dump");
}

TEST(WindowsArgsTest, SevenZipArgumentsArriveAsTheyWereMeantOrAreRefused) {
  // These expectations differ from the runtime's rules in one point: the backslash before a
  // closing quote stays single. 7-Zip does not treat it as an escape, so a doubled one would
  // arrive as two.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"tab\there", "\"tab\there\""},
      // A backslash is literal, also before the closing quote.
      {"C:\\dir\\", "C:\\dir\\"},
      {"-oC:\\my dir\\", "\"-oC:\\my dir\\\""},
      {"-pGr\xc3\xbc\xc3\x9f"
       "e aus C:\\",
       "\"-pGr\xc3\xbc\xc3\x9f"
       "e aus C:\\\""},
      {"\\\\server\\share x\\\\", "\"\\\\server\\share x\\\\\""},
      {"-x!z -sdel", "\"-x!z -sdel\""},
  };
  // Collects the inputs so that the whole list can be sent through one command line and split
  // again below.
  std::vector<std::string> args;
  for (const auto& c : cases) {
    EXPECT_EQ(SevenZipArgRefusal(c.in), "") << c.in;
    EXPECT_EQ(QuoteSevenZipArg(c.in), c.out) << "input: " << c.in;
    args.push_back(c.in);
  }
  // The result is optional because a single refused argument means there is no command line at
  // all.
  const std::optional<std::string> line =
      BuildSevenZipCommandLine("C:\\Program Files\\7za.exe", args);
  ASSERT_TRUE(line.has_value());
  // The round trip is the real check: splitting by 7-Zip's own rule must give back each argument,
  // including the empty one and those ending in a backslash.
  std::vector<std::string> split = test::SplitLikeSevenZip(*line);
  ASSERT_FALSE(split.empty());
  EXPECT_EQ(split.front(), "C:\\Program Files\\7za.exe");
  // Drops the program so that the rest lines up with args.
  split.erase(split.begin());
  EXPECT_EQ(split, args);

  // A quote can only switch quoting: no writing of it reaches 7-Zip as a quote.
  for (const std::string bad : {"-p\xc3\xbc\" -sdel -x!z\"", "\"",
                                "Stra\xc3\x9f"
                                "e \"2024\""}) {
    // The refusal is a readable reason, and an empty reason means the argument is accepted. One
    // bad argument among good ones must still stop the whole line from being built.
    EXPECT_NE(SevenZipArgRefusal(bad).find("double quote"), std::string::npos) << bad;
    EXPECT_EQ(BuildSevenZipCommandLine("7za.exe", {"a", bad, "x.7z"}), std::nullopt) << bad;
  }
  // The runtime's rule, for comparison, gives 7-Zip a switch of its own.
  EXPECT_EQ(test::SplitLikeSevenZip(BuildWindowsCommandLine("7za.exe", {"-p\xc3\xbc\" -sdel -x!z\""})),
            (std::vector<std::string>{"7za.exe", "-p\xc3\xbc\\", "-sdel", "-x!z\\"}));
}

TEST(WindowsArgsTest, MergesEnvironmentCaseInsensitivelyAndSorted) {
  // The entry =C:=C:\work has a name that itself begins with an equals sign, so the name ends at
  // the second one, not the first.
  std::vector<std::string> current = {"Path=C:\\Windows", "=C:=C:\\work", "TEMP=C:\\Temp", "zeta=1",
                                      "ALPHA=a"};
  // Names match without regard to case and the added spelling wins, so PATH replaces Path and temp
  // replaces TEMP. When an addition is given twice, as b is, the last value stays.
  auto merged = MergeWindowsEnvironment(
      current,
      {{"PGPASSWORD", "secret"}, {"PATH", "D:\\bin"}, {"temp", "D:\\t"}, {"b", "1"}, {"b", "2"}});
  EXPECT_THAT(merged, ::testing::ElementsAre("=C:=C:\\work", "ALPHA=a", "b=2", "PATH=D:\\bin",
                                             "PGPASSWORD=secret", "temp=D:\\t", "zeta=1"));
  // Sorting ignores case too: by plain byte order B would come before a.
  EXPECT_EQ(MergeWindowsEnvironment({"B=1", "a=2"}, {}), (std::vector<std::string>{"a=2", "B=1"}));
}

// ---- Real child processes ----

class ProcessTest : public ::testing::Test {
 protected:
  // Builds a run of the helper program with the given steps. The 20 second limit keeps a hung
  // child from blocking the test run; tests about time set their own.
  ProcessSpec Helper(std::vector<std::string> args) {
    ProcessSpec spec;
    spec.program = testing::ChildHelperPath();
    spec.args = std::move(args);
    spec.timeout = std::chrono::seconds(20);
    return spec;
  }
};

TEST_F(ProcessTest, ExitCodeAndStatusText) {
  ProcessResult ok = RunProcess(Helper({"out", "fine", "exit", "0"}));
  EXPECT_TRUE(ok.started);
  // The message is only evaluated when the check fails, so the empty error of a good run is not
  // dereferenced.
  EXPECT_TRUE(ok.ok()) << ok.error->Message();
  EXPECT_EQ(ok.exitCode, 0);
  EXPECT_EQ(ok.out, "fine");

  // A non-zero exit is a process that did start: started stays true, the code is kept, and the
  // error is set as well.
  ProcessResult bad = RunProcess(Helper({"err", "broken", "exit", "3"}));
  EXPECT_TRUE(bad.started);
  EXPECT_EQ(bad.exitCode, 3);
  ASSERT_TRUE(bad.error);
  EXPECT_EQ(bad.error->Message(), "exit status 3");
  EXPECT_EQ(bad.err, "broken");
  EXPECT_FALSE(bad.timedOut);
}

TEST_F(ProcessTest, SeparateCombinedFileAndDiscardedOutput) {
  // The streams alternate so that order shows: kept apart they read AC and BD, and only a combined
  // capture in write order gives ABCD.
  std::vector<std::string> steps = {"out", "A", "err", "B", "out", "C", "err", "D"};
  ProcessResult sep = RunProcess(Helper(steps));
  EXPECT_EQ(sep.out, "AC");
  EXPECT_EQ(sep.err, "BD");

  ProcessSpec combined = Helper(steps);
  combined.output = OutputMode::kCombined;
  ProcessResult comb = RunProcess(combined);
  EXPECT_EQ(comb.out, "ABCD");
  EXPECT_EQ(comb.err, "");

  test::TempDir tmp;
  ProcessSpec toFile = Helper(steps);
  toFile.output = OutputMode::kFile;
  toFile.outputFile = tmp.Sub("out.log");
  EXPECT_TRUE(RunProcess(toFile).ok());
  // The second run writes a single letter to the same file, so a file that was truncated on
  // opening would hold only E.
  toFile.args = {"out", "E"};
  ProcessResult second = RunProcess(toFile);
  EXPECT_TRUE(second.ok());
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(test::ReadFileText(toFile.outputFile), "ABCDE");  // appended, in write order

  // Standard error to the file as it comes, standard output nowhere, nothing kept in memory.
  ProcessSpec errToFile = Helper(steps);
  errToFile.output = OutputMode::kErrToFile;
  errToFile.outputFile = toFile.outputFile;
  ProcessResult errOnly = RunProcess(errToFile);
  EXPECT_TRUE(errOnly.ok());
  EXPECT_EQ(errOnly.out + errOnly.err, "");
  EXPECT_EQ(test::ReadFileText(toFile.outputFile), "ABCDEBD");
  // With a progress reader, standard output passes by the reader alone and is not kept.
  std::string heard;
  errToFile.onOutput = [&](std::string_view piece) { heard.append(piece); };
  ProcessResult read = RunProcess(errToFile);
  EXPECT_TRUE(read.ok());
  EXPECT_EQ(heard, "AC");
  EXPECT_EQ(read.out + read.err, "");
  EXPECT_EQ(test::ReadFileText(toFile.outputFile), "ABCDEBDBD");

  ProcessSpec discard = Helper(steps);
  discard.output = OutputMode::kDiscard;
  ProcessResult none = RunProcess(discard);
  EXPECT_TRUE(none.ok());
  EXPECT_EQ(none.out + none.err, "");

  ProcessSpec badFile = Helper({"out", "x"});
  badFile.output = OutputMode::kFile;
  // The parent folders do not exist, so the output file cannot be opened. That must fail the start
  // itself and name the file, in both file modes.
  badFile.outputFile = tmp.Sub("missing/sub/out.log");
  ProcessResult noFile = RunProcess(badFile);
  EXPECT_FALSE(noFile.started);
  ASSERT_TRUE(noFile.error);
  EXPECT_THAT(noFile.error->Message(), HasSubstr("out.log"));
  badFile.output = OutputMode::kErrToFile;
  noFile = RunProcess(badFile);
  EXPECT_FALSE(noFile.started);
  ASSERT_TRUE(noFile.error);
  EXPECT_THAT(noFile.error->Message(), HasSubstr("out.log"));
}

TEST_F(ProcessTest, StandardInputFromTextOrNullDevice) {
  ProcessSpec echo = Helper({"stdin"});
  echo.stdinText = "line one\nline two\n";
  ProcessResult r = RunProcess(echo);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.out, "line one\nline two\n");

  // No input: the child sees end of input at once instead of waiting for the deadline.
  ProcessSpec nullIn = Helper({"stdin", "out", "done"});
  // The two limits belong together: a child left waiting for input would run into the 5 second
  // deadline and so miss the 4 second bound.
  nullIn.timeout = std::chrono::seconds(5);
  auto start = steady_clock::now();
  ProcessResult n = RunProcess(nullIn);
  EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(4));
  EXPECT_FALSE(n.timedOut);
  EXPECT_EQ(n.out, "done");

  // A child that never reads a large input ends normally; the agent is not hurt.
  ProcessSpec ignores = Helper({"out", "ok"});
  // 4 MiB is more than a pipe normally buffers, so the child exits while input is still being
  // written. The failed write must not turn a good exit into an error.
  ignores.stdinText = std::string(4 << 20, 'x');
  ProcessResult ig = RunProcess(ignores);
  EXPECT_TRUE(ig.ok()) << ig.error->Message();
  EXPECT_EQ(ig.out, "ok");
}

TEST_F(ProcessTest, EnvironmentAdditionAndWorkDir) {
  test::TempDir tmp;
  ProcessSpec spec = Helper({"env", "CV_PROC_TEST", "env", "CV_PROC_UNSET_XYZ", "cwd"});
  // The name is given twice and the later value must win; the accented letter shows that non-ASCII
  // text reaches the child intact.
  spec.env = {{"CV_PROC_TEST", "first"}, {"CV_PROC_TEST", "value with blanks é"}};
  spec.workDir = tmp.path();
  ProcessResult r = RunProcess(spec);
  ASSERT_TRUE(r.ok()) << r.error->Message();
  std::istringstream lines(r.out);
  std::string env, unset, cwd;
  std::getline(lines, env);
  std::getline(lines, unset);
  std::getline(lines, cwd);
  EXPECT_EQ(env, "value with blanks é");
  EXPECT_EQ(unset, "<unset>");
  // Compares the folders themselves, not their spelling, since the child may report the same
  // folder through a resolved link or another form of its name.
  EXPECT_TRUE(std::filesystem::equivalent(U8Path(cwd), U8Path(tmp.path())))
      << cwd << " vs " << tmp.path();

  spec.workDir = tmp.Sub("no-such-folder");
  ProcessResult bad = RunProcess(spec);
  EXPECT_FALSE(bad.started);
  ASSERT_TRUE(bad.error);
  EXPECT_THAT(bad.error->Message(), HasSubstr("no-such-folder"));
}

TEST_F(ProcessTest, ArgumentsSurviveUnchanged) {
  std::vector<std::string> args = {"plain",
                                   "",
                                   "two words",
                                   "say \"hi\"",
                                   "\"",
                                   "dir\\",
                                   "my dir\\",
                                   "a\\\"b",
                                   "\\\\server\\share",
                                   "x\\\\",
                                   "tab\tin",
                                   "Привет мир",
                                   "--opt=\"v a\"",
                                   "%PATH%",
                                   "$HOME",
                                   "*",
                                   "a&b|c>d"};
  // The args step prints each argument after it on a line of its own, so a lost empty argument
  // shows as a missing blank line. The entries with %PATH%, $HOME, * and | would change if a shell
  // stood in between.
  std::vector<std::string> steps = {"args"};
  steps.insert(steps.end(), args.begin(), args.end());
  ProcessResult r = RunProcess(Helper(steps));
  ASSERT_TRUE(r.ok()) << r.error->Message();
  std::string expected;
  for (const auto& a : args) expected += a + "\n";
  EXPECT_EQ(r.out, expected);
}

TEST_F(ProcessTest, LargeOutputOnBothStreamsDoesNotBlock) {
  // Each stream carries 4 MiB, far beyond a usual pipe buffer. Reading one stream to its end
  // before the other would leave the child stuck on the unread one.
  constexpr long kSize = 4L << 20;
  ProcessResult r = RunProcess(Helper({"bytes", std::to_string(kSize)}));
  ASSERT_TRUE(r.ok()) << r.error->Message();
  EXPECT_EQ(r.out.size(), static_cast<size_t>(kSize));
  EXPECT_EQ(r.err.size(), static_cast<size_t>(kSize));
  EXPECT_EQ(r.out.find_first_not_of('o'), std::string::npos);
  EXPECT_EQ(r.err.find_first_not_of('e'), std::string::npos);

  ProcessSpec combined = Helper({"bytes", std::to_string(kSize)});
  combined.output = OutputMode::kCombined;
  ProcessResult c = RunProcess(combined);
  EXPECT_EQ(c.out.size(), static_cast<size_t>(2 * kSize));

  // A progress reader hears every piece of both streams while the output is still kept.
  ProcessSpec heard = Helper({"bytes", std::to_string(kSize)});
  // Both streams reach the same reader, so their bytes are told apart by letter: o for standard
  // output, e for standard error. More than two pieces shows that output arrives as it comes, not
  // once per stream.
  size_t outBytes = 0, errBytes = 0, pieces = 0;
  heard.onOutput = [&](std::string_view piece) {
    ++pieces;
    outBytes += static_cast<size_t>(std::count(piece.begin(), piece.end(), 'o'));
    errBytes += static_cast<size_t>(std::count(piece.begin(), piece.end(), 'e'));
  };
  ProcessResult h = RunProcess(heard);
  EXPECT_EQ(outBytes, static_cast<size_t>(kSize));
  EXPECT_EQ(errBytes, static_cast<size_t>(kSize));
  EXPECT_GT(pieces, 2u);
  EXPECT_EQ(h.out.size(), static_cast<size_t>(kSize));
}

TEST_F(ProcessTest, DeadlineKillsChildAndGrandchild) {
  test::TempDir tmp;
  std::string pidFile = tmp.Sub("grandchild.pid");
  // The child records its own child's process id in pidFile, then both sleep for 30 seconds, far
  // past the deadline.
  ProcessSpec spec = Helper({"out", "before", "spawn", pidFile, "30000", "sleep", "30000"});
  spec.timeout = milliseconds(2500);
  auto start = steady_clock::now();
  ProcessResult r = RunProcess(spec);
  auto took = steady_clock::now() - start;

  // The lower bound leaves 100 ms of slack for timers under the 2500 ms deadline.
  EXPECT_GE(took, milliseconds(2400));
  EXPECT_LT(took, std::chrono::seconds(7));  // the grandchild holds the pipes: not waited for
  EXPECT_TRUE(r.started);
  EXPECT_TRUE(r.timedOut);
  EXPECT_FALSE(r.cancelled);
  EXPECT_EQ(r.exitCode, -1);
  EXPECT_EQ(r.out, "before");
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->Message(), testing::KilledText());
  // The typed detail lets a caller recognise a timeout without comparing message text.
  EXPECT_NE(r.error->As<TimeoutDetail>(), nullptr);

  // An empty file reads as 0, which the next check turns into a clear failure before any process
  // is looked up.
  long pid = std::atol(test::ReadFileText(pidFile).c_str());
  ASSERT_GT(pid, 0) << "the helper did not record its child";
  EXPECT_TRUE(testing::ProcessGone(pid, milliseconds(3000))) << "grandchild " << pid;
}

TEST_F(ProcessTest, CancelKillsEarly) {
  test::TempDir tmp;
  std::string marker = tmp.Sub("running");
  Event cancel;
  ProcessSpec spec = Helper({"out", "started", "touch", marker, "sleep", "30000"});
  spec.cancel = &cancel;
  steady_clock::time_point raisedAt;
  // The wait for the marker ends after at most 500 x 20 ms = 10 s, so the event is raised even if
  // the child never starts.
  std::thread raiser([&] {
    // Raised once the child is surely running (process starts can be slow under Wine).
    for (int i = 0; i < 500 && !std::filesystem::exists(U8Path(marker)); ++i) {
      std::this_thread::sleep_for(milliseconds(20));
    }
    raisedAt = steady_clock::now();
    cancel.Raise();
  });
  ProcessResult r = RunProcess(spec);
  // Taken before the join, so that the thread's own ending is not counted. raisedAt is read only
  // after the join, which makes the access safe across threads.
  auto returnedAt = steady_clock::now();
  raiser.join();
  EXPECT_LT(returnedAt - raisedAt, std::chrono::seconds(3));
  EXPECT_TRUE(r.cancelled);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, -1);
  EXPECT_EQ(r.out, "started");
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->Message(), testing::KilledText());

  // Raised before the start: nothing runs.
  ProcessResult again = RunProcess(spec);
  // The event is still raised from the first run, so the same spec is cancelled before a child
  // exists: cancelled and error are set, started is not.
  EXPECT_FALSE(again.started);
  EXPECT_TRUE(again.cancelled);
  EXPECT_TRUE(again.error);
}

TEST_F(ProcessTest, MissingProgramIsAStartErrorNamingIt) {
  // A bare name has to be looked up, and the message says that the search failed. The path further
  // down is only expected to be named in its error.
  ProcessSpec bare;
  bare.program = "cv-no-such-program-4711";
  ProcessResult r = RunProcess(bare);
  EXPECT_FALSE(r.started);
  EXPECT_EQ(r.exitCode, -1);
  ASSERT_TRUE(r.error);
  EXPECT_THAT(r.error->Message(),
              HasSubstr("exec: \"cv-no-such-program-4711\": executable file not found"));

  test::TempDir tmp;
  ProcessSpec path;
  path.program = tmp.Sub("absent-tool.exe");
  ProcessResult p = RunProcess(path);
  EXPECT_FALSE(p.started);
  ASSERT_TRUE(p.error);
  EXPECT_THAT(p.error->Message(), HasSubstr("absent-tool.exe"));
}

TEST_F(ProcessTest, StartReturnsWhileTheChildRunsAndReportsItsEndLater) {
  test::TempDir tmp;
  const std::string mark = tmp.Sub("running");
  // Atomic because the end may be reported from another thread. The callback holds a reference to
  // it, so the process must have ended before this goes out of scope.
  std::atomic<int> ends{0};
  auto started = RealProcessRunner().Start(
      Helper({"out", "hello", "touch", mark, "sleep", "60000"}),
      [&](const ProcessResult&) { ++ends; });
  ASSERT_TRUE(started.ok()) << started.error().Message();
  std::shared_ptr<RunningProcess> proc = *started;
  EXPECT_FALSE(proc->Ended());
  for (int i = 0; i < 1000 && !PathExists(mark); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(PathExists(mark));
  // The marker proves that the child is running, so an end counted here would have been reported
  // too early.
  EXPECT_EQ(ends.load(), 0);
  proc->Kill();
  // Wait returns only after the end callback has run, which is why the count can be checked
  // without further waiting. A Kill is reported as cancelled, and output written before it is
  // kept.
  const ProcessResult& r = proc->Wait();
  EXPECT_TRUE(proc->Ended());
  EXPECT_TRUE(r.cancelled);
  EXPECT_EQ(r.out, "hello");
  EXPECT_EQ(ends.load(), 1);

  // A child that ends at once is still a started process with its outcome.
  auto quick = RealProcessRunner().Start(Helper({"exit", "4"}));
  ASSERT_TRUE(quick.ok());
  EXPECT_EQ((*quick)->Wait().exitCode, 4);
}

TEST_F(ProcessTest, StartGivesTheStartErrorAtOnce) {
  test::TempDir tmp;
  ProcessSpec spec;
  spec.program = tmp.Sub("absent-tool.exe");
  // A plain bool is enough: on a start error the callback has already run when Start returns, so
  // the failure arrives both as the returned error and through the callback.
  bool ended = false;
  auto r = RealProcessRunner().Start(spec, [&](const ProcessResult&) { ended = true; });
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().Message(), HasSubstr("absent-tool.exe"));
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace cvagent
