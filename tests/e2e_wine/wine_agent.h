#pragma once
// The Windows agent, cvagent.exe, run under Wine from a Linux test against the fake
// management server over pinned HTTPS. Its 7-Zip is the real Windows 7-Zip behind a
// recording wrapper (the cross-built child helper) that writes down every command line
// Windows passed to it before it runs 7-Zip with the same arguments and standard streams.
// Files are made and inspected from the Linux side, where the Unix root is drive Z:.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/process.h"
#include "support/fake_server.h"
#include "support/temp_dir.h"

namespace cvagent::wine {

// The programs, passed in by the Windows build's ctest entry.
struct WineTools {
  std::string wine;         // the wine64 loader
  std::string agentExe;     // cvagent.exe
  std::string helperExe;    // cv_child_helper.exe, the recording wrapper
  std::string sevenZipExe;  // the Windows console 7-Zip, 7za.exe
  std::string prefix;       // WINEPREFIX
  std::string missing;      // what is not there, empty when all is

  static const WineTools& Get();
};

// Z:\... for a Linux path, and the Linux path of a Z: path (also in the \\?\ form).
std::string WinPath(const std::string& linuxPath);
std::string LinuxPath(const std::string& winPath);

// One 7-Zip run as Windows passed it: the whole command line and the arguments as parsed.
struct CommandLine {
  std::string raw;
  std::vector<std::string> args;
  bool Has(const std::string& arg) const;
  bool HasArgStartingWith(const std::string& prefix) const;
};

// Linux path of the agent's data folder (C:\ProgramData\CorvaneAgent of the prefix).
std::string AgentDataDir();

class WineAgent {
 public:
  // Copies cvagent.exe into a folder of its own with a cvagent.cfg for `server`, and empties
  // the prefix's data folder, so no earlier test's queue or state reaches this one.
  WineAgent(const testing::FakeServer& server, const std::string& extraConfig = "");
  ~WineAgent();

  // Added to the agent's environment (LC_ALL chooses Wine's code pages).
  std::vector<std::pair<std::string, std::string>> env;
  void Start();
  // Stops the agent. An agent that had already ended by itself (a crash or a fatal error)
  // fails the test with its exit status and output.
  void Stop();
  // Polls `done` until it holds, `limit` passes or the agent ends; returns `done`'s value.
  bool WaitFor(const std::function<bool()>& done, Duration limit);

  const std::string& dir() const { return tmp_.path(); }
  std::string LogText() const;
  std::string Output() const;
  // Every 7-Zip run so far, in the order they started.
  std::vector<CommandLine> SevenZipRuns() const;
  // Log and output, for failure messages.
  std::string Describe() const;

 private:
  test::TempDir tmp_;
  Event cancel_;
  std::thread thread_;
  ProcessResult result_;
  std::shared_ptr<std::atomic<bool>> ended_;
  bool running_ = false;
};

// Files below `root` (links not followed): relative path with '/' -> content. Links are
// listed with the content "-> target".
std::map<std::string, std::string> ReadTree(const std::string& root);

// Runs the Linux 7-Zip (7zz) with `args` in a UTF-8 locale.
ProcessResult LinuxSevenZip(const std::vector<std::string>& args);

// Every test needs the Windows programs; without them it fails and says which is missing.
class WineE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(WineTools::Get().missing.empty()) << WineTools::Get().missing;
  }
};

}  // namespace cvagent::wine
