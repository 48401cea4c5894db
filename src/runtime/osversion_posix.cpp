// The Linux stand-in for the Windows version text: the os-release name and the kernel
// release.

#include <sys/utsname.h>

#include <fstream>
#include <sstream>

#include "runtime/osversion.h"

namespace cvagent::runtime {

std::string GetOsVersionString(ProcessRunner&) {
  std::string name;
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::ifstream in(path, std::ios::binary);
    if (!in) continue;
    std::ostringstream ss;
    ss << in.rdbuf();
    name = parseOsReleasePrettyName(ss.str());
    if (!name.empty()) break;
  }
  if (name.empty()) name = "Linux";
  struct utsname u {};
  if (uname(&u) != 0) return name;
  return name + " (kernel " + u.release + ")";
}

}  // namespace cvagent::runtime
