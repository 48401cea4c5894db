#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include "common/ownedfd_posix.h"
#include "common/process.h"
#include "common/process_platform.h"

extern char** environ;

namespace cvagent {
namespace process_detail {
namespace {

std::string LowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

std::string ErrnoText(int err) {
  return LowerFirst(std::error_code(err, std::generic_category()).message());
}

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The program as exec will find it, looked up in the agent's own PATH when it is a bare
// name; empty when not found.
std::string LookPath(const std::string& program) {
  // A name with a slash is not checked here; exec reports what is wrong with it. A relative one is
  // resolved from `workDir`, because the child changes folder before exec.
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  // `<=` lets a trailing empty entry count: "/bin:" has size 5, so the second round starts at 5,
  // finds an empty name and looks in ".".
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
    if (IsExecutableFile(candidate)) return candidate;
    start = end + 1;
  }
  return {};
}

std::vector<std::string> MergedEnvironment(
    const std::vector<std::pair<std::string, std::string>>& additions) {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string entry(*e);
    // An entry without '=' is its own name, since substr takes the whole string when find gives
    // npos.
    std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& add : additions) replaced = replaced || add.first == name;
    if (!replaced) out.push_back(std::move(entry));
  }
  for (const auto& add : additions) {
    std::string entry = add.first + "=" + add.second;
    bool dup = false;
    for (auto& existing : out) {
      // The '=' is part of the comparison, so adding PATH does not overwrite PATH_INFO.
      if (existing.compare(0, add.first.size() + 1, add.first + "=") == 0) {
        existing = entry;  // a later addition of the same name wins
        dup = true;
      }
    }
    if (!dup) out.push_back(std::move(entry));
  }
  return out;
}

void IgnoreSigpipeOnce() {
  static std::once_flag once;
  std::call_once(once, [] { IgnoreBrokenPipeSignal(); });
}

bool MakePipe(OwnedFd& readEnd, OwnedFd& writeEnd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  readEnd.reset(fds[0]);
  writeEnd.reset(fds[1]);
  return true;
}

void SetNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Sent as raw bytes through the report pipe. It is far smaller than PIPE_BUF, so the write is
// atomic and the agent reads a whole record or none.
struct ExecFailure {
  int stage;  // 0: chdir, 1: exec
  int err;
};

// Between fork and exec: only async-signal-safe calls.
[[noreturn]] void ChildAfterFork(pid_t parent, int in, int out, int err, int report,
                                 const char* workDir, const char* path, char* const* argv,
                                 char* const* envp) {
  ::setpgid(0, 0);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // If the agent died before prctl took effect, no death signal will come, so the child leaves by
  // itself. That signal follows the thread that forked, which therefore has to stay in RunChild
  // until the child has ended.
  if (::getppid() != parent) ::_exit(127);
  // Ignored signals and the signal mask survive exec. Without this reset the program would inherit
  // the agent's ignored SIGPIPE. The calls for SIGKILL and SIGSTOP fail, which does no harm.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  int targets[3] = {in, out, err};
  for (int i = 0; i < 3; ++i) {
    // dup2 gives a copy without close-on-exec, but does nothing when both numbers are equal. In
    // that case the flag has to be cleared by hand, or exec would close the stream.
    if (targets[i] == i) {
      ::fcntl(i, F_SETFD, 0);
    } else {
      ::dup2(targets[i], i);
    }
  }
  // Whatever else the agent has open stays out of the child.
#ifdef SYS_close_range
  ::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
#endif
  ExecFailure failure{0, 0};
  if (workDir != nullptr && ::chdir(workDir) != 0) {
    failure = {0, errno};
  } else {
    ::execve(path, argv, envp);
    failure = {1, errno};
  }
  // Reached only when chdir or exec failed. After a successful exec the kernel has closed this
  // end, and the agent reads end of file.
  ssize_t ignored = ::write(report, &failure, sizeof failure);
  (void)ignored;
  ::_exit(127);
}

// Reads what is available; returns false at end of stream or on an error.
bool ReadAvailable(int fd, std::string* sink,
                   const std::function<void(std::string_view)>* onOutput = nullptr) {
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      if (sink != nullptr) sink->append(buf, static_cast<size_t>(n));
      if (onOutput != nullptr && *onOutput)
        (*onOutput)(std::string_view(buf, static_cast<size_t>(n)));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
}

std::string SignalText(int sig) {
  const char* name = ::strsignal(sig);
  return "signal: " + LowerFirst(name != nullptr ? name : "signal " + std::to_string(sig));
}

// The child's pipes, served by poll; its end is seen through its pidfd or, without one,
// by looking now and then.
struct PosixChild : RunningChild {
  pid_t pid;
  OwnedFd& pidfd;
  OwnedFd& outRead;
  OwnedFd& errRead;
  OwnedFd& stdinWrite;
  const std::string& input;
  std::string* outSink;
  std::string* errSink;
  const std::function<void(std::string_view)>* onOutput = nullptr;
  size_t written = 0;
  int status = 0;
  bool exited = false;

  PosixChild(pid_t p, OwnedFd& pfd, OwnedFd& out, OwnedFd& err, OwnedFd& in,
             const std::string& text, std::string* outTo, std::string* errTo)
      : pid(p),
        pidfd(pfd),
        outRead(out),
        errRead(err),
        stdinWrite(in),
        input(text),
        outSink(outTo),
        errSink(errTo) {}

  void Kill() override {
    ::killpg(pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }

  void tryReap() {
    pid_t w;
    do {
      w = ::waitpid(pid, &status, WNOHANG);
    } while (w < 0 && errno == EINTR);
    if (w == pid) exited = true;
  }

  bool WaitAndServe(std::optional<std::chrono::milliseconds> wait) override {
    pollfd fds[4];
    int n = 0;
    int outIdx = -1, errIdx = -1, inIdx = -1, pidIdx = -1;
    if (outRead.valid()) fds[outIdx = n++] = {outRead.get(), POLLIN, 0};
    if (errRead.valid()) fds[errIdx = n++] = {errRead.get(), POLLIN, 0};
    if (stdinWrite.valid()) fds[inIdx = n++] = {stdinWrite.get(), POLLOUT, 0};
    if (pidfd.valid()) fds[pidIdx = n++] = {pidfd.get(), POLLIN, 0};

    int waitMs = wait ? static_cast<int>(wait->count()) : -1;
    if (!pidfd.valid() && (waitMs < 0 || waitMs > kCancelPoll.count())) {
      waitMs = static_cast<int>(kCancelPoll.count());
    }
    int ready = ::poll(fds, static_cast<nfds_t>(n), waitMs);
    if (ready < 0 && errno != EINTR) {
      // Should not happen; fall back to a plain pause so the loop cannot spin.
      ::usleep(10000);
    }
    if (ready <= 0) {
      if (!pidfd.valid()) tryReap();
      return exited;
    }
    if (outIdx >= 0 && fds[outIdx].revents != 0 &&
        !ReadAvailable(outRead.get(), outSink, onOutput)) {
      outRead.reset();
    }
    if (errIdx >= 0 && fds[errIdx].revents != 0 &&
        !ReadAvailable(errRead.get(), errSink, onOutput)) {
      errRead.reset();
    }
    if (inIdx >= 0 && fds[inIdx].revents != 0) {
      while (written < input.size()) {
        ssize_t w = ::write(stdinWrite.get(), input.data() + written, input.size() - written);
        if (w > 0) {
          written += static_cast<size_t>(w);
        } else if (w < 0 && errno == EINTR) {
          continue;
        } else {
          break;
        }
      }
      // Done, or the child closed its end (EPIPE): either way the child gets end of input.
      if (written == input.size() || (errno != EAGAIN && errno != EWOULDBLOCK)) {
        stdinWrite.reset();
      }
    }
    if (pidIdx < 0 || fds[pidIdx].revents != 0) tryReap();
    return exited;
  }
};

// The child's standard streams for the spec's output mode. The child ends of the pipes
// close in the parent once the child runs.
struct ChildStreams {
  OwnedFd stdinRead, stdinWrite, outRead, outWrite, errRead, errWrite, sink, nullOut;
  int childOut = -1;
  int childErr = -1;
};

// Opens them; the failing step with its reason, or empty.
std::string OpenStreams(const ProcessSpec& spec, ChildStreams& s) {
  auto fail = [](const std::string& what) { return what + ": " + ErrnoText(errno); };

  if (spec.stdinText) {
    if (!MakePipe(s.stdinRead, s.stdinWrite)) return fail("stdin pipe");
  } else {
    s.stdinRead.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!s.stdinRead.valid()) return fail("open /dev/null");
  }
  switch (spec.output) {
    case OutputMode::kSeparate:
      if (!MakePipe(s.outRead, s.outWrite) || !MakePipe(s.errRead, s.errWrite))
        return fail("output pipe");
      s.childOut = s.outWrite.get();
      s.childErr = s.errWrite.get();
      break;
    case OutputMode::kCombined:
      if (!MakePipe(s.outRead, s.outWrite)) return fail("output pipe");
      s.childOut = s.childErr = s.outWrite.get();
      break;
    case OutputMode::kFile:
      s.sink.reset(
          ::open(spec.outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
      if (!s.sink.valid()) return fail("open output file " + spec.outputFile);
      s.childOut = s.childErr = s.sink.get();
      break;
    case OutputMode::kErrToFile:
      s.sink.reset(
          ::open(spec.outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
      if (!s.sink.valid()) return fail("open output file " + spec.outputFile);
      if (spec.onOutput) {
        // Standard output reaches only the reader; none of it is kept.
        if (!MakePipe(s.outRead, s.outWrite)) return fail("output pipe");
        s.childOut = s.outWrite.get();
      } else {
        s.nullOut.reset(::open("/dev/null", O_WRONLY | O_CLOEXEC));
        if (!s.nullOut.valid()) return fail("open /dev/null");
        s.childOut = s.nullOut.get();
      }
      s.childErr = s.sink.get();
      break;
    case OutputMode::kDiscard:
      s.sink.reset(::open("/dev/null", O_WRONLY | O_CLOEXEC));
      if (!s.sink.valid()) return fail("open /dev/null");
      s.childOut = s.childErr = s.sink.get();
      break;
  }
  return "";
}

}  // namespace

ProcessResult RunChild(const ProcessSpec& spec) {
  IgnoreSigpipeOnce();
  ProcessResult r;

  for (const std::string& a : spec.args) {
    if (std::string why = CommandLineRefusal(spec.commandLine, a); !why.empty()) {
      r.error = StartError(spec.program, "an argument cannot be passed: " + why);
      return r;
    }
  }
  std::string path = LookPath(spec.program);
  if (path.empty()) {
    r.error = StartError(spec.program, "executable file not found in $PATH");
    return r;
  }

  ChildStreams streams;
  if (std::string why = OpenStreams(spec, streams); !why.empty()) {
    r.error = StartError(spec.program, why);
    return r;
  }
  OwnedFd &stdinRead = streams.stdinRead, &stdinWrite = streams.stdinWrite,
          &outRead = streams.outRead, &outWrite = streams.outWrite, &errRead = streams.errRead,
          &errWrite = streams.errWrite, &sink = streams.sink, &nullOut = streams.nullOut;
  const int childOut = streams.childOut, childErr = streams.childErr;
  auto fail = [&](const std::string& what) {
    r.error = StartError(spec.program, what + ": " + ErrnoText(errno));
    return r;
  };
  OwnedFd reportRead, reportWrite;
  if (!MakePipe(reportRead, reportWrite)) return fail("pipe");

  // Everything the child needs is built before fork: no allocation after it.
  std::vector<std::string> argStore;
  argStore.push_back(spec.program);
  argStore.insert(argStore.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore = MergedEnvironment(spec.env);
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  const char* workDir = spec.workDir.empty() ? nullptr : spec.workDir.c_str();

  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) return fail("fork");
  if (pid == 0) {
    ChildAfterFork(parent, stdinRead.get(), childOut, childErr, reportWrite.get(), workDir,
                   path.c_str(), argv.data(), envp.data());
  }
  ::setpgid(pid, pid);  // also done by the child; whichever runs first wins the race
  stdinRead.reset();
  outWrite.reset();
  errWrite.reset();
  sink.reset();
  nullOut.reset();
  reportWrite.reset();

  ExecFailure failure{};
  ssize_t got;
  do {
    got = ::read(reportRead.get(), &failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  reportRead.reset();
  if (got == static_cast<ssize_t>(sizeof failure)) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    std::string reason = ErrnoText(failure.err);
    if (failure.stage == 0) reason = "chdir " + spec.workDir + ": " + reason;
    r.error = StartError(spec.program, reason);
    return r;
  }
  r.started = true;
  if (spec.onStarted) spec.onStarted();

  OwnedFd pidfd;
#ifdef SYS_pidfd_open
  pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#endif
  if (outRead.valid()) SetNonBlocking(outRead.get());
  if (errRead.valid()) SetNonBlocking(errRead.get());
  const std::string& input = spec.stdinText ? *spec.stdinText : std::string();
  if (stdinWrite.valid()) {
    SetNonBlocking(stdinWrite.get());
    if (input.empty()) stdinWrite.reset();
  }

  std::string* errSink = spec.output == OutputMode::kSeparate ? &r.err : nullptr;

  std::string* outSink = spec.output == OutputMode::kErrToFile ? nullptr : &r.out;

  PosixChild child(pid, pidfd, outRead, errRead, stdinWrite, input, outSink, errSink);
  child.onOutput = &spec.onOutput;

  const bool killed = SuperviseChild(spec, child, r);
  const int status = child.status;

  // The child is gone, so what it wrote is already in the pipes. Output still coming from
  // children it left behind is not waited for.
  if (outRead.valid()) ReadAvailable(outRead.get(), outSink, &spec.onOutput);
  if (errRead.valid()) ReadAvailable(errRead.get(), errSink, &spec.onOutput);

  if (WIFEXITED(status)) {
    r.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    r.exitCode = -1;
    r.termSignal = WTERMSIG(status);
    if (!killed) r.error = Error(SignalText(WTERMSIG(status)));
  }
  SetOutcome(r, killed, SignalText(SIGKILL));
  return r;
}

}  // namespace process_detail

std::string CommandLineRefusal(CommandLineRule rule, std::string_view arg) {
  // Arguments reach the child as they are; only a NUL would end one early.
  if (rule == CommandLineRule::kSevenZip && arg.find('\0') != std::string_view::npos) {
    return "it holds a NUL character";
  }
  return "";
}

// Job objects exist only on Windows; here the death signal and the process group do that work.
void SetAgentJobHandle(void* /*job*/) {}

// Writes to a closed pipe then fail with EPIPE, which the stdin loop takes as the end of sending.
void IgnoreBrokenPipeSignal() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace cvagent
