/*
 * Checks the service entry points in a build that has no Windows services: the four control words
 * are taken and refused with a text on stdout and in the log, while other arguments come back
 * unhandled so that the caller can run the agent. The service runner then amounts to a console run
 * that calls its clean-up list before the loop. The command and console tests pass a fresh
 * RecordingLog, because silence there is part of the expected result.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "runtime/jobobject.h"
#include "runtime/service.h"
#include "support/recording_log.h"

namespace cvagent::runtime {
namespace {

TEST(ServiceCommandsPosix, TheFourWordsAreRefusedPlainlyAndLogged) {
  for (const char* word : {"install", "remove", "start", "stop"}) {
    SCOPED_TRACE(word);
    test::RecordingLog log;
    ::testing::internal::CaptureStdout();
    bool handled = HandleServiceCLI(word, log);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(handled);
    const std::string text =
        "Windows services are not supported on this platform - run the agent in the console "
        "or under systemd";
    EXPECT_EQ(out, "Error: " + text + "\n");
    EXPECT_THAT(log.Lines(), ::testing::ElementsAre("Service control command \"" +
                                                    std::string(word) + "\" failed: " + text));
  }
}

TEST(ServiceCommandsPosix, AnythingElseRunsTheAgent) {
  // Matching is exact: another case, a leading dash, a trailing blank or an extra digit keeps the
  // word from counting as a command.
  for (const char* arg :
       {"", "help", "--help", "-install", "Install", "STOP", "start ", "install2"}) {
    SCOPED_TRACE(arg);
    test::RecordingLog log;
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(HandleServiceCLI(arg, log));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(log.Lines().empty());
  }
}

TEST(ServicePosix, SelfExePathIsThisTestBinary) {
  Result<std::string> p = selfExePath();
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_TRUE(std::filesystem::path(*p).is_absolute());
  EXPECT_TRUE(std::filesystem::equivalent(*p, "/proc/self/exe"));
}

TEST(ServicePosix, RunsInTheConsoleWithAStopNobodyRaises) {
  EXPECT_FALSE(IsWindowsService());
  test::RecordingLog log;
  std::vector<std::string> order;
  EXPECT_EQ(RunWindowsService(
                [&](Event& stop) {
                  order.push_back("loop");
                  EXPECT_FALSE(stop.IsRaised());
                },
                {[&] { order.push_back("clean-up"); }}, log),
            0);
  // The clean-up list runs first although it is passed after the loop.
  EXPECT_EQ(order, (std::vector<std::string>{"clean-up", "loop"}));
  attachChildProcessesToAgent(log);
  EXPECT_TRUE(log.Lines().empty());
}

}  // namespace
}  // namespace cvagent::runtime
