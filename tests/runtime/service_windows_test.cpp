// Against Wine's (or Windows') real service manager. The service under test is this test
// binary itself, started by the service manager with a filter that selects the disabled
// ServiceChild test below.

#include "runtime/service_windows.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <windows.h>
#include <winsvc.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/wide.h"
#include "runtime/eventlog.h"
#include "runtime/jobobject.h"
#include "runtime/service.h"
#include "support/recording_log.h"

namespace cvagent::runtime {
namespace {

using namespace std::chrono_literals;

// Each name is used twice, by the test that installs the service and by the child test that hands
// it to RunService inside the started process, so both sides have to keep the same constant.
constexpr const char* kTestService = "CvAgentTestService";
constexpr const char* kFailService = "CvAgentTestServiceFail";

// A failed lookup is recorded as a test failure and gives an empty string, so callers still get a
// value to work with.
std::string exePath() {
  Result<std::string> p = selfExePath();
  EXPECT_TRUE(p) << p.error().Message();
  return p ? *p : std::string();
}

// Puts marker files next to the binary, because a process started by the service manager does not
// share the working directory of the test run. The +1 keeps the backslash: for C:\t\x.exe the last
// one is at index 4, so five characters, C:\t\, are kept. Without a backslash npos + 1 wraps to 0
// and the bare file name is left.
std::string besideExe(const std::string& file) {
  std::string exe = exePath();
  return exe.substr(0, exe.find_last_of('\\') + 1) + file;
}

// A file that does not exist yet reads as an empty string, which lets waitForText poll before the
// child process has written anything.
std::string readFile(const std::string& path) {
  std::ifstream in(Widen(path).c_str());
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The stream is opened and closed on each call, so a line has left the process's buffer when the
// call returns. The parent can then read it while the child still runs or after it has been
// killed.
void appendLine(const std::string& path, const std::string& line) {
  std::ofstream out(Widen(path).c_str(), std::ios::app);
  out << line << "\n";
}

// Looks for the text anywhere in the file every 100 ms until the limit. A marker left by an
// earlier run would match at once, so the tests delete theirs before they start a child.
bool waitForText(const std::string& path, const std::string& text,
                 std::chrono::seconds limit = 30s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (readFile(path).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// What one command leaves behind: whether it was taken, what the user saw and what was logged. The
// two texts are kept apart because an error is worded differently in each.
struct CliOutcome {
  bool handled;
  std::string out;
  std::vector<std::string> log;
};

CliOutcome runCli(const std::string& arg) {
  test::RecordingLog log;
  ::testing::internal::CaptureStdout();
  bool handled = HandleServiceCLI(arg, log);
  // Members of a braced list are filled from left to right. The log lines are stored in the result
  // because the RecordingLog ends with this call.
  return {handled, ::testing::internal::GetCapturedStdout(), log.Lines()};
}

// The defaults double as "not reported": a setting whose query fails keeps its zero, empty or
// false value.
struct ServiceConfig {
  DWORD type = 0, start = 0, errorControl = 0;
  std::string binary, account, display, description;
  DWORD resetPeriod = 0;
  std::vector<std::pair<int, DWORD>> actions;
  bool nonCrashFailures = false;
};

// Reads the stored settings back through the Windows API rather than through the code under test.
// Only the basic configuration must be readable; a failed query for the description, the recovery
// actions or their flag leaves the defaults, as can happen under Wine.
ServiceConfig queryConfig(const std::string& name) {
  ServiceConfig c;
  SC_HANDLE m = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  EXPECT_NE(m, nullptr);
  SC_HANDLE s = OpenServiceW(m, Widen(name).c_str(), SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS);
  EXPECT_NE(s, nullptr) << LastWinError().Message();
  // One buffer serves four queries. The returned structures hold pointers to strings and arrays
  // inside this same buffer, so each result has to be copied into c before the next query
  // overwrites it.
  std::vector<BYTE> buf(16384);
  DWORD need = 0;
  if (QueryServiceConfigW(s, reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data()),
                          static_cast<DWORD>(buf.size()), &need)) {
    auto* q = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
    c.type = q->dwServiceType;
    c.start = q->dwStartType;
    c.errorControl = q->dwErrorControl;
    c.binary = Narrow(q->lpBinaryPathName);
    c.account = q->lpServiceStartName ? Narrow(q->lpServiceStartName) : "";
    c.display = Narrow(q->lpDisplayName);
  } else {
    ADD_FAILURE() << "QueryServiceConfigW: " << LastWinError().Message();
  }
  if (QueryServiceConfig2W(s, SERVICE_CONFIG_DESCRIPTION, buf.data(),
                           static_cast<DWORD>(buf.size()), &need)) {
    auto* d = reinterpret_cast<SERVICE_DESCRIPTIONW*>(buf.data());
    c.description = d->lpDescription ? Narrow(d->lpDescription) : "";
  }
  if (QueryServiceConfig2W(s, SERVICE_CONFIG_FAILURE_ACTIONS, buf.data(),
                           static_cast<DWORD>(buf.size()), &need)) {
    auto* fa = reinterpret_cast<SERVICE_FAILURE_ACTIONSW*>(buf.data());
    // The reset period is in seconds, whereas the delay of each action below is in milliseconds.
    c.resetPeriod = fa->dwResetPeriod;
    for (DWORD i = 0; i < fa->cActions; ++i) {
      c.actions.emplace_back(fa->lpsaActions[i].Type, fa->lpsaActions[i].Delay);
    }
  }
  if (QueryServiceConfig2W(s, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, buf.data(),
                           static_cast<DWORD>(buf.size()), &need)) {
    c.nonCrashFailures = reinterpret_cast<SERVICE_FAILURE_ACTIONS_FLAG*>(buf.data())
                             ->fFailureActionsOnNonCrashFailures;
  }
  CloseServiceHandle(s);
  CloseServiceHandle(m);
  return c;
}

// Being unable to open the service counts as absent. After the close, s is only compared with null
// and no longer used as a handle.
bool serviceExists(const std::string& name) {
  SC_HANDLE m = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE s = OpenServiceW(m, Widen(name).c_str(), SERVICE_QUERY_STATUS);
  if (s) CloseServiceHandle(s);
  CloseServiceHandle(m);
  return s != nullptr;
}

// If the query fails, the test is marked as failed and a zeroed status comes back. Its state 0 is
// not one of the service states, so it cannot pass for SERVICE_STOPPED, which is 1.
SERVICE_STATUS queryStatus(const std::string& name) {
  SERVICE_STATUS ss{};
  SC_HANDLE m = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE s = OpenServiceW(m, Widen(name).c_str(), SERVICE_QUERY_STATUS);
  if (s == nullptr || !QueryServiceStatus(s, &ss)) {
    ADD_FAILURE() << "QueryServiceStatus: " << LastWinError().Message();
  }
  if (s) CloseServiceHandle(s);
  CloseServiceHandle(m);
  return ss;
}

// The source name is appended directly, so the trailing backslash is needed to make it a subkey of
// Application.
const std::wstring kEventKeyPrefix =
    L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\";

bool eventSourceExists(const std::string& name) {
  HKEY k = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, (kEventKeyPrefix + Widen(name)).c_str(), 0, KEY_READ, &k) !=
      ERROR_SUCCESS) {
    return false;
  }
  RegCloseKey(k);
  return true;
}

// Wine's service manager refuses the recovery settings ("Invalid level"); install then
// prints the failure line and goes on, which is what these tests check there.
bool underWine() {
  // ntdll is loaded in every Windows process, and GetModuleHandleW takes no reference, so there is
  // nothing to release. The export wine_get_version exists only in Wine's ntdll.
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Wine 8 here sometimes does not show a service to the process that has just created it
// (OpenServiceW: "Service does not exist") although other processes see it. The checks of
// the stored settings then cannot run; on Windows they always do.
bool hiddenFromCreatorUnderWine(const std::string& name) {
  // On Windows this is false without a look at the service, so a service missing there makes the
  // later checks fail instead of being skipped.
  return underWine() && !serviceExists(name);
}


// Only the start of the line. The tests compare it with rfind(text, 0) == 0, which is true only if
// the output begins with it, and leave the reason that follows open.
const char* kRecoveryFailed =
    "The service is installed, but configuring automatic restart on failure failed: ";

// Without the quotes Windows would split the command line at the blank and try C:\Program as the
// executable first. A path without blanks has to come back unchanged, since other tests compare
// the stored command line exactly.
TEST(ServiceWindows, QuoteExecutablePathOnlyWhenItHasBlanks) {
  EXPECT_EQ(QuoteExecutablePath("C:\\Corvane\\cvagent.exe"), "C:\\Corvane\\cvagent.exe");
  EXPECT_EQ(QuoteExecutablePath("C:\\Program Files\\Corvane\\cvagent.exe"),
            "\"C:\\Program Files\\Corvane\\cvagent.exe\"");
}

TEST(ServiceWindows, SelfExePathIsAbsoluteAndThisBinary) {
  std::string p = exePath();
  // An ASSERT, because exePath may return an empty string and substr(1, 2) throws on that. For
  // C:\dir\x.exe the two characters looked at are the colon and the backslash.
  ASSERT_GE(p.size(), 3u);
  EXPECT_EQ(p.substr(1, 2), ":\\");
  EXPECT_THAT(p, ::testing::EndsWith("cv_runtime_tests.exe"));
  EXPECT_NE(GetFileAttributesW(Widen(p).c_str()), INVALID_FILE_ATTRIBUTES);
}

// The opposite case is covered by the child test, which writes is_service=1 when the service
// manager has started it.
TEST(ServiceWindows, NotAServiceWhenStartedFromAConsole) { EXPECT_FALSE(IsWindowsService()); }

// A process that the service manager did not start cannot connect to it as a service. RunService
// must then return 1 without calling the loop or the clean-up list, as no service has come up that
// could use them.
TEST(ServiceWindows, DispatcherFailureOutsideTheServiceManagerIsLogged) {
  test::RecordingLog log;
  bool ran = false;
  bool cleaned = false;
  EXPECT_EQ(RunService(
                kTestService, [&](Event&) { ran = true; }, {[&] { cleaned = true; }}, log),
            1u);
  EXPECT_FALSE(ran);
  EXPECT_FALSE(cleaned);
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_THAT(log.Lines()[0], ::testing::StartsWith("The Windows service exited with an error: "));
  // Longer than the fixed prefix, so the line has to carry a reason as well.
  EXPECT_GT(log.Lines()[0].size(),
            std::string("The Windows service exited with an error: ").size());
}

// The steps build on each other: the commands are first tried with no service present, then one
// install has to succeed, a second one has to be refused, and remove has to clear both the service
// and its event source.
TEST(ServiceWindows, CommandsOnTheAgentServiceNameThroughTheCli) {
  // Works on the real service name, so only inside a throw-away Wine prefix: on a real
  // machine it would remove an installed agent.
  if (!underWine()) GTEST_SKIP() << "uses the real service name; runs under Wine only";
  (void)removeService(kServiceName);

  // The capital letter makes it an unknown word, so nothing is installed here and the "not
  // installed" cases below still hold.
  EXPECT_FALSE(runCli("Install").handled);
  EXPECT_FALSE(runCli("--help").handled);

  struct Case {
    const char* arg;
    const char* error;
  };
  // A refused command still counts as handled, so the caller does not go on to run the agent. The
  // same reason appears on stdout after "Error: " and in the log after the quoted command; only
  // start adds the hint to install first.
  for (const Case& c : {Case{"start",
                             "service CorvaneAgent is not installed - run cvagent.exe "
                             "install first"},
                        Case{"stop", "service CorvaneAgent is not installed"},
                        Case{"remove", "service CorvaneAgent is not installed"}}) {
    SCOPED_TRACE(c.arg);
    CliOutcome o = runCli(c.arg);
    EXPECT_TRUE(o.handled);
    EXPECT_EQ(o.out, std::string("Error: ") + c.error + "\n");
    EXPECT_THAT(o.log, ::testing::ElementsAre(std::string("Service control command \"") + c.arg +
                                              "\" failed: " + c.error));
  }

  CliOutcome install = runCli("install");
  EXPECT_TRUE(install.handled);
  // Cuts off the recovery failure line up to and including its newline, so that the rest can be
  // compared with the exact success text.
  if (underWine() && install.out.rfind(kRecoveryFailed, 0) == 0) {
    install.out.erase(0, install.out.find('\n') + 1);
  }
  EXPECT_EQ(install.out,
            "The Corvane Agent service is installed (starts automatically at boot). It is not "
            "running yet - fill in cvagent.cfg, then run cvagent.exe start.\n");
  EXPECT_TRUE(install.log.empty());
  if (hiddenFromCreatorUnderWine(kServiceName)) {
    (void)removeService(kServiceName);
    GTEST_SKIP() << "Wine hides the new service from this process";
  }
  ServiceConfig cfg = queryConfig(kServiceName);
  EXPECT_EQ(cfg.binary, QuoteExecutablePath(exePath()));
  EXPECT_EQ(cfg.display, "Corvane Agent");
  EXPECT_EQ(cfg.description, "PostgreSQL and file backup - the Corvane agent background service.");

  // Installing over an existing service has to be refused before anything stored is altered; the
  // binary path is read again below to show it.
  CliOutcome again = runCli("install");
  EXPECT_EQ(again.out, "Error: service CorvaneAgent is already installed\n");
  EXPECT_THAT(again.log, ::testing::ElementsAre("Service control command \"install\" failed: "
                                                "service CorvaneAgent is already installed"));
  EXPECT_EQ(queryConfig(kServiceName).binary, cfg.binary) << "second install changed nothing";

  CliOutcome remove = runCli("remove");
  EXPECT_EQ(remove.out, "The Corvane Agent service has been removed.\n");
  EXPECT_FALSE(serviceExists(kServiceName));
  EXPECT_FALSE(eventSourceExists(kServiceName));
}

// Takes one service through its whole life. The binary installs itself with a filter that picks a
// single child test, the service manager starts that second process, and the two sides meet only
// through the marker file and the service state.
TEST(ServiceWindows, InstallStartInterrogateStopRemoveARealService) {
  const std::string marker = besideExe("cv_service_child.txt");
  (void)removeService(kTestService);
  (void)removeEventSource(kTestService);
  // An old "running" line would satisfy the wait below before the new child has started.
  DeleteFileW(Widen(marker).c_str());

  // The test arguments follow the quoted path. The filter alone would not be enough, because gtest
  // leaves out DISABLED_ tests unless the first switch is given.
  ServiceDefinition def{kTestService, "Cv Agent Test Service", "A test service.",
                        QuoteExecutablePath(exePath()) +
                            " --gtest_also_run_disabled_tests"
                            " --gtest_filter=ServiceChild.DISABLED_RunsUnderTheServiceManager"};
  ::testing::internal::CaptureStdout();
  // stdout is captured because a failure to set the recovery actions is printed there while the
  // install itself still returns success.
  Status st = installService(def);
  std::string printed = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(st) << st.error().Message();
  const bool recoveryRefused = underWine() && printed.rfind(kRecoveryFailed, 0) == 0;
  if (recoveryRefused) {
    // The first newline is also the last character, so exactly one line was printed.
    EXPECT_EQ(printed.find('\n'), printed.size() - 1) << "one line, then install goes on";
  } else {
    EXPECT_EQ(printed, "") << "event source and recovery actions are set up without complaint";
  }

  if (hiddenFromCreatorUnderWine(kTestService)) {
    (void)removeService(kTestService);
    GTEST_SKIP() << "Wine hides the new service from this process";
  }
  ServiceConfig cfg = queryConfig(kTestService);
  EXPECT_EQ(cfg.type, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
  EXPECT_EQ(cfg.start, static_cast<DWORD>(SERVICE_AUTO_START));
  EXPECT_EQ(cfg.errorControl, static_cast<DWORD>(SERVICE_ERROR_IGNORE));
  EXPECT_EQ(cfg.binary, def.commandLine);
  EXPECT_EQ(cfg.account, "LocalSystem");
  EXPECT_EQ(cfg.description, "A test service.");
  if (!recoveryRefused) {
    // The failure count is reset after 86400 seconds, one day. Until then the first, second and
    // third failure each lead to a restart after 5000 ms.
    EXPECT_EQ(cfg.resetPeriod, 86400u);
    const std::pair<int, DWORD> restart{SC_ACTION_RESTART, 5000};
    EXPECT_THAT(cfg.actions, ::testing::ElementsAre(restart, restart, restart));
    // Without this flag Windows applies the actions only when the process dies without reporting
    // that it stopped. A loop that ends on its own does report a stop, with an error code, and
    // needs the flag to be restarted.
    EXPECT_TRUE(cfg.nonCrashFailures);
  }

  // The event source: message file as an expandable text, three event types.
  const std::wstring key = kEventKeyPrefix + Widen(kTestService);
  wchar_t file[MAX_PATH] = {};
  // RegGetValueW takes the size in bytes, not characters, which is why sizeof of the whole array
  // is right here.
  DWORD type = 0, size = sizeof(file);
  // RRF_NOEXPAND returns the text with %SystemRoot% still in it, so the comparison does not depend
  // on where Windows is installed.
  ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"EventMessageFile",
                         RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, &type, file, &size),
            ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_EXPAND_SZ));
  EXPECT_EQ(Narrow(file), "%SystemRoot%\\System32\\EventCreate.exe");
  DWORD types = 0;
  // The size is both input and output. The call above left the length of the file name in it, so
  // it has to be set again for a DWORD.
  size = sizeof(types);
  ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"TypesSupported", RRF_RT_REG_DWORD,
                         nullptr, &types, &size),
            ERROR_SUCCESS);
  // 7 is 1 + 2 + 4, the bits for error, warning and information entries.
  EXPECT_EQ(types, 7u);

  Status twice = installService(def);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().Message(), "service CvAgentTestService is already installed");

  st = startService(kTestService);
  ASSERT_TRUE(st) << st.error().Message();
  // An ASSERT, since the control requests that follow need a child that has reached its loop.
  ASSERT_TRUE(waitForText(marker, "running")) << readFile(marker);
  // The order of these lines shows that RunService calls the clean-up list before the loop, and
  // that IsWindowsService is already true before RunService is called.
  EXPECT_THAT(readFile(marker), ::testing::HasSubstr("is_service=1\nclean-up\nrunning\n"));

  {
    SC_HANDLE m = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE s = OpenServiceW(m, Widen(kTestService).c_str(), SERVICE_ALL_ACCESS);
    SERVICE_STATUS ss{};
    EXPECT_TRUE(ControlService(s, SERVICE_CONTROL_INTERROGATE, &ss)) << LastWinError().Message();
    EXPECT_EQ(ss.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
    // Compared for equality, so a service that also offered pause and continue would fail here.
    EXPECT_EQ(ss.dwControlsAccepted,
              static_cast<DWORD>(SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN));
    CloseServiceHandle(s);
    CloseServiceHandle(m);
  }

  st = controlService(kTestService, SERVICE_CONTROL_STOP, SERVICE_STOPPED, SystemClock());
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(waitForText(marker, "stop seen", 5s)) << readFile(marker);
  // The child writes this line after RunService has returned, so it shows that the dispatcher was
  // left and not only that the loop saw the stop.
  EXPECT_TRUE(waitForText(marker, "dispatcher returned, code 0", 10s)) << readFile(marker);
  {
    SERVICE_STATUS ss = queryStatus(kTestService);
    // A stop on request has to be reported as a success; an error code here would count as a
    // failure and lead to a restart.
    EXPECT_EQ(ss.dwWin32ExitCode, 0u);
  }

  // The service is already stopped, so the request itself cannot be delivered and the error is
  // about sending, not about waiting.
  Status stopAgain =
      controlService(kTestService, SERVICE_CONTROL_STOP, SERVICE_STOPPED, SystemClock());
  ASSERT_FALSE(stopAgain);
  EXPECT_THAT(stopAgain.error().Message(),
              ::testing::StartsWith("could not send the command to the service: "));

  st = removeService(kTestService);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_FALSE(serviceExists(kTestService));
  EXPECT_FALSE(eventSourceExists(kTestService));
  Status gone = removeService(kTestService);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Message(), "service CvAgentTestService is not installed");
  DeleteFileW(Widen(marker).c_str());
}

// A loop that ends without being asked to stops the service with a service-specific exit
// code, which is what makes Windows apply the restart-on-failure actions.
TEST(ServiceWindows, LoopEndingOnItsOwnStopsTheServiceWithAServiceSpecificError) {
  const std::string marker = besideExe("cv_service_fail.txt");
  (void)removeService(kFailService);
  (void)removeEventSource(kFailService);
  DeleteFileW(Widen(marker).c_str());
  ServiceDefinition def{kFailService, "Cv Agent Failing Test Service", "A test service.",
                        QuoteExecutablePath(exePath()) +
                            " --gtest_also_run_disabled_tests"
                            " --gtest_filter=ServiceChild.DISABLED_LoopEndsOnItsOwn"};
  ::testing::internal::CaptureStdout();
  // The output is captured only to keep it out of the test report. Under Wine it may hold the
  // recovery line, which the previous test examines.
  Status st = installService(def);
  (void)::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(st) << st.error().Message();
  if (hiddenFromCreatorUnderWine(kFailService)) {
    (void)removeService(kFailService);
    GTEST_SKIP() << "Wine hides the new service from this process";
  }
  // The child's loop returns at once, and the start still has to count as a success.
  st = startService(kFailService);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(waitForText(marker, "dispatcher returned, code 2")) << readFile(marker);
  SERVICE_STATUS ss{};
  // Looks up to 100 times with 100 ms in between, about ten seconds. ss keeps the last answer, so
  // the checks below show the state reached even if the wait runs out.
  for (int i = 0; i < 100; ++i) {
    ss = queryStatus(kFailService);
    if (ss.dwCurrentState == SERVICE_STOPPED) break;
    Sleep(100);
  }
  EXPECT_EQ(ss.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  // This value tells Windows that the real code is in dwServiceSpecificExitCode. The 2 found there
  // is the same one RunService returned to the child.
  EXPECT_EQ(ss.dwWin32ExitCode, static_cast<DWORD>(ERROR_SERVICE_SPECIFIC_ERROR));
  EXPECT_EQ(ss.dwServiceSpecificExitCode, 2u);
  // The log lives in the memory of the other process, so the child copies its lines into the
  // marker with "log: " in front.
  EXPECT_THAT(readFile(marker), ::testing::HasSubstr("log: The agent loop ended without a stop "
                                                     "request; the service stops with exit code "
                                                     "2 so that Windows restarts it"));
  (void)removeService(kFailService);
  DeleteFileW(Widen(marker).c_str());
}

// Wine keeps no event log: its ReportEventW only accepts the entry. What can be shown here
// is that the source is registered and an entry is taken without an error.
TEST(ServiceWindows, EventSourceIsRegisteredAgainOverALeftoverAndTakesErrorEntries) {
  const std::string source = "CvAgentTestEventSource";
  (void)removeEventSource(source);
  // Creates an empty key as the leftover. It holds no TypesSupported, so the value read further
  // down can only come from installEventSource.
  HKEY stale = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, (kEventKeyPrefix + Widen(source)).c_str(), 0,
                            nullptr, 0, KEY_SET_VALUE, nullptr, &stale, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(stale);

  Status st = installEventSource(source);
  ASSERT_TRUE(st) << st.error().Message();
  DWORD types = 0, size = sizeof(types);
  EXPECT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, (kEventKeyPrefix + Widen(source)).c_str(),
                         L"TypesSupported", RRF_RT_REG_DWORD, nullptr, &types, &size),
            ERROR_SUCCESS);
  EXPECT_EQ(types, 7u);

  st = WriteEventLogError(source, "Corvane Agent could not start: SERVER_URL is not set");
  EXPECT_TRUE(st) << st.error().Message();
  ASSERT_TRUE(removeEventSource(source));
  EXPECT_FALSE(eventSourceExists(source));
}

// Runs only when the service manager starts this binary as the test service.
TEST(ServiceChild, DISABLED_RunsUnderTheServiceManager) {
  // The parent test polls this very file name; the two have to be changed together.
  const std::string marker = besideExe("cv_service_child.txt");
  appendLine(marker, std::string("is_service=") + (IsWindowsService() ? "1" : "0"));
  test::RecordingLog log;
  // Blocks until the service has stopped, so the lines after it are written only once the
  // dispatcher has ended.
  const std::uint32_t code = RunService(
      kTestService,
      [&](Event& stop) {
        appendLine(marker, "running");
        // Waiting here is what makes the end a requested one with code 0. A loop that returned
        // without it would end like DISABLED_LoopEndsOnItsOwn, with code 2.
        stop.Wait();
        appendLine(marker, "stop seen");
      },
      {[&] { appendLine(marker, "clean-up"); }}, log);
  // The log lines go first and the dispatcher line last, so a parent that has seen the last line
  // also finds the log complete.
  for (const std::string& l : log.Lines()) appendLine(marker, "log: " + l);
  appendLine(marker, "dispatcher returned, code " + std::to_string(code));
}

TEST(ServiceChild, DISABLED_LoopEndsOnItsOwn) {
  const std::string marker = besideExe("cv_service_fail.txt");
  test::RecordingLog log;
  const std::uint32_t code = RunService(kFailService, [](Event&) {}, {}, log);
  for (const std::string& l : log.Lines()) appendLine(marker, "log: " + l);
  appendLine(marker, "dispatcher returned, code " + std::to_string(code));
}

// Job object: a child of this binary joins the job, starts a grandchild and is then killed;
// the grandchild must die with it.
std::wstring commandFor(const char* filter) {
  // The path is quoted even without blanks, because CreateProcessW gets no separate application
  // name and has to find the executable at the start of this line.
  return L"\"" + Widen(exePath()) + L"\" --gtest_also_run_disabled_tests --gtest_filter=" +
         Widen(filter);
}

// Starts this binary again for one disabled test. The caller owns the returned process handle and
// has to close it; null means the start failed and was recorded.
HANDLE startSelf(const char* filter) {
  // CreateProcessW may write to the command line it is given, so it needs a modifiable buffer of
  // its own.
  std::wstring cmd = commandFor(filter);
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                      &pi)) {
    ADD_FAILURE() << "CreateProcessW: " << LastWinError().Message();
    return nullptr;
  }
  CloseHandle(pi.hThread);
  return pi.hProcess;
}

// Two minutes is longer than the waits in the parent test, 30 and 15 seconds, so an earlier end is
// not the sleep running out. It also limits how long a stray process can stay.
TEST(JobObjectChild, DISABLED_Sleep) { Sleep(120000); }

TEST(JobObjectChild, DISABLED_JoinAndStartGrandchild) {
  const std::string marker = besideExe("cv_job_child.txt");
  test::RecordingLog log;
  // Has to come before the grandchild is started: a new process inherits the job of its parent,
  // but joining later would not bring in one that already runs.
  attachChildProcessesToAgent(log);
  BOOL inJob = FALSE;
  // The null job handle asks whether the process is in any job at all.
  IsProcessInJob(GetCurrentProcess(), nullptr, &inJob);
  HANDLE grandchild = startSelf("JobObjectChild.DISABLED_Sleep");
  appendLine(marker, "in_job=" + std::to_string(inJob ? 1 : 0) +
                         " log_lines=" + std::to_string(log.Lines().size()) +
                         " grandchild=" + std::to_string(GetProcessId(grandchild)));
  // Stays alive until the parent test kills it.
  Sleep(120000);
}

TEST(JobObject, ChildrenDieWithTheAgent) {
  const std::string marker = besideExe("cv_job_child.txt");
  DeleteFileW(Widen(marker).c_str());
  HANDLE child = startSelf("JobObjectChild.DISABLED_JoinAndStartGrandchild");
  ASSERT_NE(child, nullptr);
  ASSERT_TRUE(waitForText(marker, "grandchild=")) << readFile(marker);
  std::string line = readFile(marker);
  EXPECT_THAT(line, ::testing::HasSubstr("in_job=1 log_lines=0"));
  // 11 is the length of "grandchild=". From "grandchild=4711" the rest is "4711", and stoul stops
  // at the newline behind the number.
  DWORD pid = static_cast<DWORD>(std::stoul(line.substr(line.find("grandchild=") + 11)));
  // Opened while the grandchild is still alive; the handle then keeps referring to this process
  // even after its end. SYNCHRONIZE is needed for the waits, PROCESS_TERMINATE for the clean-up at
  // the end.
  HANDLE grandchild = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, pid);
  ASSERT_NE(grandchild, nullptr);
  // A wait of 0 ms that times out means the grandchild is still running, so its later end can be
  // put down to the death of the child.
  EXPECT_EQ(WaitForSingleObject(grandchild, 0), static_cast<DWORD>(WAIT_TIMEOUT));

  TerminateProcess(child, 1);  // as the task manager would
  EXPECT_EQ(WaitForSingleObject(grandchild, 15000), static_cast<DWORD>(WAIT_OBJECT_0));
  TerminateProcess(grandchild, 1);  // no stray sleeper if the job did not work
  CloseHandle(grandchild);
  CloseHandle(child);
  DeleteFileW(Widen(marker).c_str());
}

}  // namespace
}  // namespace cvagent::runtime
