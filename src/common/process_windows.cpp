// clang-format off
#include <windows.h>
#include <tlhelp32.h>
// clang-format on

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cwchar>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "common/cp866.h"
#include "common/process.h"
#include "common/process_platform.h"
#include "common/utf8.h"
#include "common/wide.h"
#include "common/winargs.h"

namespace cvagent {
namespace {

std::atomic<HANDLE> gAgentJob{nullptr};
// Held from the moment the child's ends become inheritable until they are closed again,
// so a child started by another thread at the same time never picks them up.
std::mutex gSpawnMutex;

constexpr DWORD kChunk = 64 * 1024;

bool Valid(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { Reset(); }
  HANDLE get() const { return h_; }
  bool valid() const { return Valid(h_); }
  void Reset(HANDLE h = nullptr) {
    if (Valid(h_)) CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = nullptr;
};

// A named pipe: the agent's end overlapped, the child's end plain; neither inheritable yet.
bool MakePipe(bool agentReads, Handle& agentEnd, Handle& childEnd) {
  static std::atomic<unsigned> counter{0};
  wchar_t name[128];
  std::swprintf(name, 128, L"\\\\.\\pipe\\cvagent-%lu-%u-%llu", GetCurrentProcessId(),
                counter.fetch_add(1), static_cast<unsigned long long>(GetTickCount64()));
  DWORD mode = (agentReads ? PIPE_ACCESS_INBOUND : PIPE_ACCESS_OUTBOUND) | FILE_FLAG_OVERLAPPED |
               FILE_FLAG_FIRST_PIPE_INSTANCE;
  agentEnd.Reset(CreateNamedPipeW(
      name, mode, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
      kChunk, kChunk, 0, nullptr));
  if (!agentEnd.valid()) return false;
  DWORD access =
      agentReads ? (GENERIC_WRITE | FILE_READ_ATTRIBUTES) : (GENERIC_READ | FILE_WRITE_ATTRIBUTES);
  childEnd.Reset(CreateFileW(name, access, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  return childEnd.valid();
}

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> out;
  wchar_t* block = GetEnvironmentStringsW();
  if (block == nullptr) return out;
  for (const wchar_t* p = block; *p != L'\0'; p += std::wcslen(p) + 1) {
    out.push_back(Narrow(p));
  }
  FreeEnvironmentStringsW(block);
  return out;
}

std::wstring EnvironmentBlock(const std::vector<std::pair<std::string, std::string>>& env) {
  std::wstring block;
  for (const std::string& entry : MergeWindowsEnvironment(CurrentEnvironment(), env)) {
    block += Widen(entry);
    block += L'\0';
  }
  block += L'\0';
  return block;
}

// Without a job of its own, the child and every process below it are found by parent id
// (collected before any is killed, so no id is looked up after it could be reused).
void KillTree(DWORD root) {
  std::vector<DWORD> victims{root};
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (Valid(snap)) {
    std::multimap<DWORD, DWORD> children;
    PROCESSENTRY32W pe{};
    pe.dwSize = sizeof pe;
    for (BOOL ok = Process32FirstW(snap, &pe); ok; ok = Process32NextW(snap, &pe)) {
      if (pe.th32ProcessID != pe.th32ParentProcessID) {
        children.emplace(pe.th32ParentProcessID, pe.th32ProcessID);
      }
    }
    CloseHandle(snap);
    for (size_t i = 0; i < victims.size() && victims.size() < 4096; ++i) {
      auto range = children.equal_range(victims[i]);
      for (auto it = range.first; it != range.second; ++it) victims.push_back(it->second);
    }
  }
  for (DWORD pid : victims) {
    HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, pid);
    if (h != nullptr) {
      TerminateProcess(h, 1);
      CloseHandle(h);
    }
  }
}

// One overlapped transfer on the agent's end of a pipe.
struct Transfer {
  Handle pipe;
  Handle event;
  OVERLAPPED ov{};
  std::vector<char> buf;
  bool pending = false;
  std::string* sink = nullptr;          // reads: where the data goes (null: dropped)
  const std::function<void(std::string_view)>* onRead = nullptr;  // reads: told of each piece
  const std::string* source = nullptr;  // writes: what is sent
  size_t done = 0;

  bool open() const { return pipe.valid(); }

  void Close() {
    if (pending) {
      CancelIoEx(pipe.get(), &ov);
      DWORD n = 0;
      if (GetOverlappedResult(pipe.get(), &ov, &n, TRUE)) Consume(n);
      pending = false;
    }
    pipe.Reset();
  }

  void Consume(DWORD n) {
    if (source != nullptr) {
      done += n;
    } else {
      if (sink != nullptr) sink->append(buf.data(), n);
      if (onRead != nullptr && *onRead) (*onRead)(std::string_view(buf.data(), n));
    }
  }

  // Starts the next read or write; closes the pipe at its end or when all is sent.
  void Start() {
    while (open() && !pending) {
      if (source != nullptr && done >= source->size()) {
        pipe.Reset();  // the child sees the end of its input
        return;
      }
      ov = OVERLAPPED{};
      ov.hEvent = event.get();
      ResetEvent(event.get());
      BOOL ok;
      if (source != nullptr) {
        DWORD len = static_cast<DWORD>(std::min<size_t>(kChunk, source->size() - done));
        ok = WriteFile(pipe.get(), source->data() + done, len, nullptr, &ov);
      } else {
        ok = ReadFile(pipe.get(), buf.data(), static_cast<DWORD>(buf.size()), nullptr, &ov);
      }
      if (ok || GetLastError() == ERROR_IO_PENDING) {
        pending = true;
        return;
      }
      pipe.Reset();  // end of stream, or the child closed its end
    }
  }

  // Takes a finished transfer and starts the next one.
  void Service() {
    if (!pending || !HasOverlappedIoCompleted(&ov)) return;
    DWORD n = 0;
    BOOL ok = GetOverlappedResult(pipe.get(), &ov, &n, FALSE);
    pending = false;
    if (!ok) {
      pipe.Reset();
      return;
    }
    Consume(n);
    Start();
  }
};

std::string FirstRefusal(CommandLineRule rule, const std::vector<std::string>& args) {
  for (const std::string& a : args) {
    if (std::string why = CommandLineRefusal(rule, a); !why.empty()) return why;
  }
  return "";
}

}  // namespace

std::string CommandLineRefusal(CommandLineRule rule, std::string_view arg) {
  if (rule != CommandLineRule::kSevenZip) return "";
  // The command line is UTF-16: text that is not UTF-8 would arrive changed.
  if (!utf8::Valid(arg)) return "it is not valid UTF-8 text";
  return SevenZipArgRefusal(arg);
}

namespace {

// The child's end and its pipes' overlapped reads and writes are waited for together.
struct WindowsChild : process_detail::RunningChild {
  HANDLE process;
  HANDLE job;  // null: no job of its own; a kill walks the process tree
  DWORD pid;
  std::array<Transfer*, 3> transfers;

  WindowsChild(HANDLE p, HANDLE j, DWORD id, std::array<Transfer*, 3> ts)
      : process(p), job(j), pid(id), transfers(ts) {}

  void Kill() override {
    if (job != nullptr) {
      TerminateJobObject(job, 1);
    } else {
      KillTree(pid);
    }
    TerminateProcess(process, 1);
  }

  bool WaitAndServe(std::optional<std::chrono::milliseconds> wait) override {
    std::vector<HANDLE> waits{process};
    for (Transfer* t : transfers) {
      if (t->pending) waits.push_back(t->event.get());
    }
    const DWORD waitMs = wait ? static_cast<DWORD>(wait->count()) : INFINITE;
    DWORD w = WaitForMultipleObjects(static_cast<DWORD>(waits.size()), waits.data(), FALSE, waitMs);
    for (Transfer* t : transfers) t->Service();
    if (w == WAIT_OBJECT_0 || WaitForSingleObject(process, 0) == WAIT_OBJECT_0) return true;
    if (w == WAIT_FAILED) Sleep(10);
    return false;
  }
};

// The child's command line by the rule its program splits it with; why it cannot be written,
// or empty.
std::string ChildCommandLine(const ProcessSpec& spec, std::string& line) {
  if (spec.commandLine != CommandLineRule::kSevenZip) {
    line = BuildWindowsCommandLine(spec.program, spec.args);
    return "";
  }
  std::optional<std::string> built;
  const std::string why = FirstRefusal(spec.commandLine, spec.args);
  if (why.empty()) built = BuildSevenZipCommandLine(spec.program, spec.args);
  if (!built) {
    return "an argument cannot be written on its command line: " +
           (why.empty() ? std::string("it holds a double quote") : why);
  }
  line = std::move(*built);
  return "";
}

// The child is gone, so all it wrote is in the pipes. Pipe ends can stay open after that
// (processes it left behind, or system processes that inherited them), so the pipes are
// read until empty rather than until their end.
void DrainAfterExit(std::initializer_list<Transfer*> transfers) {
  using Steady = std::chrono::steady_clock;
  auto drainEnd = Steady::now() + std::chrono::seconds(2);
  for (Transfer* t : transfers) {
    while (t->open() && Steady::now() < drainEnd) {
      t->Service();
      if (!t->open() || !t->pending || HasOverlappedIoCompleted(&t->ov)) continue;
      DWORD avail = 0;
      if (!PeekNamedPipe(t->pipe.get(), nullptr, 0, nullptr, &avail, nullptr) || avail == 0) {
        break;
      }
      Sleep(1);  // data is queued; the pending read is about to take it
    }
    t->Close();
  }
}

// The child's standard streams for the spec's output mode, and the agent's ends of its pipes.
struct ChildStreams {
  Transfer in, out, err;
  Handle childIn, childOut, childErr;
  HANDLE stdOut = nullptr;
  HANDLE stdErr = nullptr;
};

// Opens them; output read from pipes goes to `r`. The failing step with its reason, or empty.
std::string OpenStreams(const ProcessSpec& spec, ProcessResult& r, ChildStreams& s) {
  auto failure = [](const std::string& what, DWORD code) {
    return what + ": " + WinErrorText(code);
  };
  // The child's handle on an output file can outlive the wait for its exit by a moment (and
  // a scanner may hold one too): the agent must still be able to delete the file then.
  constexpr DWORD kOutputShare = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  for (Transfer* t : {&s.in, &s.out, &s.err})
    t->event.Reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  SECURITY_ATTRIBUTES plain{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};

  if (spec.stdinText) {
    if (!MakePipe(false, s.in.pipe, s.childIn)) return failure("stdin pipe", GetLastError());
    s.in.source = &*spec.stdinText;
  } else {
    s.childIn.Reset(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &plain,
                                OPEN_EXISTING, 0, nullptr));
    if (!s.childIn.valid()) return failure("open NUL", GetLastError());
  }
  switch (spec.output) {
    case OutputMode::kSeparate:
      if (!MakePipe(true, s.out.pipe, s.childOut) || !MakePipe(true, s.err.pipe, s.childErr)) {
        return failure("output pipe", GetLastError());
      }
      s.out.sink = &r.out;
      s.err.sink = &r.err;
      s.stdOut = s.childOut.get();
      s.stdErr = s.childErr.get();
      break;
    case OutputMode::kCombined:
      if (!MakePipe(true, s.out.pipe, s.childOut)) return failure("output pipe", GetLastError());
      s.out.sink = &r.out;
      s.stdOut = s.stdErr = s.childOut.get();
      break;
    case OutputMode::kFile:
      s.childOut.Reset(CreateFileW(WinPath(spec.outputFile).c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                                   kOutputShare, &plain, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                   nullptr));
      if (!s.childOut.valid()) {
        return failure("open output file " + spec.outputFile, GetLastError());
      }
      s.stdOut = s.stdErr = s.childOut.get();
      break;
    case OutputMode::kErrToFile:
      s.childErr.Reset(CreateFileW(WinPath(spec.outputFile).c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                                   kOutputShare, &plain, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                   nullptr));
      if (!s.childErr.valid()) {
        return failure("open output file " + spec.outputFile, GetLastError());
      }
      if (spec.onOutput) {
        // Standard output reaches only the reader; none of it is kept.
        if (!MakePipe(true, s.out.pipe, s.childOut)) return failure("output pipe", GetLastError());
      } else {
        s.childOut.Reset(CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     &plain, OPEN_EXISTING, 0, nullptr));
        if (!s.childOut.valid()) return failure("open NUL", GetLastError());
      }
      s.stdOut = s.childOut.get();
      s.stdErr = s.childErr.get();
      break;
    case OutputMode::kDiscard:
      s.childOut.Reset(CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   &plain, OPEN_EXISTING, 0, nullptr));
      if (!s.childOut.valid()) return failure("open NUL", GetLastError());
      s.stdOut = s.stdErr = s.childOut.get();
      break;
  }
  return "";
}

}  // namespace

namespace process_detail {

ProcessResult RunChild(const ProcessSpec& spec) {
  ProcessResult r;
  auto startFailure = [&](const std::string& what, DWORD code) {
    r.error = StartError(spec.program,
                         what.empty() ? WinErrorText(code) : what + ": " + WinErrorText(code));
    return r;
  };

  std::wstring workDir = Widen(spec.workDir);
  if (!workDir.empty()) {
    DWORD attrs = GetFileAttributesW(workDir.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_DIRECTORY)) {
      return startFailure("chdir " + spec.workDir,
                          attrs == INVALID_FILE_ATTRIBUTES ? GetLastError() : ERROR_DIRECTORY);
    }
  }

  ChildStreams streams;
  if (std::string why = OpenStreams(spec, r, streams); !why.empty()) {
    r.error = StartError(spec.program, why);
    return r;
  }
  Transfer &in = streams.in, &out = streams.out, &err = streams.err;
  Handle &childIn = streams.childIn, &childOut = streams.childOut, &childErr = streams.childErr;
  const HANDLE stdOut = streams.stdOut, stdErr = streams.stdErr;
  for (Transfer* t : {&out, &err}) {
    t->buf.resize(kChunk);
    t->onRead = &spec.onOutput;
  }

  std::string line;
  if (std::string why = ChildCommandLine(spec, line); !why.empty()) {
    r.error = StartError(spec.program, why);
    return r;
  }
  std::wstring cmdText = Widen(line);
  if (cmdText.size() >= 32767) {
    r.error = StartError(spec.program, "command line too long");
    return r;
  }
  std::vector<wchar_t> cmdLine(cmdText.begin(), cmdText.end());
  cmdLine.push_back(L'\0');
  std::wstring envBlock;
  if (!spec.env.empty()) envBlock = EnvironmentBlock(spec.env);

  std::vector<HANDLE> inherit{childIn.get()};
  for (HANDLE h : {stdOut, stdErr}) {
    if (std::find(inherit.begin(), inherit.end(), h) == inherit.end()) inherit.push_back(h);
  }

  PROCESS_INFORMATION pi{};
  DWORD startError = 0;
  {
    std::lock_guard<std::mutex> lock(gSpawnMutex);
    for (HANDLE h : inherit) SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);

    // Only the child's three ends are handed over, not whatever else happens to be
    // inheritable in the agent.
    SIZE_T listSize = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &listSize);
    std::vector<char> listBuf(listSize);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(listBuf.data());
    bool haveList = listSize > 0 && InitializeProcThreadAttributeList(list, 1, 0, &listSize);
    if (haveList &&
        !UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit.data(),
                                   inherit.size() * sizeof(HANDLE), nullptr, nullptr)) {
      DeleteProcThreadAttributeList(list);
      haveList = false;
    }

    STARTUPINFOEXW si{};
    si.StartupInfo.cb = haveList ? sizeof(STARTUPINFOEXW) : sizeof(STARTUPINFOW);
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = childIn.get();
    si.StartupInfo.hStdOutput = stdOut;
    si.StartupInfo.hStdError = stdErr;
    if (haveList) si.lpAttributeList = list;

    DWORD flags = CREATE_SUSPENDED | CREATE_NO_WINDOW;
    if (!envBlock.empty()) flags |= CREATE_UNICODE_ENVIRONMENT;
    if (haveList) flags |= EXTENDED_STARTUPINFO_PRESENT;
    // ERROR_INTERNAL_ERROR says nothing about the program: Wine gives it now and then on a
    // busy machine. The start is tried again a few times before it counts as failed.
    for (int attempt = 0; attempt < 4; ++attempt) {
      if (attempt > 0) Sleep(100 * attempt);
      startError = 0;
      if (CreateProcessW(nullptr, cmdLine.data(), nullptr, nullptr, TRUE, flags,
                         envBlock.empty() ? nullptr : envBlock.data(),
                         workDir.empty() ? nullptr : workDir.c_str(), &si.StartupInfo, &pi)) {
        break;
      }
      startError = GetLastError();
      if (startError != ERROR_INTERNAL_ERROR) break;
    }
    if (haveList) DeleteProcThreadAttributeList(list);
    childIn.Reset();
    childOut.Reset();
    childErr.Reset();
  }
  if (startError != 0) {
    bool bareName = spec.program.find_first_of("\\/") == std::string::npos;
    if (bareName && (startError == ERROR_FILE_NOT_FOUND || startError == ERROR_PATH_NOT_FOUND)) {
      r.error = StartError(spec.program, "executable file not found in %PATH%");
      return r;
    }
    return startFailure("", startError);
  }
  Handle process(pi.hProcess);
  Handle thread(pi.hThread);

  // The child stays suspended until it is in the agent's job (so it dies with the agent)
  // and in a job of its own (so a kill takes its children along).
  if (HANDLE agentJob = gAgentJob.load(); agentJob != nullptr) {
    AssignProcessToJobObject(agentJob, process.get());  // already in it when inherited
  }
  Handle childJob(CreateJobObjectW(nullptr, nullptr));
  if (childJob.valid() && !AssignProcessToJobObject(childJob.get(), process.get())) {
    childJob.Reset();  // no nested jobs here: a kill walks the process tree instead
  }
  ResumeThread(thread.get());
  thread.Reset();
  r.started = true;
  if (spec.onStarted) spec.onStarted();

  for (Transfer* t : {&in, &out, &err}) t->Start();

  WindowsChild child(process.get(), childJob.valid() ? childJob.get() : nullptr, pi.dwProcessId,
                     {&in, &out, &err});

  const bool killed = SuperviseChild(spec, child, r);

  DrainAfterExit({&out, &err});
  in.Close();

  DWORD code = 0;
  r.exitCode = GetExitCodeProcess(process.get(), &code) ? static_cast<int>(code) : -1;
  SetOutcome(r, killed, "exit status 1");
  return r;
}

}  // namespace process_detail

void SetAgentJobHandle(void* job) { gAgentJob.store(static_cast<HANDLE>(job)); }

void IgnoreBrokenPipeSignal() {}

}  // namespace cvagent
