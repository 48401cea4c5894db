/*
 * Supplies the parts of DirHandle that make no system calls of their own: ownership of the handle,
 * paths for messages, and simpler forms of the streaming calls. WriteNewFile and CopyNewFile feed
 * WriteNewFileFrom through a callback that ends with an empty piece, and ReadFile gathers what
 * ReadFileInto delivers.
 */
#include "common/dirhandle.h"

#include <fstream>
#include <vector>

#include <fmt/format.h>

#include "common/gotext.h"
#include "common/paths.h"

namespace cvagent {

std::string FolderIdentity::Text() const { return fmt::format("{:x}:{:x}", volume, file); }

std::string DirHandle::PathOf(std::string_view rel) const {
  if (rel.empty()) return path_;
  return paths::Join(path_, std::string(rel));
}

DirHandle::~DirHandle() { close(); }

DirHandle::DirHandle(DirHandle&& other) noexcept : h_(other.h_), path_(std::move(other.path_)) {
  // -1 marks "no handle"; without it both destructors would close the same one.
  other.h_ = -1;
}

DirHandle& DirHandle::operator=(DirHandle&& other) noexcept {
  // Without this test, assigning an object to itself would close the handle it is about to keep.
  if (this != &other) {
    close();
    h_ = other.h_;
    path_ = std::move(other.path_);
    other.h_ = -1;
  }
  return *this;
}

bool DirHandle::valid() const { return h_ != -1; }

Status DirHandle::WriteNewFile(std::string_view rel, std::string_view content) const {
  bool given = false;
  return WriteNewFileFrom(rel, [&]() -> Result<std::string_view> {
    if (given) return std::string_view();
    given = true;
    return content;
  });
}

Result<std::string> DirHandle::ReadFile(std::string_view rel, size_t maxBytes) const {
  std::string data;
  Status st = ReadFileInto(rel, [&](std::string_view piece) { data.append(piece); }, maxBytes);
  if (!st) return st.error();
  return data;
}

Status DirHandle::CopyNewFile(std::string_view rel, const std::string& source,
                              const Seen& seen) const {
  std::ifstream in(FsPath(LongPathText(source)), std::ios::binary);
  if (!in) return Error(fmt::format("open source file {}: it cannot be opened", source));
  std::vector<char> buf(1 << 20);
  return WriteNewFileFrom(rel, [&]() -> Result<std::string_view> {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    // A short last read sets failbit and eofbit, which is normal; only badbit means a read error.
    // A file of exactly 1 << 20 bytes gives one full piece, then an empty one that ends the
    // stream.
    if (in.bad()) return Error(fmt::format("copy file contents: read {} failed", source));
    const std::string_view piece(buf.data(), static_cast<size_t>(in.gcount()));
    // Called before the piece is handed on for writing, and also for the empty piece at the end.
    if (seen) seen(piece);
    return piece;
  });
}

}  // namespace cvagent
