/*
 * Runs the agent as a separate process and judges it from outside, by its exit status, its two
 * output streams, its log file and the folder it creates. Each test sets up its own agent folder,
 * so nothing carries over between them. A healthy agent runs until it is stopped, so reaching the
 * time limit is the expected end of a normal start. The configured server is port 1 on the
 * loopback address, where no server is expected; the resulting "Cycle error: " lines serve as a
 * count of the agent's cycles.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "common/fs.h"
#include "support/agent_folder.h"

namespace cvagent::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(RuntimeE2E, ConfigurationFailuresExitWithStatus2AndLogNothing) {
  struct Case {
    const char* name;
    std::optional<std::string> config;  // none: no file at all
    std::vector<std::string> args;
    std::string wantPrefix;
  };
  // The expected text for this case ends after "reading {cfg}: ", so the test requires a refusal
  // without fixing its wording.
  const std::string longLine = "X=" + std::string(70000, 'a') + "\n";
  const Case cases[] = {
      {"missing file", std::nullopt, {}, "cannot open {cfg}: no such file or directory"},
      {"no server url", "API_KEY=k\n", {}, "SERVER_URL is not set in {cfg}"},
      {"no api key", "SERVER_URL=https://127.0.0.1:1\n", {}, "API_KEY is not set in {cfg}"},
      {"long line", "SERVER_URL=https://x\nAPI_KEY=k\n" + longLine, {}, "reading {cfg}: "},
      {"unreadable limit", "SERVER_URL=https://x\nAPI_KEY=k\nUPLOAD_LIMIT=08:00,4M 18:00\n", {},
       "reading {cfg}: UPLOAD_LIMIT: \"18:00\" is not a timetable entry"},
      // A service command is only looked at once the configuration has loaded.
      {"service command first needs config", "SERVER_URL=https://x\n", {"install"},
       "API_KEY is not set in {cfg}"},
  };
  for (const auto& c : cases) {
    AgentFolder agent;
    // With no value nothing is written, which is the "missing file" case.
    if (c.config) agent.WriteConfig(*c.config);
    auto r = agent.Run(c.args, 10s);
    const std::string cfg = agent.dir() + "/cvagent.cfg";
    std::string want = c.wantPrefix;
    // The path differs for each folder, so it is filled in here. Every `wantPrefix` has to contain
    // "{cfg}": without it `find` returns npos and `replace` throws.
    want.replace(want.find("{cfg}"), 5, cfg);
    EXPECT_EQ(r.exitCode, 2) << c.name;
    // `rfind` from position 0 can match only at the start, so this is a "begins with" test.
    EXPECT_EQ(r.err.rfind(want, 0), 0u) << c.name << ": " << r.err;
    EXPECT_EQ(r.err.back(), '\n') << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    // The configuration has to be refused before the log file is created.
    EXPECT_FALSE(fs::exists(FsPath(agent.dir() + "/cvagent.log"))) << c.name;
  }
}

TEST(RuntimeE2E, StartsLogsAndKeepsGoing) {
  AgentFolder agent;
  agent.WriteConfig(
      "SERVER_URL=https://127.0.0.1:1\nAPI_KEY=secret-key-123\nCHECKIN_INTERVAL_SEC=1\n"
      "MAX_CONCURRENT_DUMPS=3\n");
  // A first argument that is not a service word starts the agent normally.
  auto r = agent.Run({"--help"}, 2500ms);
  EXPECT_TRUE(r.timedOut);
  const std::string log = agent.LogText();
  EXPECT_NE(log.find("Corvane agent started, version 1.5.4, checkin interval: 1 sec, max "
                     "concurrent dumps: 3\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Temporary files folder: " + agent.dataDir() + "/CorvaneAgent/cvtemp\n"),
            std::string::npos);
  EXPECT_EQ(log.find("Bandwidth limits"), std::string::npos) << "no limit, no line";
  // Console and file carry the same lines.
  EXPECT_EQ(r.out.substr(0, 200), log.substr(0, 200));
  // One cycle at once, one per interval after it.
  size_t cycles = 0;
  for (size_t p = 0; (p = log.find("Cycle error: ", p)) != std::string::npos; ++p) ++cycles;
  EXPECT_GE(cycles, 2u);
  EXPECT_LE(cycles, 4u);
  EXPECT_EQ(log.find("secret-key-123"), std::string::npos);
  // The mask drops the set-id and sticky bits, leaving the plain permissions, which must be 0700:
  // the owner alone has access.
  EXPECT_EQ(fs::status(FsPath(agent.dataDir() + "/CorvaneAgent/cvtemp")).permissions() &
                fs::perms::all,
            fs::perms::owner_all);
}

TEST(RuntimeE2E, StartNamesTheBandwidthLimits) {
  AgentFolder agent;
  agent.WriteConfig(
      "SERVER_URL=https://127.0.0.1:1\nAPI_KEY=k\nCHECKIN_INTERVAL_SEC=60\n"
      "UPLOAD_LIMIT=\" 08:00,4M 18:00,off \"\n");
  // The value is written with quotes and outer blanks, and the log line must show it without
  // either. No download limit is configured, so it reads "off".
  auto r = agent.Run({}, 1500ms);
  EXPECT_TRUE(r.timedOut);
  EXPECT_NE(agent.LogText().find(
                "Bandwidth limits for the whole agent: upload 08:00,4M 18:00,off, download off\n"),
            std::string::npos)
      << agent.LogText();
}

TEST(RuntimeE2E, ClosedStdoutDoesNotEndTheAgent) {
  AgentFolder agent;
  agent.WriteConfig("SERVER_URL=https://127.0.0.1:1\nAPI_KEY=k\nCHECKIN_INTERVAL_SEC=1\n");
  // Standard output is a pipe whose reader has gone: the first line written meets EPIPE.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  // Path and environment are built before the fork, so the child needs only simple system calls
  // before it becomes the agent. Both strings must outlive the fork, as `env` and `execle` use
  // pointers into them.
  const std::string exe = agent.exe();
  std::string programData = "ProgramData=" + agent.dataDir();
  std::vector<char*> env{programData.data()};
  for (char** e = environ; *e != nullptr; ++e) {
    // An inherited ProgramData is left out so that it can't compete with the test's own entry.
    if (std::strncmp(*e, "ProgramData=", 12) != 0) env.push_back(*e);
  }
  env.push_back(nullptr);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // An ignored SIGPIPE would stay ignored across exec, so the child restores the default, under
  // which an unprotected write to the pipe kills the process. Status 127 marks a failed exec.
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[1]);
    ::signal(SIGPIPE, SIG_DFL);  // as a shell or a service manager would start it
    ::execle(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr), env.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  int status = 0;
  const bool kept = WaitUntil([&] {
    // This call reaps a child that has ended. The `waitpid` after the wait then returns -1, not 0,
    // so `running` is false and the test fails even though `kept` is true; `status` keeps how the
    // child ended for the message.
    if (::waitpid(pid, &status, WNOHANG) == pid) return true;  // ended: stop waiting
    const std::string log = agent.LogText();
    size_t cycles = 0;
    for (size_t p = 0; (p = log.find("Cycle error: ", p)) != std::string::npos; ++p) ++cycles;
    return cycles >= 2;
  });
  const bool running = ::waitpid(pid, &status, WNOHANG) == 0;
  if (running) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  EXPECT_TRUE(kept && running) << "agent ended: "
                               << (WIFSIGNALED(status) ? strsignal(WTERMSIG(status)) : "exit")
                               << "\n" << agent.LogText();
}

// A log file that can't be opened must not stop the agent: its lines still reach standard output,
// and the cycles go on.
TEST(RuntimeE2E, LogFileInAMissingFolder) {
  AgentFolder agent;
  const std::string logPath = agent.dir() + "/no/such/folder/agent.log";
  agent.WriteConfig("SERVER_URL=https://127.0.0.1:1\nAPI_KEY=k\nCHECKIN_INTERVAL_SEC=60\n"
                    "LOG_FILE_PATH=" + logPath + "\n");
  auto r = agent.Run({}, 1500ms);
  EXPECT_NE(r.out.find("Corvane agent started"), std::string::npos);
  EXPECT_NE(r.out.find("Cycle error: "), std::string::npos);
  // One complaint per line written, each stamped yyyy/MM/dd HH:mm:ss.
  size_t lines = 0, complaints = 0;
  // Each newline on standard output stands for one log line, to be matched by one complaint on
  // standard error.
  for (char c : r.out) lines += c == '\n';
  for (size_t p = 0; (p = r.err.find("cannot open log file " + logPath + ": ", p)) !=
                     std::string::npos;
       ++p) {
    ++complaints;
  }
  EXPECT_EQ(complaints, lines) << r.err;
  EXPECT_EQ(r.err[4], '/');
  EXPECT_EQ(r.err[7], '/');
}

TEST(RuntimeE2E, ServiceWordsAreNotSupportedOnLinux) {
  for (const std::string word : {"install", "remove", "start", "stop"}) {
    AgentFolder agent;
    // The configuration has to be valid here, since it is loaded before the service word is looked
    // at.
    agent.WriteConfig("SERVER_URL=https://127.0.0.1:1\nAPI_KEY=k\n");
    auto r = agent.Run({word}, 10s);
    // The refusal goes to standard output and the exit status is still 0, so a caller can't tell
    // the failure from the status.
    EXPECT_EQ(r.exitCode, 0) << word;
    EXPECT_EQ(r.out.rfind("Error: ", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("Service control command \"" + word + "\" failed: "), std::string::npos);
    EXPECT_EQ(r.out.find("Corvane agent started"), std::string::npos);
  }
}

}  // namespace
}  // namespace cvagent::e2e
