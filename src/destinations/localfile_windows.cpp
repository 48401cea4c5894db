#include <windows.h>
#include <sddl.h>

#include <memory>

#include <fmt/format.h>

#include "common/fs.h"
#include "common/paths.h"
#include "common/wide.h"
#include "destinations/localfile.h"

namespace cvagent::destinations::detail {
namespace {

// A DWORD, because ReadFile and WriteFile count in 32 bits.
constexpr DWORD kCopyBuffer = 1 << 20;

Error opError(const char* op, const std::string& path, DWORD err) {
  return SystemError(static_cast<int>(err), "{} {}", op, path);
}

// Closes the handle on every way out of a function. The empty state is INVALID_HANDLE_VALUE, which
// is what CreateFileW returns on failure, so its result can be wrapped first and checked with
// valid().
class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }
  HANDLE get() const { return h_; }
  bool valid() const { return h_ != INVALID_HANDLE_VALUE; }
  // Gives up ownership, so that a caller can close at a chosen moment without a second close in
  // the destructor.
  HANDLE release() {
    HANDLE h = h_;
    h_ = INVALID_HANDLE_VALUE;
    return h;
  }

 private:
  HANDLE h_;
};

bool writeAll(HANDLE h, const char* data, std::size_t size) {
  while (size > 0) {
    // Capping each chunk keeps the cast exact. A size of 5 GiB cast straight to 32 bits would turn
    // into 1 GiB.
    DWORD chunk = size > kCopyBuffer ? kCopyBuffer : static_cast<DWORD>(size);
    DWORD n = 0;
    if (!WriteFile(h, data, chunk, &n, nullptr)) return false;
    data += n;
    size -= n;
  }
  return true;
}

// The account this process runs as, in SDDL's S-1-... form; empty on failure.
std::wstring currentUserSid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return L"";
  DWORD size = 0;
  // This first call has no buffer and is expected to fail; it only reports the size that the
  // second call needs.
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::unique_ptr<unsigned char[]> buf(new unsigned char[size > 0 ? size : 1]);
  std::wstring out;
  if (size > 0 && GetTokenInformation(token, TokenUser, buf.get(), size, &size)) {
    wchar_t* text = nullptr;
    // The system allocates the text, so it is copied into `out` and then released with LocalFree.
    if (ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.get())->User.Sid, &text)) {
      out = text;
      LocalFree(text);
    }
  }
  CloseHandle(token);
  return out;
}

}  // namespace

std::string osTempDir() { return SystemTempDir(); }

Status writeNewPrivateFile(const std::string& path, std::string_view content, bool& createFailed) {
  createFailed = false;
  // A protected list that names only this account: nobody else, not even through the
  // temporary folder's inherited entries, can read the file.
  std::wstring sid = currentUserSid();
  if (sid.empty()) {
    createFailed = true;
    return opError("open", path, GetLastError());
  }
  // "D:P" starts an access list that inherits nothing, and its single entry allows ("A") full file
  // access ("FA") to this account's SID.
  const std::wstring sddl = L"D:P(A;;FA;;;" + sid + L")";
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd,
                                                            nullptr)) {
    createFailed = true;
    return opError("open", path, GetLastError());
  }
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof sa;
  sa.lpSecurityDescriptor = sd;
  sa.bInheritHandle = FALSE;
  // The access list is applied as the file is created, so there is no moment with wider rights.
  // CREATE_NEW fails when the name exists, and a share mode of 0 keeps other openers out until the
  // handle is closed.
  Handle h(CreateFileW(WinPath(path).c_str(), GENERIC_WRITE, 0, &sa, CREATE_NEW,
                       FILE_ATTRIBUTE_NORMAL, nullptr));
  // Saved at once, because LocalFree below may change the last error.
  DWORD createErr = GetLastError();
  LocalFree(sd);
  if (!h.valid()) {
    createFailed = true;
    return opError("open", path, createErr);
  }
  bool ok = writeAll(h.get(), content.data(), content.size());
  DWORD err = GetLastError();
  // Closed before the delete: the file was opened without sharing, so DeleteFileW would fail while
  // this handle is open.
  CloseHandle(h.release());
  if (!ok) {
    DeleteFileW(WinPath(path).c_str());
    return opError("write", path, err);
  }
  return OkStatus();
}

void removeFile(const std::string& path) { DeleteFileW(WinPath(path).c_str()); }

Status mkdirAll(const std::string& path) {
  if (path.empty()) return OkStatus();
  DWORD attrs = GetFileAttributesW(WinPath(path).c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return OkStatus();
    return opError("mkdir", path, ERROR_DIRECTORY);
  }
  std::string parent = paths::Dir(path);
  // At a root the parent is the path itself, and the comparison ends the recursion there.
  if (parent != path && parent != ".") {
    Status s = mkdirAll(parent);
    if (!s.ok()) return s;
  }
  if (!CreateDirectoryW(WinPath(path).c_str(), nullptr)) {
    DWORD err = GetLastError();
    // The folder may have appeared since the attribute check above.
    if (err == ERROR_ALREADY_EXISTS) return OkStatus();
    return opError("mkdir", path, err);
  }
  return OkStatus();
}

Status copyFileStreaming(const std::string& source, const std::string& target, Progress* progress) {
  Handle in(CreateFileW(WinPath(source).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                        OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!in.valid()) return Wrap("open source file", opError("open", source, GetLastError()));
  Status dir = mkdirAll(paths::Dir(target));
  if (!dir.ok()) return Wrap("create destination directory", dir.error());
  Handle out(CreateFileW(WinPath(target).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!out.valid()) {
    return Wrap("create destination file", opError("open", target, GetLastError()));
  }
  std::unique_ptr<char[]> buf(new char[kCopyBuffer]);
  while (true) {
    DWORD n = 0;
    if (!ReadFile(in.get(), buf.get(), kCopyBuffer, &n, nullptr)) {
      return Wrap("copy file contents", opError("read", source, GetLastError()));
    }
    if (n == 0) return OkStatus();
    if (!writeAll(out.get(), buf.get(), n)) {
      return Wrap("copy file contents", opError("write", target, GetLastError()));
    }
    if (progress != nullptr) progress->AddDone(n);
  }
}

Status writeWholeFile(const std::string& path, std::string_view data, bool flush) {
  Handle h(CreateFileW(WinPath(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) return opError("open", path, GetLastError());
  if (!writeAll(h.get(), data.data(), data.size())) return opError("write", path, GetLastError());
  // Needs the open handle, so it comes before the return that closes it.
  if (flush && !FlushFileBuffers(h.get())) return opError("flush", path, GetLastError());
  return OkStatus();
}

Status writeGeneratedFile(const std::string& path, int64_t total,
                          const std::function<std::string_view(int64_t offset)>& next,
                          bool flush) {
  Handle h(CreateFileW(WinPath(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) return opError("open", path, GetLastError());
  for (int64_t done = 0; done < total;) {
    std::string_view piece = next(done);
    // An empty piece would leave `done` unchanged and the loop would never end.
    if (piece.empty()) return Error(fmt::format("write {}: no data to write", path));
    // Cuts the last piece: with a total of 10 and pieces of 4, the third one is shortened to 2
    // bytes.
    if (static_cast<int64_t>(piece.size()) > total - done) {
      piece = piece.substr(0, static_cast<std::size_t>(total - done));
    }
    if (!writeAll(h.get(), piece.data(), piece.size())) {
      return opError("write", path, GetLastError());
    }
    done += static_cast<int64_t>(piece.size());
  }
  if (flush && !FlushFileBuffers(h.get())) return opError("flush", path, GetLastError());
  return OkStatus();
}

}  // namespace cvagent::destinations::detail
