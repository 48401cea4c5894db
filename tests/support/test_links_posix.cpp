#include <sys/stat.h>
#include <unistd.h>

#include "support/test_links.h"

namespace cvagent::test {

bool UnderWine() { return false; }

bool MakeTestLink(const std::string& target, const std::string& link, bool /*folder*/) {
  return ::symlink(target.c_str(), link.c_str()) == 0;
}

bool MakeExactCaseFolder(const std::string& path) { return ::mkdir(path.c_str(), 0700) == 0; }

bool RemoveTestLink(const std::string& link) { return ::unlink(link.c_str()) == 0; }

}  // namespace cvagent::test
