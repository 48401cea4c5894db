// A small program the process tests run as their child. Its arguments are steps done in
// order:
//   out TEXT | err TEXT      write TEXT to stdout / stderr (flushed at once)
//   bytes N                  write N bytes to stdout and N to stderr, in alternating chunks
//   sleep MS                 pause
//   stdin                    copy standard input to stdout until its end
//   env NAME                 print the variable's value, or <unset>
//   cwd                      print the working folder
//   spawn PIDFILE MS         start itself again sleeping MS, write that child's id to PIDFILE
//   touch FILE               create an empty FILE (tells a test how far the child got)
//   exit N                   end with code N
//   args ...                 print every remaining argument on its own line
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on
#else
#include <unistd.h>
#endif

namespace {

#ifdef _WIN32
std::string Narrow(const wchar_t* s) {
  int n = WideCharToMultiByte(CP_UTF8, 0, s, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n > 0 ? n - 1 : 0), '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, s, -1, out.data(), n, nullptr, nullptr);
  return out;
}

std::vector<std::string> Args() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::vector<std::string> out;
  for (int i = 1; i < argc; ++i) out.push_back(Narrow(argv[i]));
  LocalFree(argv);
  return out;
}

std::string Env(const std::string& name) {
  std::wstring wname(name.begin(), name.end());
  const wchar_t* v = _wgetenv(wname.c_str());
  return v != nullptr ? Narrow(v) : "<unset>";
}

std::string Cwd() {
  wchar_t buf[MAX_PATH * 2];
  GetCurrentDirectoryW(MAX_PATH * 2, buf);
  return Narrow(buf);
}

long Spawn(const std::string& ms) {
  wchar_t self[MAX_PATH * 2];
  GetModuleFileNameW(nullptr, self, MAX_PATH * 2);
  std::wstring cmd = L"\"" + std::wstring(self) + L"\" sleep " + std::wstring(ms.begin(), ms.end());
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // Inherits the handles on purpose: a grandchild that keeps the output pipes open.
  if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
    return -1;
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return static_cast<long>(pi.dwProcessId);
}
#else
std::vector<std::string> Args(int argc, char** argv) {
  return std::vector<std::string>(argv + 1, argv + argc);
}

std::string Env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v != nullptr ? v : "<unset>";
}

std::string Cwd() {
  char buf[4096];
  return getcwd(buf, sizeof buf) != nullptr ? buf : "?";
}

long Spawn(const std::string& ms) {
  pid_t pid = fork();
  if (pid == 0) {
    execl("/proc/self/exe", "cv_child_helper", "sleep", ms.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return static_cast<long>(pid);
}
#endif

void Write(FILE* f, const std::string& text) {
  fwrite(text.data(), 1, text.size(), f);
  fflush(f);
}

}  // namespace

int main([[maybe_unused]] int argc, [[maybe_unused]] char** argv) {
#ifdef _WIN32
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  _setmode(_fileno(stdin), _O_BINARY);
  std::vector<std::string> args = Args();
#else
  std::vector<std::string> args = Args(argc, argv);
#endif
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& step = args[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= args.size()) {
        Write(stderr, "missing value after " + step + "\n");
        std::exit(100);
      }
      return args[++i];
    };
    if (step == "out") {
      Write(stdout, next());
    } else if (step == "err") {
      Write(stderr, next());
    } else if (step == "bytes") {
      long n = std::stol(next());
      std::string chunk(4096, 'o');
      std::string echunk(4096, 'e');
      for (long done = 0; done < n; done += 4096) {
        size_t len = static_cast<size_t>(std::min<long>(4096, n - done));
        fwrite(chunk.data(), 1, len, stdout);
        fwrite(echunk.data(), 1, len, stderr);
      }
      fflush(stdout);
      fflush(stderr);
    } else if (step == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(next())));
    } else if (step == "stdin") {
      char buf[4096];
      size_t n;
      while ((n = fread(buf, 1, sizeof buf, stdin)) > 0) fwrite(buf, 1, n, stdout);
      fflush(stdout);
    } else if (step == "env") {
      Write(stdout, Env(next()) + "\n");
    } else if (step == "cwd") {
      Write(stdout, Cwd() + "\n");
    } else if (step == "spawn") {
      std::string pidFile = next();
      long pid = Spawn(next());
      FILE* f = fopen(pidFile.c_str(), "wb");
      if (f == nullptr) return 101;
      fprintf(f, "%ld", pid);
      fclose(f);
    } else if (step == "touch") {
      FILE* f = fopen(next().c_str(), "wb");
      if (f == nullptr) return 101;
      fclose(f);
    } else if (step == "exit") {
      return std::stoi(next());
    } else if (step == "args") {
      for (size_t j = i + 1; j < args.size(); ++j) Write(stdout, args[j] + "\n");
      return 0;
    } else {
      Write(stderr, "unknown step " + step + "\n");
      return 100;
    }
  }
  return 0;
}
