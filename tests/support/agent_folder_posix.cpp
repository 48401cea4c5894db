/*
 * Copies the built agent into a temporary folder and runs it there, either to completion or on a
 * background thread. Both ways point ProgramData into that folder. A background run ends by
 * itself, at its time limit or through Stop(), which raises the cancel event and joins the thread
 * before handing out the result.
 */
#include "support/agent_folder.h"

#include <filesystem>

#include "common/fs.h"
#include "common/paths.h"

namespace cvagent::e2e {

namespace fs = std::filesystem;

AgentFolder::AgentFolder() {
  // The agent finds its configuration beside its own executable, so each test gets a copy.
  fs::copy_file(CV_BINARY_DIR "/cvagent", FsPath(exe()));
  fs::permissions(FsPath(exe()), fs::perms::owner_all);
}

std::string AgentFolder::exe() const { return tmp_.Sub("cvagent"); }

void AgentFolder::WriteConfig(const std::string& content) const {
  tmp_.WriteFile("cvagent.cfg", content);
}

std::string AgentFolder::LogText() const { return test::ReadFileText(tmp_.Sub("cvagent.log")); }

ProcessResult AgentFolder::Run(const std::vector<std::string>& args, Duration runFor,
                               std::vector<std::pair<std::string, std::string>> env) const {
  ProcessSpec spec;
  spec.program = exe();
  spec.args = args;
  spec.env = std::move(env);
  spec.env.emplace_back("ProgramData", dataDir());
  spec.workDir = "/";  // like a service: never the agent's folder
  spec.timeout = runFor;
  return RunProcess(spec);
}

std::unique_ptr<AgentFolder::Running> AgentFolder::Start(
    std::vector<std::pair<std::string, std::string>> env, Duration limit) const {
  auto running = std::make_unique<Running>();
  ProcessSpec spec;
  spec.program = exe();
  spec.env = std::move(env);
  spec.env.emplace_back("ProgramData", dataDir());
  spec.workDir = "/";
  spec.timeout = limit;
  spec.cancel = &running->cancel_;
  Running* r = running.get();
  // The raw pointer stays valid because Running lives on the heap and its destructor joins this
  // thread before the members go.
  r->thread_ = std::thread([r, spec] {
    r->result_ = RunProcess(spec);
    r->exited_.Raise();
  });
  return running;
}

AgentFolder::Running::~Running() { Stop(); }

bool AgentFolder::Running::WaitForExit(Duration limit) {
  return exited_.WaitFor(SystemClock(), limit);
}

ProcessResult AgentFolder::Running::Stop() {
  // A second call, such as the destructor's after an explicit Stop(), must skip the join, which
  // would throw on a thread already joined.
  if (!stopped_) {
    stopped_ = true;
    cancel_.Raise();
    thread_.join();
  }
  return result_;
}

int AgentFolder::Pid() const {
  const std::string me = exe();
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code linkEc;
    // An unreadable link, as when the process has just ended, gives an empty path and so never
    // matches.
    if (fs::read_symlink(entry.path() / "exe", linkEc).string() == me) return std::stoi(name);
  }
  return 0;
}

}  // namespace cvagent::e2e
