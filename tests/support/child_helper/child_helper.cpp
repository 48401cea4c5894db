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
//   write-after SW TEXT      write TEXT to the file named by the argument after SW
//   write-match PART TEXT    write TEXT to the file named by the first argument holding PART
//   exit N                   end with code N
//   args ...                 print every remaining argument on its own line
//
// Scripted mode stands in for an external tool (pg_dump, 7-Zip). When the variable
// CV_FAKE_TOOL_SCRIPT names a file, or a file named like this program plus ".script" lies
// beside it, the arguments are the tool's own and the script says what to do. Each line is
// "WHEN => STEPS": WHEN is "*" (always), "#N" (the N-th run, counted in SCRIPT.count) or a
// text that must appear in the arguments joined with blanks. The first matching line runs.
// STEPS are the steps above (quoted values may hold blanks and \n) plus:
//   record FILE              append the arguments, one per line, and a line "--"
//   stdin-to FILE            copy standard input to FILE
//   pidfile FILE             write this process's id to FILE
//   exec PROGRAM             run PROGRAM with the tool's arguments, standard streams and
//                            exit code (on Windows with this run's own command line tail)
//   cmdline-to DIR           write this run's command line, exactly as the system passed it,
//                            and then each argument on its own line, to a new file in DIR
//   attrs PATH               print the entry's attributes and reparse tag, in hexadecimal
//                            (Windows only)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on
#else
#include <climits>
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
std::string SelfPath() {
  wchar_t self[MAX_PATH * 2];
  DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH * 2);
  self[n] = 0;
  return Narrow(self);
}

long SelfPid() { return static_cast<long>(GetCurrentProcessId()); }
#else
std::string SelfPath() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

long SelfPid() { return static_cast<long>(getpid()); }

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


bool FileExists(const std::string& path) {
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  fclose(f);
  return true;
}

void AppendText(const std::string& path, const std::string& text) {
  FILE* f = fopen(path.c_str(), "ab");
  if (f == nullptr) return;
  fwrite(text.data(), 1, text.size(), f);
  fclose(f);
}

// Splits at blanks; double quotes group, and inside them \n, \" and \\ are escapes.
std::vector<std::string> Tokens(const std::string& line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    std::string tok;
    if (line[i] == '"') {
      for (++i; i < line.size() && line[i] != '"'; ++i) {
        if (line[i] == '\\' && i + 1 < line.size()) {
          char c = line[++i];
          tok += c == 'n' ? '\n' : c;
        } else {
          tok += line[i];
        }
      }
      ++i;
    } else {
      while (i < line.size() && line[i] != ' ' && line[i] != '\t') tok += line[i++];
    }
    out.push_back(tok);
  }
  return out;
}

std::string ScriptPath() {
  std::string env = Env("CV_FAKE_TOOL_SCRIPT");
  if (env != "<unset>" && !env.empty()) return env;
  std::string self = SelfPath();
  if (self.size() > 4 && (self.compare(self.size() - 4, 4, ".exe") == 0 ||
                          self.compare(self.size() - 4, 4, ".EXE") == 0)) {
    self.resize(self.size() - 4);
  }
  std::string beside = self + ".script";
  return FileExists(beside) ? beside : std::string();
}

// The steps of the first script line that matches this run, or an empty list.
bool ScriptSteps(const std::string& script, const std::vector<std::string>& toolArgs,
                 std::vector<std::string>* steps) {
  std::string countFile = script + ".count";
  long count = 0;
  // Windows (and Wine) may still hold the previous run's handle for a moment after it
  // ended: an existing count file that cannot be opened yet is tried again.
  struct stat st;
  const bool exists = stat(countFile.c_str(), &st) == 0;
  for (int attempt = 0; attempt < 50; ++attempt) {
    std::ifstream in(countFile);
    if (in.is_open()) {
      in >> count;
      break;
    }
    if (!exists) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ++count;
  for (int attempt = 0; attempt < 50; ++attempt) {
    std::ofstream out(countFile, std::ios::trunc);
    if (out.is_open()) {
      out << count;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::string joined;
  for (const auto& a : toolArgs) joined += (joined.empty() ? "" : " ") + a;
  std::ifstream in(script);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t arrow = line.find("=>");
    if (line.empty() || (line[0] == '#' && line.size() > 1 && line[1] == ' ')) continue;
    if (arrow == std::string::npos) continue;
    std::string when = line.substr(0, arrow);
    while (!when.empty() && when.back() == ' ') when.pop_back();
    while (!when.empty() && when.front() == ' ') when.erase(0, 1);
    bool match = false;
    if (when == "*") {
      match = true;
    } else if (when.size() > 1 && when[0] == '#') {
      match = std::atol(when.c_str() + 1) == count;
    } else {
      match = joined.find(when) != std::string::npos;
    }
    if (match) {
      *steps = Tokens(line.substr(arrow + 2));
      return true;
    }
  }
  return false;
}

#ifdef _WIN32
std::wstring Wide(const std::string& s) {
  int n = MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, nullptr, 0);
  std::wstring out(static_cast<size_t>(n > 0 ? n - 1 : 0), L'\0');
  if (n > 1) MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, out.data(), n);
  return out;
}

// This run's command line after the program name, as the system's parser splits it.
std::wstring CommandLineTail() {
  const wchar_t* p = GetCommandLineW();
  if (*p == L'"') {
    for (++p; *p != 0 && *p != L'"'; ++p) {
    }
    if (*p == L'"') ++p;
  } else {
    while (*p != 0 && *p != L' ' && *p != L'\t') ++p;
  }
  while (*p == L' ' || *p == L'\t') ++p;
  return p;
}
#endif

int ExecTool(const std::string& program, const std::vector<std::string>& toolArgs) {
#ifdef _WIN32
  (void)toolArgs;
  // The tail is passed on untouched, so the tool sees exactly what this run was given.
  std::wstring cmd = L"\"" + Wide(program) + L"\" " + CommandLineTail();
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
    Write(stderr, "exec " + program + " failed: " + std::to_string(GetLastError()) + "\n");
    return 127;
  }
  CloseHandle(pi.hThread);
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 127;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  return static_cast<int>(code);
#else
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : toolArgs) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  execv(program.c_str(), argv.data());
  Write(stderr, "exec " + program + " failed\n");
  return 127;
#endif
}
// One file per run, so runs at the same time never mix their lines.
void WriteCommandLine(const std::string& dir, const std::vector<std::string>& toolArgs) {
#ifdef _WIN32
  std::string text = Narrow(GetCommandLineW());
  const std::string name = dir + "\\cmdline-" + std::to_string(SelfPid()) + "-" +
                           std::to_string(GetTickCount64()) + ".txt";
#else
  std::string text = SelfPath();
  for (const auto& a : toolArgs) text += " " + a;
  const std::string name = dir + "/cmdline-" + std::to_string(SelfPid()) + ".txt";
#endif
  text += "\n";
  for (const auto& a : toolArgs) text += a + "\n";
  AppendText(name, text);
}

int PrintAttributes(const std::string& path) {
#ifdef _WIN32
  const std::wstring w = Wide(path);
  DWORD attrs = GetFileAttributesW(w.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    Write(stdout, "error " + std::to_string(GetLastError()) + "\n");
    return 1;
  }
  DWORD tag = 0;
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileW(w.c_str(), &fd);
  if (h != INVALID_HANDLE_VALUE) {
    tag = fd.dwReserved0;
    FindClose(h);
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "attrs=%lx tag=%lx\n", static_cast<unsigned long>(attrs),
                static_cast<unsigned long>(tag));
  Write(stdout, buf);
  return 0;
#else
  (void)path;
  Write(stderr, "attrs is not available on this platform\n");
  return 100;
#endif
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
  const std::vector<std::string> toolArgs = args;
  std::string script = ScriptPath();
  if (!script.empty()) {
    std::vector<std::string> steps;
    if (!ScriptSteps(script, toolArgs, &steps)) {
      Write(stderr, "no script line matches\n");
      return 99;
    }
    args = steps;
  }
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
    } else if (step == "write-after") {
      // write-after SWITCH TEXT: writes TEXT to the file named by the argument that follows
      // SWITCH (the output a tool was told to write).
      const std::string sw = next();
      const std::string text = next();
      auto it = std::find(toolArgs.begin(), toolArgs.end(), sw);
      if (it == toolArgs.end() || it + 1 == toolArgs.end()) return 102;
      FILE* f = fopen((it + 1)->c_str(), "wb");
      if (f == nullptr) return 101;
      fwrite(text.data(), 1, text.size(), f);
      fclose(f);
    } else if (step == "write-match") {
      // write-match PART TEXT: writes TEXT to the first argument that contains PART.
      const std::string part = next();
      const std::string text = next();
      auto it = std::find_if(toolArgs.begin(), toolArgs.end(), [&](const std::string& a) {
        return a.find(part) != std::string::npos;
      });
      if (it == toolArgs.end()) return 102;
      FILE* f = fopen(it->c_str(), "wb");
      if (f == nullptr) return 101;
      fwrite(text.data(), 1, text.size(), f);
      fclose(f);
    } else if (step == "exit") {
      return std::stoi(next());
    } else if (step == "record") {
      std::string text;
      for (const auto& a : toolArgs) text += a + "\n";
      AppendText(next(), text + "--\n");
    } else if (step == "stdin-to") {
      std::string file = next();
      FILE* f = fopen(file.c_str(), "wb");
      if (f == nullptr) return 101;
      char buf[4096];
      size_t n;
      while ((n = fread(buf, 1, sizeof buf, stdin)) > 0) fwrite(buf, 1, n, f);
      fclose(f);
    } else if (step == "pidfile") {
      std::string file = next();
      FILE* f = fopen(file.c_str(), "wb");
      if (f == nullptr) return 101;
      fprintf(f, "%ld", SelfPid());
      fclose(f);
    } else if (step == "cmdline-to") {
      WriteCommandLine(next(), toolArgs);
    } else if (step == "attrs") {
      return PrintAttributes(next());
    } else if (step == "exec") {
      return ExecTool(next(), toolArgs);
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
