#pragma once
// A fresh folder for one test, removed afterwards.

#include <string>

namespace cvagent::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() joined with `name` in the native flavour.
  std::string Sub(const std::string& name) const;
  // Writes `content` to `name` below the folder and returns its full path.
  std::string WriteFile(const std::string& name, const std::string& content) const;
  // Writes `content` to the full path `path`, creating its folders.
  static void WriteFileAt(const std::string& path, const std::string& content);

 private:
  std::string path_;
};

std::string ReadFileText(const std::string& path);

// Sets an environment variable (empty: unset) for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  static void Set(const std::string& name, const std::string& value);

 private:
  std::string name_;
  std::string old_;
};

}  // namespace cvagent::test
