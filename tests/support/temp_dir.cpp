/*
 * Gives tests a randomly named folder and temporary environment changes, both undone by
 * destructors. ScopedEnv saves the old value in its initialiser list, before Set overwrites it, so
 * nested objects for one variable unwind correctly in reverse order.
 */
#include "support/temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/crypto.h"
#include "common/fs.h"
#include "common/paths.h"

namespace cvagent::test {

namespace fs = std::filesystem;

TempDir::TempDir() {
  path_ = paths::Join(PathText(fs::temp_directory_path()), "cvagent-test-" + randomHex(8));
  fs::create_directories(FsPath(path_));
}

TempDir::~TempDir() {
  (void)RemoveTree(path_);  // never through a link the test made
}

std::string TempDir::Sub(const std::string& name) const { return paths::Join(path_, name); }

std::string TempDir::WriteFile(const std::string& name, const std::string& content) const {
  const std::string p = Sub(name);
  WriteFileAt(p, content);
  return p;
}

// Replaces an existing file. The stream closes on return, so the content can be read right after
// the call.
void TempDir::WriteFileAt(const std::string& path, const std::string& content) {
  fs::create_directories(FsPath(path).parent_path());
  std::ofstream out(FsPath(path), std::ios::binary | std::ios::trunc);
  out << content;
}

// Returns an empty string when the file cannot be opened.
std::string ReadFileText(const std::string& path) {
  std::ifstream in(FsPath(path), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

ScopedEnv::ScopedEnv(std::string name, const std::string& value)
    : name_(std::move(name)), old_(GetEnv(name_)) {
  Set(name_, value);
}

ScopedEnv::~ScopedEnv() { Set(name_, old_); }

void ScopedEnv::Set(const std::string& name, const std::string& value) {
#ifdef _WIN32
  // An empty value removes the variable here, which matches unsetenv in the other branch.
  _putenv_s(name.c_str(), value.c_str());
#else
  if (value.empty()) {
    unsetenv(name.c_str());
  } else {
    setenv(name.c_str(), value.c_str(), 1);
  }
#endif
}

}  // namespace cvagent::test
