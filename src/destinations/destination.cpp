#include "destinations/destination.h"

#include <fmt/format.h>

#include <atomic>
#include <map>
#include <memory>

#include "common/background.h"
#include "common/crypto.h"
#include "common/fs.h"
#include "common/gotext.h"
#include "common/lowercase.h"
#include "common/paths.h"
#include "destinations/friendlyerror.h"
#include "destinations/probefs.h"
#include "destinations/shareprobe.h"

namespace cvagent::destinations {
namespace {

// Carries no data: it marks the timeout error by type, so another error whose message happens to
// read "timeout" is not mistaken for it.
struct ErrTimeoutTag {};

std::atomic<int> shareLockWaiters{0};

ConnectResult Fail(std::string text) { return ConnectResult{"", false, std::move(text)}; }

ConnectResult ConnectShare(const Destination& d, NetworkApi& net, Clock& clock) {
  std::unique_lock<std::mutex> hold(shareLock(ShareKey(d.UNCPath)), std::try_to_lock);
  if (!hold.owns_lock()) {
    ++shareLockWaiters;
    hold.lock();
    --shareLockWaiters;
  }

  // A connection made earlier (by this or another process) or the service account's own
  // rights are reused; nothing new is opened.
  if (shareAlreadyUsable(net, clock, d.UNCPath, kProbeLimit)) {
    return ConnectResult{d.UNCPath, true, std::nullopt};
  }

  // A stale connection to this path with other credentials would make the new one fail.
  wnetDisconnect(net, clock, d.UNCPath, kDisconnectLimit);

  Status st = wnetConnect(net, clock, d.UNCPath, ConnectUserName(d), d.Password.value_or(""),
                          kConnectLimit);
  if (!st.ok()) {
    if (IsTimeout(st.error())) return Fail(kConnectTimeoutText);
    return Fail(GetFriendlyNetworkError(st.error().Message()));
  }
  return ConnectResult{d.UNCPath, true, std::nullopt};
}

}  // namespace

const Error& errTimeout() {
  static const Error timeout("timeout", ErrTimeoutTag{});
  return timeout;
}

bool IsTimeout(const Error& error) { return error.As<ErrTimeoutTag>() != nullptr; }

// Windows ignores case in share names, so \\NAS\Backup and \\nas\backup must lead to the same
// lock.
std::string ShareKey(const std::string& uncPath) { return LowerText(uncPath); }

int shareLockWaitersForTest() { return shareLockWaiters.load(); }

// Entries are never removed, so the returned reference stays valid after `tableMu` is released.
// That lock covers just the lookup: waiting for one share does not hold up another.
std::mutex& shareLock(const std::string& key) {
  static std::mutex tableMu;
  static std::map<std::string, std::unique_ptr<std::mutex>> table;
  std::lock_guard<std::mutex> g(tableMu);
  auto& entry = table[key];
  if (!entry) entry = std::make_unique<std::mutex>();
  return *entry;
}

// Domain CORP with user backup gives CORP\backup; a missing or empty domain leaves the bare user
// name.
std::string ConnectUserName(const Destination& d) {
  std::string user = d.Username.value_or("");
  if (d.Domain && !d.Domain->empty()) user = *d.Domain + "\\" + user;
  return user;
}

Status wnetConnect(NetworkApi& net, Clock& clock, const std::string& path,
                   const std::string& user, const std::string& password, Duration limit) {
  // The strings are copied into the task so that they stay valid should it outlast this call.
  // `net` is only referenced and must live as long as the task does.
  auto answer = RunWithDeadline<Status>(
      clock, limit,
      [&net, path, user, password] { return net.AddConnection(path, user, password); },
      Status(Error(fmt::format("connecting {} failed unexpectedly", path))));
  if (!answer) return errTimeout();
  return std::move(*answer);
}

void wnetDisconnect(NetworkApi& net, Clock& clock, const std::string& path, Duration limit) {
  auto answer = RunWithDeadline<bool>(
      clock, limit,
      [&net, path] {
        net.CancelConnection(path);
        return true;
      },
      false);
  (void)answer;  // whatever happened, the connection attempt follows
}

ConnectResult ConnectDestination(const Env& env, const Destination& destination) {
  return ConnectDestination(destination, SystemNetworkApi(), env.clock);
}

bool IsBlank(const std::string& path) { return TrimSpace(path).empty(); }

ConnectResult ConnectDestination(const Destination& destination, NetworkApi& net,
                                 Clock& clock) {
  // Limited to the two known kinds, so an unknown kind is reported as unsupported even when its
  // path is blank too.
  if ((destination.Kind == "local" || destination.Kind == "smb") &&
      IsBlank(destination.UNCPath)) {
    return Fail(kEmptyStoragePathText);
  }
  if (destination.Kind == "local") {
    return ConnectResult{destination.UNCPath, true, std::nullopt};
  }
  if (destination.Kind == "smb") return ConnectShare(destination, net, clock);
  return Fail(fmt::format(
      "unknown or unsupported destination kind {} for this agent version - please update the "
      "agent to the latest version",
      Quote(destination.Kind)));
}

bool TestDestinationWritable(const std::string& path, Log& logger) {
  // The random part keeps simultaneous tests apart and makes it very unlikely that the truncating
  // write hits an existing file.
  std::string file = paths::Join(path, "_corvane_write_test_" + randomHex(16) + ".tmp");
  Status st = OkStatus();
  if (IsBlank(path)) {
    st = Error("the path is empty");  // would write into the working folder
  } else if (path.find('\0') != std::string::npos) {
    // System calls that take C strings would stop at the NUL and test a different, shorter path.
    st = Error("the path contains a NUL character");
  } else {
    st = WriteFileTruncate(file, "test");
  }
  if (!st.ok()) {
    logger.Printf("Destination not writable: {} ({})", path, st.error().Message());
    return false;
  }
  (void)RemoveFile(file);
  return true;
}

Result<UNCParts> parseUNCPath(const std::string& path) {
  std::string p = path;
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  if (p.rfind("//", 0) == 0) p.erase(0, 2);
  size_t first = p.find('/');
  if (first != std::string::npos) {
    UNCParts parts;
    parts.host = p.substr(0, first);
    size_t second = p.find('/', first + 1);
    if (second == std::string::npos) {
      parts.share = p.substr(first + 1);
    } else {
      parts.share = p.substr(first + 1, second - first - 1);
      parts.subPath = p.substr(second + 1);
    }
    if (!parts.host.empty() && !parts.share.empty()) return parts;
  }
  return Error(fmt::format("cannot parse UNC path {} - expected \\\\host\\share[\\subpath]",
                           Quote(path)));
}

}  // namespace cvagent::destinations
