/*
 * Computes the digests of files and folders and compares a landed copy with the expected one.
 * FileDigester runs the hashers a file needs over the same pieces, and BackgroundDigester moves
 * that work to a thread behind a short queue. A folder is walked into a flat list of file digests,
 * which is sorted and hashed as a manifest. DigestPath opens the parent folder and hands over to
 * DigestBelow, so both take the same route.
 */
#include "common/digest.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "common/paths.h"

namespace cvagent {

void (*landedBeforeCheckForTest)(const std::string& where) = nullptr;

namespace landing_detail {
bool gSkipForBench = false;
}  // namespace landing_detail

// Returns the stored text unchecked, so a digest that was not asked for comes back empty;
// CopyDigest::Has tells whether it was.
const std::string& FileDigest::Of(HashKind kind) const {
  return kind == HashKind::kMd5 ? md5 : kind == HashKind::kSha1 ? sha1 : sha256;
}

FileDigester::FileDigester(std::optional<HashKind> also) : sha256_(HashKind::kSha256) {
  // Asking for SHA-256 adds no second hasher, as that one runs anyway.
  if (also == HashKind::kMd5) md5_.emplace(HashKind::kMd5);
  if (also == HashKind::kSha1) sha1_.emplace(HashKind::kSha1);
}

void FileDigester::Update(std::string_view data) {
  sha256_.Update(data);
  if (md5_) md5_->Update(data);
  if (sha1_) sha1_->Update(data);
  size_ += static_cast<int64_t>(data.size());
}

// Can be used once: FinalHex spends the hashers, and a second call would give empty digests beside
// the old size.
FileDigest FileDigester::Finish(std::string rel) {
  FileDigest f;
  f.rel = std::move(rel);
  f.size = size_;
  f.sha256 = sha256_.FinalHex();
  if (md5_) f.md5 = md5_->FinalHex();
  if (sha1_) f.sha1 = sha1_->FinalHex();
  return f;
}

// `mu` guards `pieces`, `spare` and `done`. `digester` is used without the lock, by the worker
// while it runs and by Finish only after the join. `spare` hands used buffers back to Update,
// which saves allocations.
struct BackgroundDigester::Shared {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> pieces;
  std::vector<std::string> spare;
  bool done = false;
  FileDigester digester;
  std::thread worker;
};

BackgroundDigester::BackgroundDigester() : shared_(std::make_unique<Shared>()) {
  // The worker keeps this raw pointer, which stays good because Shared lives on the heap and is
  // freed only after the join.
  Shared* s = shared_.get();
  s->worker = std::thread([s] {
    std::unique_lock<std::mutex> lock(s->mu);
    while (true) {
      s->cv.wait(lock, [s] { return s->done || !s->pieces.empty(); });
      // The wait ends with an empty queue only when `done` is set, so pieces still queued are
      // hashed before the worker leaves.
      if (s->pieces.empty()) return;
      std::string piece = std::move(s->pieces.front());
      s->pieces.pop_front();
      // Wakes an Update that waits for room. Both directions share one condition variable, hence
      // notify_all.
      s->cv.notify_all();
      // Hashing without the lock lets Update queue the next piece meanwhile. One worker and a
      // first-in, first-out queue keep the bytes in order.
      lock.unlock();
      s->digester.Update(piece);
      lock.lock();
      s->spare.push_back(std::move(piece));
    }
  });
}

BackgroundDigester::~BackgroundDigester() {
  {
    std::lock_guard<std::mutex> g(shared_->mu);
    shared_->done = true;
  }
  shared_->cv.notify_all();
  // Serves an object dropped without Finish, since destroying a joinable std::thread ends the
  // program. After Finish the thread is already joined and this is skipped.
  if (shared_->worker.joinable()) shared_->worker.join();
}

void BackgroundDigester::Update(std::string_view data) {
  if (data.empty()) return;
  Shared* s = shared_.get();
  std::unique_lock<std::mutex> lock(s->mu);
  // At most four pieces wait besides the one being hashed. A faster producer blocks here, which
  // bounds the memory used.
  s->cv.wait(lock, [s] { return s->pieces.size() < 4; });
  std::string piece;
  if (!s->spare.empty()) {
    piece = std::move(s->spare.back());
    s->spare.pop_back();
  }
  piece.assign(data.data(), data.size());
  s->pieces.push_back(std::move(piece));
  s->cv.notify_all();
}

// Lets the worker empty the queue and joins it before reading the digester. Update must not
// follow: with no worker left, four more pieces would be queued unhashed and the fifth call would
// wait forever.
FileDigest BackgroundDigester::Finish(std::string rel) {
  {
    std::lock_guard<std::mutex> g(shared_->mu);
    shared_->done = true;
  }
  shared_->cv.notify_all();
  if (shared_->worker.joinable()) shared_->worker.join();
  return shared_->digester.Finish(std::move(rel));
}

std::string ManifestSha256(std::vector<FileDigest>& files) {
  // Makes the digest independent of the order in which the files were listed. std::string compares
  // by character value, so the locale plays no part. The caller's list stays sorted.
  std::sort(files.begin(), files.end(),
            [](const FileDigest& a, const FileDigest& b) { return a.rel < b.rel; });
  Hasher h(HashKind::kSha256);
  for (const FileDigest& f : files) h.Update(fmt::format("{}\t{}\t{}\n", f.rel, f.size, f.sha256));
  return h.FinalHex();
}

CopyDigest FolderDigest(std::vector<FileDigest> files, std::optional<HashKind> also) {
  CopyDigest d;
  d.isFile = false;
  d.also = also;
  // Has to run before `files` is moved, as its sorting is what puts `d.files` in name order.
  d.sha256 = ManifestSha256(files);
  for (const FileDigest& f : files) d.size += f.size;
  d.files = std::move(files);
  return d;
}

namespace {

Status digestFileBelow(const DirHandle& dir, std::string_view rel, std::string name,
                       std::optional<HashKind> others, std::vector<FileDigest>& out) {
  FileDigester dg(others);
  Status st = dir.ReadFileInto(rel, [&](std::string_view piece) { dg.Update(piece); });
  if (!st) return st;
  // Reached only after the whole file was read, so a failed read leaves no partial digest in the
  // list.
  out.push_back(dg.Finish(std::move(name)));
  return OkStatus();
}

// Every file below `dir`'s folder `rel`, by name relative to `shown` ('/' separators). A
// link is refused: no copy of the agent holds one.
Status digestTreeBelow(const DirHandle& dir, const std::string& rel, const std::string& shown,
                       std::optional<HashKind> others, std::vector<FileDigest>& out) {
  auto names = dir.List(rel);
  if (!names) return names.error();
  const char sep = paths::Separator(paths::Native());
  for (const std::string& n : *names) {
    // Two names are kept: `child` uses the system's separator to reach the entry, and `childShown`
    // uses '/', so the manifest reads the same on Linux and Windows.
    const std::string child = rel + sep + n;
    const std::string childShown = shown.empty() ? n : shown + "/" + n;
    auto st = dir.Stat(child);
    if (!st) return st.error();
    if (!*st) continue;  // gone meanwhile: the digest will tell
    if ((*st)->isLink) {
      return Error(
          fmt::format("read {}: it is a link, which is never followed", dir.PathOf(child)));
    }
    // Folders add no entry of their own, so an empty one leaves no trace in the digest.
    Status s = (*st)->isDir ? digestTreeBelow(dir, child, childShown, others, out)
                            : digestFileBelow(dir, child, childShown, others, out);
    if (!s) return s;
  }
  return OkStatus();
}

}  // namespace

Result<CopyDigest> DigestBelow(const DirHandle& dir, std::string_view rel, bool isFile,
                               std::optional<HashKind> withOthers) {
  std::vector<FileDigest> files;
  if (isFile) {
    // The empty name keeps a single file's digest free of what the file is called. Its SHA-256 is
    // that of the bytes themselves, with no manifest around it.
    Status st = digestFileBelow(dir, rel, "", withOthers, files);
    if (!st) return st.error();
    CopyDigest d;
    d.also = withOthers;
    d.size = files[0].size;
    d.sha256 = files[0].sha256;
    d.files = std::move(files);
    return d;
  }
  Status st = digestTreeBelow(dir, std::string(rel), "", withOthers, files);
  if (!st) return st.error();
  return FolderDigest(std::move(files), withOthers);
}

Result<CopyDigest> DigestPath(const std::string& path, bool isFile,
                              std::optional<HashKind> withOthers) {
  // Only the parent is opened by its path; the last element is then looked up beneath that handle.
  auto dir = DirHandle::Open(paths::Dir(path));
  if (!dir) return dir.error();
  return DigestBelow(*dir, paths::Base(path), isFile, withOthers);
}

Error LandedMismatch(const std::string& where, std::string_view hashName,
                     const std::string& expected, const std::string& found) {
  return Error(
      fmt::format("The copy at {} does not match what was written: {} {} expected, {} found", where,
                  hashName, expected, found.empty() ? "nothing" : found));
}

std::optional<Error> CompareLanded(const std::string& where, const CopyDigest& expected,
                                   const CopyDigest& found) {
  // Two empty digests count as a mismatch, since an empty one means that hashing failed. Comparing
  // SHA-256 is enough for folders too, because the manifest covers names and sizes.
  if (!expected.sha256.empty() && expected.sha256 == found.sha256) return std::nullopt;
  return LandedMismatch(where, "sha256", expected.sha256, found.sha256);
}

}  // namespace cvagent
