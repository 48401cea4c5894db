/*
 * Runs the Windows agent as a child process of a Linux test and collects what it leaves behind.
 * One Wine process is held open for the whole test run, and each agent gets a temporary folder
 * with its program, its config and a recorder in place of 7-Zip. Starting launches the agent on a
 * thread of its own, and waiting polls a condition until that thread flags the agent's end.
 * Stopping cancels, joins and then judges the exit and the output. The environment has to be set
 * before the start, and recorded command lines are read back from files.
 */
#include "e2e_wine/wine_agent.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/fs.h"
#include "common/paths.h"

namespace cvagent::wine {

namespace fs = std::filesystem;

namespace {

// An unset variable reads as empty, so Get() reports it like an empty one. Building a std::string
// from the null pointer would be undefined.
std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// Inside a quoted script value a backslash escapes the next character.
std::string scriptQuoted(const std::string& s) {
  std::string out = "\"";
  // Z:\tmp becomes "Z:\\tmp", quotes included.
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string readText(const std::string& path) { return test::ReadFileText(path); }

// One Wine process for the whole run: the prefix's own processes start with it and stay
// up, so each agent starts warm and stopping an agent never takes them down.
class WineSession : public ::testing::Environment {
 public:
  void SetUp() override {
    const WineTools& t = WineTools::Get();
    // With a program missing nothing is started. TearDown() then finds no thread, and the
    // fixture's SetUp() reports what is absent.
    if (!t.missing.empty()) return;
    // RunProcess returns when the process has ended, so the long sleep needs its own thread.
    thread_ = std::thread([this, t] {
      ProcessSpec spec;
      spec.program = t.wine;
      spec.args = {t.helperExe, "sleep", "3600000"};
      spec.output = OutputMode::kDiscard;
      spec.cancel = &cancel_;
      spec.timeout = std::chrono::hours(2);
      (void)RunProcess(spec);
    });
    // A short second program has to answer before the first test, so a slow first start of Wine
    // counts against these three minutes and not against a test's own limit.
    ProcessSpec ready;
    ready.program = t.wine;
    ready.args = {t.helperExe, "out", "ready"};
    ready.timeout = std::chrono::minutes(3);
    ProcessResult r = RunProcess(ready);
    if (r.out.find("ready") == std::string::npos) {
      std::fprintf(stderr, "Wine did not start a Windows program: %s %s\n", r.out.c_str(),
                   r.err.c_str());
    }
  }
  void TearDown() override {
    if (!thread_.joinable()) return;
    // Cancel before joining: the other way round, join() would wait for the sleep or its two-hour
    // timeout.
    cancel_.Raise();
    thread_.join();
  }

 private:
  Event cancel_;
  std::thread thread_;
};

// Registered while statics are initialised, before the tests run. GoogleTest takes ownership of
// the object.
[[maybe_unused]] ::testing::Environment* const kSession =
    ::testing::AddGlobalTestEnvironment(new WineSession);

}  // namespace

const WineTools& WineTools::Get() {
  // The environment is read on the first call; later calls return the same object.
  static const WineTools tools = [] {
    WineTools t;
    t.wine = envOr("CV_WINE");
    t.agentExe = envOr("CV_WIN_AGENT");
    t.helperExe = envOr("CV_WIN_HELPER");
    t.sevenZipExe = envOr("CV_WIN_7ZA");
    t.prefix = envOr("WINEPREFIX");
    const std::pair<const char*, const std::string*> need[] = {
        {"CV_WINE (the wine64 loader)", &t.wine},
        {"CV_WIN_AGENT (cvagent.exe)", &t.agentExe},
        {"CV_WIN_HELPER (cv_child_helper.exe)", &t.helperExe},
        {"CV_WIN_7ZA (7za.exe; scripts/setup.sh fetches it)", &t.sevenZipExe}};
    for (const auto& [what, path] : need) {
      // Adds to the text instead of stopping, so one message lists all that is missing.
      if (path->empty() || !PathExists(*path)) t.missing += std::string(what) + " is missing; ";
    }
    if (t.prefix.empty()) t.missing += "WINEPREFIX is not set; ";
    if (!t.missing.empty()) {
      t.missing += "run this suite through the Windows build's ctest (scripts/test.sh)";
    }
    return t;
  }();
  return tools;
}

std::string WinPath(const std::string& linuxPath) {
  // /tmp/a b becomes Z:\tmp\a b. The path must be absolute, as Windows reads Z:name relative to
  // the current folder of that drive.
  std::string out = "Z:" + linuxPath;
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

std::string LinuxPath(const std::string& winPath) {
  std::string p = winPath;
  // \\?\Z:\tmp\x.7z loses its first four characters here, then the drive, and ends as /tmp/x.7z.
  if (p.rfind("\\\\?\\", 0) == 0) p = p.substr(4);
  // A path on another drive gives an empty string, not a wrong Linux path.
  if (p.size() < 2 || (p[0] != 'Z' && p[0] != 'z') || p[1] != ':') return "";
  p = p.substr(2);
  std::replace(p.begin(), p.end(), '\\', '/');
  return p;
}

bool CommandLine::Has(const std::string& arg) const {
  return std::find(args.begin(), args.end(), arg) != args.end();
}

bool CommandLine::HasArgStartingWith(const std::string& prefix) const {
  return std::any_of(args.begin(), args.end(),
                     [&](const std::string& a) { return a.rfind(prefix, 0) == 0; });
}

std::string AgentDataDir() { return WineTools::Get().prefix + "/drive_c/ProgramData/CorvaneAgent"; }

WineAgent::WineAgent(const testing::FakeServer& server, const std::string& extraConfig)
    : ended_(std::make_shared<std::atomic<bool>>(false)) {
  const WineTools& t = WineTools::Get();
  (void)RemoveTree(AgentDataDir());
  fs::copy_file(t.agentExe, tmp_.Sub("cvagent.exe"));
  fs::create_directories(tmp_.Sub("tools"));
  fs::create_directories(tmp_.Sub("runs"));
  // The recorder takes the name 7za.exe, and SEVENZIP_PATH below points at it. The script names
  // the folder for the recordings and the real 7-Zip to run.
  fs::copy_file(t.helperExe, tmp_.Sub("tools/7za.exe"));
  tmp_.WriteFile("tools/7za.script", "* => cmdline-to " + scriptQuoted(WinPath(tmp_.Sub("runs"))) +
                                         " exec " + scriptQuoted(WinPath(t.sevenZipExe)) + "\n");
  tmp_.WriteFile("cvagent.cfg", "SERVER_URL=" + server.BaseURL() +
                                    "\nAPI_KEY=wine-e2e-key\nCHECKIN_INTERVAL_SEC=1\n"
                                    "SERVER_CERT_FINGERPRINT=" +
                                    server.Fingerprint() + "\nSEVENZIP_PATH=" +
                                    WinPath(tmp_.Sub("tools/7za.exe")) + "\n" + extraConfig);
}

// Destroying a joinable thread would end the whole test program. After an explicit Stop() this
// call returns at once.
WineAgent::~WineAgent() { Stop(); }

void WineAgent::Start() {
  ProcessSpec spec;
  spec.program = WineTools::Get().wine;
  spec.args = {tmp_.Sub("cvagent.exe")};
  spec.env = env;
  spec.output = OutputMode::kFile;  // no pipe for Wine's own processes to hold open
  spec.outputFile = tmp_.Sub("agent-output.txt");
  spec.workDir = "/";
  spec.cancel = &cancel_;
  spec.timeout = std::chrono::minutes(15);
  auto ended = ended_;
  running_ = true;
  // The thread has its own copy of spec, so changing env after this has no effect on the running
  // agent. It writes result_, which Stop() reads after the join.
  thread_ = std::thread([this, spec, ended] {
    result_ = RunProcess(spec);
    *ended = true;
  });
}

void WineAgent::Stop() {
  if (!running_) return;
  running_ = false;
  // Read before the cancel, as the flag is also set once a cancelled agent has gone.
  const bool endedByItself = *ended_;
  cancel_.Raise();
  thread_.join();
  if (endedByItself) {
    ADD_FAILURE() << "the agent ended by itself, exit code " << result_.exitCode << " ("
                  << (result_.error ? result_.error->Message() : "no error") << ")\n"
                  << Describe();
  }
  const std::string out = Output();
  for (const char* crash : {"Unhandled exception", "Unhandled page fault", "Backtrace:"}) {
    if (out.find(crash) != std::string::npos) {
      ADD_FAILURE() << "the agent crashed:\n" << out;
      // One failure is enough, since it already carries the whole output.
      break;
    }
  }
}

bool WineAgent::WaitFor(const std::function<bool()>& done, Duration limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end && !*ended_) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Asked once more after the loop, as the last report may have come in just before the agent
  // ended. So `done` runs many times and must give a fresh answer each time.
  return done();
}

std::string WineAgent::LogText() const { return readText(tmp_.Sub("cvagent.log")); }

std::string WineAgent::Output() const { return readText(tmp_.Sub("agent-output.txt")); }

std::string WineAgent::Describe() const {
  return "--- agent log:\n" + LogText() + "--- agent output:\n" + Output();
}

std::vector<CommandLine> WineAgent::SevenZipRuns() const {
  std::vector<std::pair<fs::file_time_type, std::string>> files;
  for (const auto& e : fs::directory_iterator(tmp_.Sub("runs"))) {
    files.emplace_back(e.last_write_time(), e.path().string());
  }
  // Sorts by file time, then by path where two times are equal.
  std::sort(files.begin(), files.end());
  std::vector<CommandLine> out;
  for (const auto& [when, path] : files) {
    std::istringstream in(readText(path));
    CommandLine c;
    // A recording holds the raw command line first, then one argument per line.
    std::getline(in, c.raw);
    for (std::string line; std::getline(in, line);) c.args.push_back(line);
    out.push_back(std::move(c));
  }
  return out;
}

std::map<std::string, std::string> ReadTree(const std::string& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  // A missing root sets the error code and gives an empty map, so an empty result does not prove
  // that the folder exists. Folders get no entry of their own.
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    const std::string rel = fs::relative(it->path(), root).generic_string();
    // Tested before is_regular_file(), which follows links and would list a link to a file as that
    // file.
    if (it->is_symlink()) {
      out[rel] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_regular_file()) {
      out[rel] = readText(it->path().string());
    }
  }
  return out;
}

ProcessResult LinuxSevenZip(const std::vector<std::string>& args) {
  ProcessSpec spec;
  spec.program = "7zz";
  spec.args = args;
  spec.env = {{"LC_ALL", "C.UTF-8"}};
  spec.timeout = std::chrono::minutes(2);
  return RunProcess(spec);
}

}  // namespace cvagent::wine
