// The Windows service: the service commands through the service control manager, the
// dispatcher and control handler around ExecuteService, and the event-log source.

// clang-format off
#include <windows.h>
#include <tlhelp32.h>
#include <winsvc.h>
// clang-format on

#include <fmt/format.h>

#include <cstdio>
#include <cwctype>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/gotext.h"
#include "common/wide.h"
#include "runtime/eventlog.h"
#include "runtime/service.h"
#include "runtime/service_host.h"
#include "runtime/service_windows.h"

namespace cvagent::runtime {
namespace {

// Installs, removes, starts and stops the agent as a Windows service, and runs the agent loop when
// the service manager starts the process. The command side goes from HandleServiceCLI through thin
// wrappers that fix the service name to functions that take a name, each opening its own manager
// and service handles. The running side goes from RunService into the dispatcher, which calls
// serviceMain on another thread; that registers serviceHandler and stays in ExecuteService until
// the service stops. Both sides of a running service share one ServiceContext: the handler posts
// requests to its queue, and its sink sends states out and keeps the last one. The context has to
// be complete and stored in g_service before the dispatcher is entered.
constexpr const char* kDisplayName = "Corvane Agent";
constexpr const char* kDescription =
    "PostgreSQL and file backup - the Corvane agent background service.";
constexpr const wchar_t* kEventLogKey =
    L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\";
// Left unexpanded on purpose: the value is stored as REG_EXPAND_SZ, so whoever reads it resolves
// %SystemRoot%.
constexpr const wchar_t* kEventMessageFile = L"%SystemRoot%\\System32\\EventCreate.exe";

// Sole owner of one service-manager handle, closed on every return path. Copying is deleted
// because two owners would close the same handle twice.
class ScHandle {
 public:
  explicit ScHandle(SC_HANDLE h = nullptr) : h_(h) {}
  ~ScHandle() {
    if (h_ != nullptr) CloseServiceHandle(h_);
  }
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  SC_HANDLE get() const { return h_; }
  // Closes the handle held so far before taking over the new one, so the argument must not be the
  // handle already held.
  void reset(SC_HANDLE h) {
    if (h_ != nullptr) CloseServiceHandle(h_);
    h_ = h;
  }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  SC_HANDLE h_;
};

// Asks for full manager access, which Windows normally grants only to an elevated administrator,
// so any of the service commands fails here in an ordinary console. On failure `out` is left as it
// was.
Status connectManager(ScHandle& out) {
  SC_HANDLE m = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (m == nullptr) {
    return Wrap("could not connect to the Windows service manager", LastWinError());
  }
  out.reset(m);
  return OkStatus();
}

void printLine(const std::string& text) {
  std::string line = text + "\n";
  std::fputs(line.c_str(), stdout);
  // Flushed at once so the text is out even when stdout is a pipe or a file, which would otherwise
  // buffer it.
  std::fflush(stdout);
}

// Has the service manager restart the service 5 seconds after a failure. The handle needs the
// right to change the configuration and, because of the restart action, the right to start the
// service.
Status setRecoveryActions(SC_HANDLE service) {
  SC_ACTION actions[3];
  for (SC_ACTION& a : actions) {
    a.Type = SC_ACTION_RESTART;
    a.Delay = 5000;
  }
  SERVICE_FAILURE_ACTIONSW fa{};
  // In seconds: after one day without a failure the failure count starts again from zero. Within
  // that time, failures beyond the third repeat the last action, so restarting does not end after
  // three attempts.
  fa.dwResetPeriod = 86400;
  fa.cActions = 3;
  fa.lpsaActions = actions;
  if (!ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, &fa)) {
    return LastWinError();
  }
  SERVICE_FAILURE_ACTIONS_FLAG flag{};
  // Without this flag the actions apply only when the process dies without reporting the stopped
  // state. The loop's own failures end in a properly reported stop with a nonzero exit code, so
  // they would not lead to a restart.
  flag.fFailureActionsOnNonCrashFailures = TRUE;
  if (!ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &flag)) {
    return LastWinError();
  }
  return OkStatus();
}

// Status reports to the service manager; remembers the last one for interrogate requests.
class ScmStatusSink : public ServiceStatusSink {
 public:
  void SetHandle(SERVICE_STATUS_HANDLE h) { handle_ = h; }

  // The lock is held across SetServiceStatus, so the order in which the service manager sees
  // reports is the order in which last_ changes.
  void Report(const ServiceStatus& s) override {
    std::lock_guard<std::mutex> g(mu_);
    last_ = s;
    SERVICE_STATUS st{};
    st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    st.dwCurrentState = static_cast<DWORD>(s.state);
    st.dwControlsAccepted = s.acceptsStop ? (SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN) : 0;
    st.dwWin32ExitCode = s.exitCode;
    st.dwServiceSpecificExitCode = s.serviceExitCode;
    if (s.state == ServiceState::kStartPending || s.state == ServiceState::kStopPending) {
      // The number keeps rising for the life of the sink, since the service manager takes a higher
      // checkpoint as progress. Two start-pending reports carry 1 and 2, running carries 0 from
      // the zeroed struct, and a following stop-pending report carries 3.
      st.dwCheckPoint = ++checkpoint_;
      // The stop may take our whole 15-second grace period; start-up steps report again
      // every kStartPendingTick.
      st.dwWaitHint = 20000;
    }
    SetServiceStatus(handle_, &st);
  }

  ServiceStatus Last() {
    std::lock_guard<std::mutex> g(mu_);
    return last_;
  }

 private:
  // Guards last_ and checkpoint_, as the service thread reports while the handler thread and
  // RunService read. handle_ is set without it, which works because serviceMain sets it before the
  // first report.
  std::mutex mu_;
  SERVICE_STATUS_HANDLE handle_ = nullptr;
  ServiceStatus last_;
  DWORD checkpoint_ = 0;
};

// Everything the dispatcher's callbacks need, reached through g_service or the handler's context
// pointer. `logger` is borrowed and must outlive the service; `mainError` is set only when the
// control handler could not be registered.
struct ServiceContext {
  std::wstring name;
  std::function<void(Event&)> run;
  std::vector<StartupStep> startup;
  Log* logger = nullptr;
  std::shared_ptr<ServiceRequestQueue> queue = std::make_shared<ServiceRequestQueue>();
  ScmStatusSink sink;
  std::optional<Error> mainError;
};

// The dispatcher's ServiceMain takes no context; one service per process.
ServiceContext* g_service = nullptr;

// Called by the dispatcher for each control request. It only snapshots the last status and queues
// the request, so it returns quickly and leaves the reaction to the service thread; a slow handler
// would hold up the service manager.
DWORD WINAPI serviceHandler(DWORD control, DWORD, LPVOID, LPVOID context) {
  auto* svc = static_cast<ServiceContext*>(context);
  ServiceRequest r;
  r.current = svc->sink.Last();
  switch (control) {
    case SERVICE_CONTROL_STOP:
      r.control = ServiceControl::kStop;
      break;
    case SERVICE_CONTROL_SHUTDOWN:
      r.control = ServiceControl::kShutdown;
      break;
    case SERVICE_CONTROL_INTERROGATE:
      r.control = ServiceControl::kInterrogate;
      break;
    default:
      r.control = ServiceControl::kOther;
      break;
  }
  svc->queue->Post(r);
  return NO_ERROR;
}

// Runs on a thread the dispatcher creates and returns once ExecuteService does. The exit code
// returned there is dropped because RunService takes it from the last reported status.
void WINAPI serviceMain(DWORD, LPWSTR*) {
  ServiceContext* svc = g_service;
  SERVICE_STATUS_HANDLE h = RegisterServiceCtrlHandlerExW(svc->name.c_str(), serviceHandler, svc);
  // Without a status handle nothing can be reported, so the error is kept for RunService to log
  // after the dispatcher has returned.
  if (h == nullptr) {
    svc->mainError = LastWinError();
    return;
  }
  svc->sink.SetHandle(h);
  const std::string source = Narrow(svc->name);
  ExecuteService(svc->run, svc->startup, svc->queue, svc->sink, SystemClock(), *svc->logger,
                 [source](const std::string& why) {
                   (void)WriteEventLogError(source, "Corvane Agent service stopped: " + why);
                 });
}

bool equalsIgnoreCase(const std::wstring& a, const std::wstring& b) {
  // Equal lengths are also what keeps b[i] within bounds in the loop below.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::towlower(a[i]) != std::towlower(b[i])) return false;
  }
  return true;
}

// Finds this process in a system-wide snapshot and takes the parent id from its entry. Empty when
// the snapshot fails or the process is not listed.
std::optional<DWORD> parentProcessId() {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return std::nullopt;
  PROCESSENTRY32W entry{};
  // Process32FirstW fails unless the size is filled in beforehand.
  entry.dwSize = sizeof(entry);
  std::optional<DWORD> parent;
  const DWORD self = GetCurrentProcessId();
  for (BOOL ok = Process32FirstW(snap, &entry); ok; ok = Process32NextW(snap, &entry)) {
    if (entry.th32ProcessID == self) {
      parent = entry.th32ParentProcessID;
      break;
    }
  }
  CloseHandle(snap);
  return parent;
}

}  // namespace

// The service manager splits an unquoted command line at blanks: C:\Program Files\a.exe could be
// read as the program C:\Program with arguments. A path without blanks is returned unchanged.
std::string QuoteExecutablePath(const std::string& path) {
  if (path.find_first_of(" \t") == std::string::npos) return path;
  return "\"" + path + "\"";
}

ServiceDefinition AgentServiceDefinition(const std::string& exePath) {
  return {kServiceName, kDisplayName, kDescription, QuoteExecutablePath(exePath)};
}

Result<std::string> selfExePath() {
  std::wstring buf(MAX_PATH, L'\0');
  while (true) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return LastWinError();
    // A buffer that is too small yields a truncated path and a return value equal to its size, so
    // only a smaller value means the whole path fitted. The size doubles from 260 up to 33280,
    // where the check below gives up.
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    if (buf.size() >= 32768) return Error("the executable path is longer than 32767 characters");
    buf.resize(buf.size() * 2);
  }
  // With no buffer, the call returns the needed size including the terminator; the second call
  // returns the length without it. Hence a result of `need` or more means the path no longer
  // fitted.
  DWORD need = GetFullPathNameW(buf.c_str(), 0, nullptr, nullptr);
  if (need == 0) return LastWinError();
  std::wstring full(need, L'\0');
  DWORD n = GetFullPathNameW(buf.c_str(), need, full.data(), nullptr);
  if (n == 0 || n >= need) return LastWinError();
  full.resize(n);
  return Narrow(full);
}

Event* ConsoleStopSignal() { return nullptr; }

// Only the service manager (services.exe in the system folder) starts service processes;
// token SIDs and session numbers also match scheduled tasks and other system processes.
bool IsWindowsService() {
  // Any step that fails answers false, so a process whose parent cannot be determined or opened is
  // treated as a console run.
  std::optional<DWORD> parent = parentProcessId();
  if (!parent) return false;
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, *parent);
  if (h == nullptr) return false;
  std::wstring image(32768, L'\0');
  // In: the buffer's capacity in characters. Out: the length of the path without the terminator,
  // to which the string is then cut.
  DWORD size = static_cast<DWORD>(image.size());
  BOOL ok = QueryFullProcessImageNameW(h, 0, image.data(), &size);
  CloseHandle(h);
  if (!ok) return false;
  image.resize(size);
  wchar_t sys[MAX_PATH];
  UINT n = GetSystemDirectoryW(sys, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return false;
  return equalsIgnoreCase(image, std::wstring(sys, n) + L"\\services.exe");
}

Status installEventSource(const std::string& name) {
  std::wstring path = std::wstring(kEventLogKey) + Widen(name);
  HKEY key = nullptr;
  DWORD disposition = 0;
  LSTATUS rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr,
                               REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr, &key, &disposition);
  if (rc != ERROR_SUCCESS) return WinError(static_cast<unsigned long>(rc));
  // A key left by an earlier installation is set again: the values are ours either way.
  const std::wstring file = kEventMessageFile;
  const DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
  // The registry wants the length in bytes with the terminator: 37 characters plus one, at two
  // bytes each, make 76.
  rc = RegSetValueExW(key, L"EventMessageFile", 0, REG_EXPAND_SZ,
                      reinterpret_cast<const BYTE*>(file.c_str()),
                      static_cast<DWORD>((file.size() + 1) * sizeof(wchar_t)));
  if (rc == ERROR_SUCCESS) {
    rc = RegSetValueExW(key, L"TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&types),
                        sizeof(types));
  }
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS) {
    // Removes the key only if this call created it, so a failed repeat installation does not
    // delete an earlier registration.
    if (disposition == REG_CREATED_NEW_KEY) RegDeleteKeyW(HKEY_LOCAL_MACHINE, path.c_str());
    return WinError(static_cast<unsigned long>(rc));
  }
  return OkStatus();
}

Status removeEventSource(const std::string& name) {
  std::wstring path = std::wstring(kEventLogKey) + Widen(name);
  LSTATUS rc = RegDeleteKeyW(HKEY_LOCAL_MACHINE, path.c_str());
  if (rc != ERROR_SUCCESS) return WinError(static_cast<unsigned long>(rc));
  return OkStatus();
}

// Creating the service and setting its description must succeed. The event source and the restart
// actions are extras: if they fail, a message is printed and the installation still counts as
// successful.
Status installService(const ServiceDefinition& def) {
  ScHandle manager;
  if (Status st = connectManager(manager); !st) return st;
  const std::wstring name = Widen(def.name);
  {
    // Opened just to see whether the name is taken; the inner scope closes the handle before the
    // service is created.
    ScHandle existing(OpenServiceW(manager.get(), name.c_str(), SERVICE_QUERY_STATUS));
    if (existing) return Error(fmt::format("service {} is already installed", def.name));
  }
  const std::wstring display = Widen(def.displayName);
  const std::wstring command = Widen(def.commandLine);
  // Starts at boot and, with no account given, runs as LocalSystem. The handle has full access
  // because the description and the recovery actions are set through it.
  ScHandle service(CreateServiceW(manager.get(), name.c_str(), display.c_str(), SERVICE_ALL_ACCESS,
                                  SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                                  SERVICE_ERROR_IGNORE, command.c_str(), nullptr, nullptr, nullptr,
                                  nullptr, nullptr));
  if (!service) return Wrap("could not create the service", LastWinError());

  // Not const, because SERVICE_DESCRIPTIONW takes a pointer to writable text.
  std::wstring description = Widen(def.description);
  SERVICE_DESCRIPTIONW desc{description.data()};
  if (!ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_DESCRIPTION, &desc)) {
    // Leave nothing half-made behind, so a second install can succeed.
    Error err = LastWinError();
    // The error was saved first, since this call may overwrite the thread's last error.
    DeleteService(service.get());
    return Wrap("could not create the service", err);
  }

  if (Status st = installEventSource(def.name); !st) {
    printLine(fmt::format(
        "The service is installed, but registering the event source in the Windows Event Log "
        "failed: {}",
        st.error().Message()));
  }
  if (Status st = setRecoveryActions(service.get()); !st) {
    printLine(fmt::format(
        "The service is installed, but configuring automatic restart on failure failed: {}",
        st.error().Message()));
  }
  return OkStatus();
}

Status removeService(const std::string& name) {
  ScHandle manager;
  if (Status st = connectManager(manager); !st) return st;
  const std::wstring wname = Widen(name);
  ScHandle service(OpenServiceW(manager.get(), wname.c_str(), SERVICE_ALL_ACCESS));
  if (!service) return Error(fmt::format("service {} is not installed", name));
  // Only marks the service for deletion: it disappears once it has stopped and the last open
  // handle to it is closed. The event source goes afterwards, so a refused deletion leaves it in
  // place, and its own failure is ignored as the service is already on its way out.
  if (!DeleteService(service.get())) {
    return Wrap("could not remove the service", LastWinError());
  }
  (void)removeEventSource(name);
  return OkStatus();
}

Status startService(const std::string& name) {
  ScHandle manager;
  if (Status st = connectManager(manager); !st) return st;
  const std::wstring wname = Widen(name);
  ScHandle service(OpenServiceW(manager.get(), wname.c_str(), SERVICE_ALL_ACCESS));
  if (!service) {
    return Error(fmt::format("service {} is not installed - run cvagent.exe install first", name));
  }
  if (!StartServiceW(service.get(), 0, nullptr)) {
    return Wrap("could not start the service", LastWinError());
  }
  return OkStatus();
}

// Sends the request, then polls until the wanted state is reached or the wait gives up. `clock`
// drives that wait, so tests can pass their own.
Status controlService(const std::string& name, std::uint32_t request, std::uint32_t wanted,
                      Clock& clock) {
  ScHandle manager;
  if (Status st = connectManager(manager); !st) return st;
  const std::wstring wname = Widen(name);
  ScHandle service(OpenServiceW(manager.get(), wname.c_str(), SERVICE_ALL_ACCESS));
  if (!service) return Error(fmt::format("service {} is not installed", name));
  SERVICE_STATUS status{};
  if (!ControlService(service.get(), request, &status)) {
    return Wrap("could not send the command to the service", LastWinError());
  }
  // The query borrows the raw handle; `service` stays open until the wait has returned.
  SC_HANDLE h = service.get();
  return WaitForServiceState(
      status.dwCurrentState, wanted,
      [h]() -> Result<std::uint32_t> {
        SERVICE_STATUS s{};
        if (!QueryServiceStatus(h, &s)) return LastWinError();
        return static_cast<std::uint32_t>(s.dwCurrentState);
      },
      clock);
}

Status installWindowsService() {
  Result<std::string> exe = selfExePath();
  if (!exe) return Wrap("could not determine the executable path", exe.error());
  return installService(AgentServiceDefinition(*exe));
}

Status removeWindowsService() { return removeService(kServiceName); }

Status startWindowsService() { return startService(kServiceName); }

Status controlWindowsService(std::uint32_t request, std::uint32_t wanted) {
  return controlService(kServiceName, request, wanted, SystemClock());
}

// True means the argument was a service command, even if it failed, so the caller cannot tell
// failure from the return value. False means the argument is not a service command and nothing was
// done.
bool HandleServiceCLI(const std::string& argument, Log& logger) {
  Status st;
  const char* success = nullptr;
  if (argument == "install") {
    st = installWindowsService();
    success =
        "The Corvane Agent service is installed (starts automatically at boot). It is not "
        "running yet - fill in cvagent.cfg, then run cvagent.exe start.";
  } else if (argument == "remove") {
    st = removeWindowsService();
    success = "The Corvane Agent service has been removed.";
  } else if (argument == "start") {
    st = startWindowsService();
    success = "The Corvane Agent service has been started.";
  } else if (argument == "stop") {
    st = controlWindowsService(SERVICE_CONTROL_STOP, SERVICE_STOPPED);
    success = "The Corvane Agent service has been stopped.";
  } else {
    return false;
  }
  if (st) {
    printLine(success);
  } else {
    printLine("Error: " + st.error().Message());
    logger.Printf("Service control command {} failed: {}", Quote(argument), st.error().Message());
  }
  return true;
}

std::uint32_t RunService(const std::string& name, const std::function<void(Event& stop)>& run,
                         const std::vector<StartupStep>& startup, Log& logger) {
  // Lives until the process ends: a loop that ignored the stop may still be running.
  auto* svc = new ServiceContext;
  svc->name = Widen(name);
  svc->run = run;
  svc->startup = startup;
  svc->logger = &logger;
  // Must be set before the dispatcher starts, as serviceMain reads it on another thread and has no
  // other way to the context.
  g_service = svc;

  // The empty entry ends the table. The name is passed as a pointer into the context, which is not
  // freed.
  SERVICE_TABLE_ENTRYW table[] = {{svc->name.data(), serviceMain}, {nullptr, nullptr}};
  std::optional<Error> err;
  // Blocks until the service has stopped. It fails right away when the process was not started by
  // the service manager, for example from a console.
  if (!StartServiceCtrlDispatcherW(table)) {
    err = LastWinError();
  } else if (svc->mainError) {
    err = svc->mainError;
  }
  if (err) {
    logger.Printf("The Windows service exited with an error: {}", err->Message());
    (void)WriteEventLogError(name, fmt::format("Corvane Agent service failed: {}", err->Message()));
    return 1;
  }
  // Read from the stopped status itself: the dispatcher may return as soon as it has been
  // reported, before ExecuteService has returned on the service's own thread.
  return svc->sink.Last().serviceExitCode;
}

int RunWindowsService(const std::function<void(Event& stop)>& run,
                      const std::vector<StartupStep>& startup, Log& logger) {
  return static_cast<int>(RunService(kServiceName, run, startup, logger));
}

}  // namespace cvagent::runtime
