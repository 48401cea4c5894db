#include "tasks/storage.h"

#include "common/gotext.h"
#include "common/lowercase.h"

#include <fmt/format.h>

namespace cvagent::tasks {

bool pathInsideRoot(std::string_view root, std::string_view path, paths::Flavor flavor) {
  if (root.empty() || path.empty()) return false;
  std::string r = paths::Clean(root, flavor);
  std::string p = paths::Clean(path, flavor);
  if (flavor == paths::Flavor::kWindows) {
    r = LowerText(r);
    p = LowerText(p);
  }
  auto rel = paths::Rel(r, p, flavor);
  if (!rel) return false;
  const std::string& x = *rel;
  if (x == "." || x == "..") return false;
  const char sep = paths::Separator(flavor);
  if (x.size() >= 3 && x[0] == '.' && x[1] == '.' && x[2] == sep) return false;
  if (paths::IsAbs(x, flavor)) return false;
  return true;
}

bool remotePathSafe(std::string_view path) {
  if (path.empty() || path[0] == '/' || path[0] == '\\') return false;
  if (paths::IsAbs(path, paths::Flavor::kWindows)) return false;
  if (path.find(':') != std::string_view::npos) return false;
  size_t start = 0;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/' || path[i] == '\\') {
      if (path.substr(start, i - start) == "..") return false;
      start = i + 1;
    }
  }
  return true;
}

}  // namespace cvagent::tasks

namespace cvagent::tasks {

Status checkPathElementSafe(std::string_view name) {
  if (name.find_first_not_of(". ") == std::string_view::npos) {
    return Error(fmt::format("{} is not a usable file or folder name", Quote(name)));
  }
  for (const char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || c == ':' || u < 0x20 || u == 0x7F) {
      return Error(fmt::format("{} is not a usable file or folder name", Quote(name)));
    }
  }
  return OkStatus();
}

OutputClaims::Claim::Claim(Claim&& other) noexcept
    : owner_(other.owner_), key_(std::move(other.key_)) {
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

Result<OutputClaims::Claim> OutputClaims::Take(const std::string& path) {
  std::string key = paths::Clean(path);
  // Windows opens names that differ in letter case as one file.
  if (paths::Native() == paths::Flavor::kWindows) key = LowerText(key);
  std::lock_guard<std::mutex> g(mu_);
  if (!taken_.insert(key).second) {
    return Error(fmt::format("another job of this run already writes {}", path));
  }
  Claim c;
  c.owner_ = this;
  c.key_ = std::move(key);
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
