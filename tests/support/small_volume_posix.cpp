#include "support/small_volume.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace cvagent::test {

std::string RunOnSmallVolume(const std::string& where, uint64_t bytes,
                             const std::function<void()>& body) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return std::string("pipe: ") + std::strerror(errno);
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return std::string("fork: ") + std::strerror(errno);
  if (pid == 0) {
    ::close(pipeFds[0]);
    auto say = [&](const std::string& text) {
      (void)!::write(pipeFds[1], text.data(), text.size());
    };
    if (::unshare(CLONE_NEWNS) != 0) {
      say(std::string("skip: no mount namespace here (") + std::strerror(errno) + ")");
      ::_exit(3);
    }
    // Mounts made here must not reach the machine's namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", where.c_str(), "tmpfs", 0,
                ("size=" + std::to_string(bytes) + ",mode=0755").c_str()) != 0) {
      say(std::string("skip: cannot mount a tmpfs (") + std::strerror(errno) + ")");
      ::_exit(3);
    }
    body();
    std::fflush(nullptr);
    if (::testing::Test::HasFailure()) say("the test failed in the child (see above)");
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  ::close(pipeFds[1]);
  std::string said;
  char buf[512];
  ssize_t n;
  while ((n = ::read(pipeFds[0], buf, sizeof buf)) > 0) said.append(buf, static_cast<size_t>(n));
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
  if (!said.empty()) return said;
  return WIFSIGNALED(status) ? "the child died of signal " + std::to_string(WTERMSIG(status))
                             : "the child exited with " + std::to_string(WEXITSTATUS(status));
}

}  // namespace cvagent::test
