/*
 * Keeps a process-wide set of output paths in use, so a second job asking for the same file is
 * refused. Take turns the path into a key, inserts it under the lock and returns a Claim, which
 * gives the key back when it is destroyed or assigned over.
 */
#include "tasks/storage.h"

#include "common/gotext.h"
#include "common/lowercase.h"
#include "common/pathrule.h"

#include <fmt/format.h>

namespace cvagent::tasks {

OutputClaims::Claim::Claim(Claim&& other) noexcept
    : owner_(other.owner_), key_(std::move(other.key_)) {
  // Only one handle may release a key, so the source gives up its owner.
  other.owner_ = nullptr;
}

OutputClaims::Claim& OutputClaims::Claim::operator=(Claim&& other) noexcept {
  if (this != &other) {
    if (owner_ != nullptr) owner_->release(key_);
    owner_ = other.owner_;
    key_ = std::move(other.key_);
    other.owner_ = nullptr;
  }
  return *this;
}

OutputClaims::Claim::~Claim() {
  if (owner_ != nullptr) owner_->release(key_);
}

std::string claimKey(std::string_view path, paths::Flavor flavor) {
  // Windows opens names that differ in letter case or in trailing dots and blanks as one
  // file.
  if (flavor == paths::Flavor::kWindows) {
    if (auto opened = pathrule::WindowsOpenedPath(path)) return *opened;
    return UpperPathText(paths::Clean(path, flavor));
  }
  return paths::Clean(path, flavor);
}

Result<OutputClaims::Claim> OutputClaims::Take(const std::string& path) {
  std::string key = claimKey(path, paths::Native());
  std::lock_guard<std::mutex> g(mu_);
  if (!taken_.insert(key).second) {
    return Error(fmt::format("another job of this run already writes {}", path));
  }
  Claim c;
  c.owner_ = this;
  c.key_ = std::move(key);
  // Copying is deleted, so this moves c and clears its owner. That matters because c is destroyed
  // while g still holds mu_, and a release there would lock mu_ twice.
  return c;
}

void OutputClaims::release(const std::string& key) {
  std::lock_guard<std::mutex> g(mu_);
  taken_.erase(key);
}

OutputClaims& outputClaims() {
  static OutputClaims* claims = new OutputClaims();
  return *claims;
}

}  // namespace cvagent::tasks
