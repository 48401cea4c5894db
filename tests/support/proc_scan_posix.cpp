#include <dirent.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/proc_scan.h"

namespace cvagent::test {

namespace {

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

std::optional<SeenProcess> WatchForProcess(const std::vector<std::string>& words,
                                           Duration within) {
  const auto until = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < until) {
    DIR* d = ::opendir("/proc");
    if (d == nullptr) return std::nullopt;
    while (dirent* e = ::readdir(d)) {
      const std::string pid = e->d_name;
      if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
      std::string cmdline = readAll("/proc/" + pid + "/cmdline");
      bool all = true;
      for (const std::string& w : words) all = all && cmdline.find(w) != std::string::npos;
      if (!all) continue;
      SeenProcess seen{std::move(cmdline), readAll("/proc/" + pid + "/environ")};
      ::closedir(d);
      return seen;
    }
    ::closedir(d);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

}  // namespace cvagent::test
