#pragma once
// A lock file that shows others that its owner still lives: held while the owner has work in
// flight beside it, dropped by the system however the owner ends. Used to prove who owns a
// temporary name in a folder that several agents (even of one host name) write into.

#include <cstdint>
#include <memory>
#include <string>

#include "common/error.h"

namespace cvagent {

class OwnerLock {
 public:
  // Creates (or opens) `path` and holds it; fails when another process holds it.
  static Result<std::unique_ptr<OwnerLock>> Take(const std::string& path);
  // Removes the file and lets it go.
  ~OwnerLock();
  OwnerLock(const OwnerLock&) = delete;
  OwnerLock& operator=(const OwnerLock&) = delete;

 private:
  OwnerLock(std::intptr_t h, std::string path) : h_(h), path_(std::move(path)) {}
  std::intptr_t h_;
  std::string path_;
};

// Whether a live process holds the lock file at `path`. A missing file, or one nobody holds,
// means its owner is gone.
bool OwnerLockHeld(const std::string& path);

}  // namespace cvagent
