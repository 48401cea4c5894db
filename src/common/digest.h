#pragma once
// The digest of a copy (one file, or a folder through a sorted manifest of its files'
// relative names, sizes and SHA-256 digests), taken in a pass that reads or writes the bytes
// anyway, and the check of a copy where it landed against it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/crypto.h"
#include "common/dirhandle.h"
#include "common/error.h"

namespace cvagent {

struct FileDigest {
  std::string rel;  // below the folder, '/' between elements; "" for a single file
  int64_t size = 0;
  std::string sha256;  // lower-case hex; md5 and sha1 only when asked for
  std::string md5;
  std::string sha1;

  const std::string& Of(HashKind kind) const;
};

struct CopyDigest {
  bool isFile = true;
  int64_t size = 0;               // all bytes of the copy
  std::string sha256;             // a file's own, a folder's over its manifest
  std::vector<FileDigest> files;  // one for a file; a folder's sorted by name
  std::optional<HashKind> also;   // the files' digests of this kind are filled in too

  bool Has(HashKind kind) const { return kind == HashKind::kSha256 || also == kind; }
};

// Feeds a file's bytes as they pass by; SHA-256 always, and `also` (MD5 or SHA-1) when
// asked for.
class FileDigester {
 public:
  explicit FileDigester(std::optional<HashKind> also = std::nullopt);
  void Update(std::string_view data);
  FileDigest Finish(std::string rel);

 private:
  Hasher sha256_;
  std::optional<Hasher> md5_, sha1_;
  int64_t size_ = 0;
};

// The same on a thread of its own, so hashing overlaps the copy that feeds it: each piece is
// copied and handed over (a few pieces at most wait).
class BackgroundDigester {
 public:
  BackgroundDigester();
  ~BackgroundDigester();
  BackgroundDigester(const BackgroundDigester&) = delete;
  BackgroundDigester& operator=(const BackgroundDigester&) = delete;
  void Update(std::string_view data);
  FileDigest Finish(std::string rel);

 private:
  struct Shared;
  std::unique_ptr<Shared> shared_;
};

// The line "<name>\t<size>\t<sha256>\n" per file, in name order, hashed with SHA-256.
std::string ManifestSha256(std::vector<FileDigest>& files);
// A folder's digest from the digests of its files (sorts them).
CopyDigest FolderDigest(std::vector<FileDigest> files, std::optional<HashKind> also);

// Reads the copy `rel` below `dir` (never through a link) and digests it.
Result<CopyDigest> DigestBelow(const DirHandle& dir, std::string_view rel, bool isFile,
                               std::optional<HashKind> also = std::nullopt);
// The same for a local path of the agent's own (its staging, a tool's output).
Result<CopyDigest> DigestPath(const std::string& path, bool isFile,
                              std::optional<HashKind> also = std::nullopt);

// The failure of a copy that landed different from what was written.
Error LandedMismatch(const std::string& where, std::string_view hashName,
                     const std::string& expected, const std::string& found);
// None when `found` is `expected`; otherwise the failure, by SHA-256.
std::optional<Error> CompareLanded(const std::string& where, const CopyDigest& expected,
                                   const CopyDigest& found);

// What publishing one copy to one storage learned about it.
struct LandingCheck {
  // In: the copy's digest when already known (from another storage); out: its digest.
  std::optional<CopyDigest> digest;
  // Out: how the copy was checked where it landed, for the log.
  std::string how;
};

// Tests change a copy after it landed, before it is checked.
extern void (*landedBeforeCheckForTest)(const std::string& where);

namespace landing_detail {
// The benchmark measures publishing without any landing check (the agent's earlier
// behaviour) against it; nothing else sets this.
extern bool gSkipForBench;
}  // namespace landing_detail

}  // namespace cvagent
