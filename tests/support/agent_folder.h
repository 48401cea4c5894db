#pragma once
// Runs the real agent binary from a folder of its own, with its own cvagent.cfg and data
// folder, as an operator would.

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/process.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace cvagent::e2e {

class AgentFolder {
 public:
  AgentFolder();
  const std::string& dir() const { return tmp_.path(); }
  std::string exe() const;
  std::string dataDir() const { return tmp_.Sub("programdata"); }
  void WriteConfig(const std::string& content) const;
  std::string LogText() const;
  // The process id of the agent running from this folder, found through /proc; 0 when none.
  int Pid() const;

  // Runs the agent with `args` for at most `runFor` (it is killed then) and returns what
  // it printed, stdout and stderr apart.
  ProcessResult Run(const std::vector<std::string>& args, Duration runFor,
                    std::vector<std::pair<std::string, std::string>> env = {}) const;

  // The agent running in the background until Stop() (or the destructor) kills it.
  class Running {
   public:
    ~Running();
    ProcessResult Stop();
    // Waits in real time until the agent has ended on its own; false when `limit` passed.
    bool WaitForExit(Duration limit);

   private:
    friend class AgentFolder;
    Event cancel_;
    Event exited_;
    std::thread thread_;
    ProcessResult result_;
    bool stopped_ = false;
  };
  // The agent is killed after `limit` at the latest.
  std::unique_ptr<Running> Start(std::vector<std::pair<std::string, std::string>> env = {},
                                 Duration limit = std::chrono::minutes(5)) const;

 private:
  test::TempDir tmp_;
};

using test::WaitUntil;

}  // namespace cvagent::e2e
