#include "destinations/rclone_common.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>

#include <fmt/format.h>

#include "common/background.h"
#include "common/crypto.h"
#include "common/fs.h"
#include "common/gotext.h"
#include "common/progress.h"
#include "common/pathrule.h"
#include "common/settings.h"
#include "common/tooloutput.h"
#include "destinations/destination.h"
#include "destinations/localfile.h"
#include "destinations/rclone_limit.h"
#include "protocol/messages.h"
#include "protocol/api.h"

namespace cvagent::destinations {

using protocol::Destination;

namespace {

// rclone's own fixed key for "obscured" configuration values. It is public and part of
// rclone's file format (rclone needs it to read the values back); it protects nothing of
// ours and is not a secret.
constexpr unsigned char kRcloneObscureKey[32] = {
    0x9c, 0x93, 0x5b, 0x48, 0x73, 0x0a, 0x55, 0x4d, 0x6b, 0xfd, 0x7c, 0x63, 0xc8, 0x86, 0xa9, 0x2b,
    0xd3, 0x90, 0x19, 0x8e, 0xb8, 0x12, 0x8a, 0xfb, 0xf4, 0xde, 0x16, 0x2b, 0x8b, 0x95, 0xf6, 0x38};

// Searched for anywhere in the endpoint, so a scheme or account name before it and a path after it
// do not matter.
constexpr const char* kR2HostSuffix = "r2.cloudflarestorage.com";
constexpr const char* kControlCharText =
    "storage settings contain a line break or another control character - edit the storage in "
    "Corvane";

std::string orEmpty(const std::optional<std::string>& s) { return s.value_or(""); }

std::string trimRight(std::string s, char c) {
  while (!s.empty() && s.back() == c) s.pop_back();
  return s;
}

std::string trimBoth(std::string s, char c) {
  s = trimRight(std::move(s), c);
  std::size_t i = 0;
  while (i < s.size() && s[i] == c) ++i;
  return s.substr(i);
}

// In UTF-8 every byte below 0x80 is a character of its own, so a byte test finds exactly
// the characters below 32 and 127.
bool hasControlChar(std::string_view s) {
  // The cast matters: where char is signed, bytes from 0x80 up are negative and would pass as
  // "below 32", refusing every non-ASCII name.
  return std::any_of(s.begin(), s.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c < 32 || c == 127;
  });
}

// The user-info password of a URL, when it has one.
std::string urlPassword(const std::string& url) {
  std::size_t scheme = url.find("://");
  std::size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  std::size_t end = url.find_first_of("/?#", start);
  std::string authority = url.substr(start, end == std::string::npos ? end : end - start);
  std::size_t at = authority.rfind('@');
  if (at == std::string::npos) return "";
  std::size_t colon = authority.find(':');
  // In "user@host:443" the colon belongs to the port, not to a password.
  if (colon == std::string::npos || colon > at) return "";
  return authority.substr(colon + 1, at - colon - 1);
}

// What a builder collects before the remote has a name: rclone's option names with their values,
// the folder all paths start from, and the texts to mask in error messages.
struct Built {
  std::map<std::string, std::string> keys;
  std::string basePath;
  bool skipCertVerify = false;
  std::vector<std::string> secrets;
};

Result<rcloneConfig> finish(Built b) {
  // A fresh name for each remote keeps its variables apart from those of other remotes in the
  // environment.
  std::string name = "corvane" + randomHex(8);
  // Refuses control characters in any value, so each storage kind gets that check by ending in
  // finish().
  auto env = rcloneConfigEnv(name, b.keys);
  if (!env.ok()) return env.error();
  rcloneConfig cfg;
  cfg.remoteName = std::move(name);
  cfg.env = std::move(*env);
  cfg.basePath = std::move(b.basePath);
  cfg.skipCertVerify = b.skipCertVerify;
  cfg.secrets = std::move(b.secrets);
  return cfg;
}

Result<std::string> obscured(const std::optional<std::string>& password) {
  return rcloneObscure(orEmpty(password));
}

// Removes every secret from a text we hand on. Very short secrets are left alone: masking
// single letters would destroy the message and reveal more than it hides.
std::string scrub(std::string text, const std::vector<std::string>& secrets) {
  for (const auto& s : secrets) {
    if (s.size() < 3) continue;
    // The search goes on behind the three stars just written, so even a secret that consists of
    // stars cannot loop forever.
    for (std::size_t pos = text.find(s); pos != std::string::npos; pos = text.find(s, pos + 3)) {
      text.replace(pos, s.size(), "***");
    }
  }
  return text;
}

// A port for a transfer's remote control, away from the well-known and most ephemeral ones.
int randomControlPort() {
  unsigned char b[2] = {0, 0};
  (void)RandomBytes(b, sizeof b);
  return 20000 + (b[0] << 8 | b[1]) % 30000;
}

// A transfer under the agent's limit: it starts at its share of the direction's limit and
// listens for new shares while it runs. A port taken by someone else only costs another try.
Result<std::string> runLimitedTransfer(const rcloneConfig& config, Duration limit, const Env& env,
                                       const std::string& activity,
                                       const std::vector<std::string>& args,
                                       TransferDirection dir) {
  if (LimitSetting(dir).Unlimited()) {
    return runRcloneWithTimeout(config, limit, env, activity, args);
  }
  ProcessRunner& runner = env.runner;
  for (int attempt = 1;; ++attempt) {
    const int port = randomControlPort();
    const std::string user = "cvagent";
    const std::string password = randomHex(16);
    auto ticket = AgentTransferLimiter().Join(
        dir, [&runner, port, user, password](BytesPerSecond share) {
          return runner.Run(RcloneShareCommand(share, port, user, password)).ok();
        });
    const RcloneLimitFlags flags = RcloneBandwidthFlags(ticket->Share(), port, user, password);
    rcloneConfig limited = config;
    limited.env.insert(limited.env.end(), flags.env.begin(), flags.env.end());
    limited.secrets.push_back(password);
    std::vector<std::string> all = args;
    all.insert(all.end(), flags.args.begin(), flags.args.end());
    auto out = runRcloneWithTimeout(limited, limit, env, activity, all);
    if (out || attempt == 3 ||
        out.error().Message().find("Failed to start remote control") == std::string::npos) {
      return out;
    }
  }
}

// Builds the remote and runs rclone once with the arguments `makeArgs` gives; a transfer
// (`dir` given) under the agent's bandwidth limit.
Result<std::string> runOnce(
    const Destination& d, Duration limit, const Env& env, const std::string& activity,
    const std::function<std::vector<std::string>(const rcloneConfig&)>& makeArgs,
    std::optional<TransferDirection> dir = std::nullopt) {
  auto cfg = newRcloneConfig(d);
  if (!cfg.ok()) return cfg.error();
  if (dir) return runLimitedTransfer(*cfg, limit, env, activity, makeArgs(*cfg), *dir);
  return runRcloneWithTimeout(*cfg, limit, env, activity, makeArgs(*cfg));
}

bool isLeftoverConfigName(const std::string& name) {
  constexpr std::string_view prefix = "corvane_rclone_cfg_";
  constexpr std::string_view suffix = ".conf";
  // Requires at least one character between prefix and suffix; without it, all_of on an empty text
  // would be true and a name with no digits would match.
  if (name.size() <= prefix.size() + suffix.size()) return false;
  if (name.compare(0, prefix.size(), prefix) != 0) return false;
  if (name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) return false;
  const std::string digits =
      name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// For commands whose printed output does not matter: keeps the error and drops the text.
Status asStatus(const Result<std::string>& r) {
  if (!r.ok()) return r.error();
  return OkStatus();
}

// A stored path of a storage: relative to the storage where possible. SMB paths travel
// to rclone with forward slashes, which its smb backend needs.
std::string downloadPath(const std::string& subPath, const Destination& d) {
  std::string p = normalizeRemoteSubPath(subPath, d);
  // On Windows, \\srv\share\db\a.bak in the storage \\srv\share first becomes db\a.bak and here
  // db/a.bak.
  if (d.Kind == "smb") std::replace(p.begin(), p.end(), '\\', '/');
  return p;
}

// The local file of a folder storage: a relative stored path lies below its folder; an
// absolute one outside it is taken as it is. Inside the folder, the path is read only when
// no link on the way could lead it elsewhere.
Result<std::string> localStoragePath(const std::string& p, const Destination& d) {
  const paths::Flavor f = paths::Native();
  std::string below = p;
  if (paths::IsAbs(p, f)) {
    auto rel = paths::Rel(paths::Clean(d.UNCPath, f), paths::Clean(p, f), f);
    if (d.UNCPath.empty() || !rel || *rel == ".." || rel->rfind("..", 0) == 0) return p;
    // The raw text below the folder, as the system will walk it.
    below = p.size() > d.UNCPath.size() ? p.substr(d.UNCPath.size()) : "";
  }
  size_t start = 0;
  while (start < below.size() && paths::IsSeparator(below[start], f)) ++start;
  if (pathrule::ElementsFault(std::string_view(below).substr(start), f,
                              pathrule::LocalNames(f)) != pathrule::Fault::kNone) {
    return Error(fmt::format("refusing to read {}: it is not a plain path inside the storage", p));
  }
  const std::string full = paths::IsAbs(p, f) ? p : paths::Join(d.UNCPath, p);
  if (PathCrossesLink(d.UNCPath, full)) {
    return Error(fmt::format("refusing to read {}: a symbolic link or junction on the way "
                             "inside the storage could lead elsewhere",
                             p));
  }
  return full;
}

// rclone's note that a transfer's remote control listens is ours, not the storage's: it
// stays out of the error texts.
std::string withoutControlNotice(const std::string& err) {
  if (err.find("Serving remote control on") == std::string::npos) return err;
  std::string kept;
  size_t start = 0;
  while (start < err.size()) {
    size_t nl = err.find('\n', start);
    if (nl == std::string::npos) nl = err.size() - 1;
    const std::string line = err.substr(start, nl - start + 1);
    if (line.find("NOTICE: Serving remote control on ") == std::string::npos) kept += line;
    start = nl + 1;
  }
  return kept;
}

}  // namespace

// ---- remote configuration ----

std::string s3Provider(const std::string& endpoint) {
  // No endpoint means Amazon's own service; any other unknown endpoint is treated as a generic
  // S3-compatible server.
  if (endpoint.empty()) return "AWS";
  if (endpoint.find(kR2HostSuffix) != std::string::npos) return "Cloudflare";
  return "Other";
}

Result<rcloneConfig> newS3RcloneConfig(const Destination& d) {
  std::string bucket = orEmpty(d.S3Bucket);
  if (bucket.empty()) return Error("s3 bucket is not configured for this destination");
  Built b;
  std::string endpoint = orEmpty(d.S3Endpoint);
  std::string region = orEmpty(d.S3Region);
  b.keys["type"] = "s3";
  b.keys["access_key_id"] = orEmpty(d.S3AccessKey);
  b.keys["secret_access_key"] = orEmpty(d.S3SecretKey);
  if (!endpoint.empty()) b.keys["endpoint"] = endpoint;
  if (!region.empty()) b.keys["region"] = region;
  b.keys["provider"] = s3Provider(endpoint);
  // Keeps rclone from checking for or creating the bucket, which an access key limited to objects
  // may not be allowed to do.
  b.keys["no_check_bucket"] = "true";
  // Slashes go from both ends because the bucket name comes first: bucket "b" with prefix "/x/y/"
  // gives the base path "b/x/y".
  std::string prefix = trimBoth(orEmpty(d.S3PathPrefix), '/');
  b.basePath = prefix.empty() ? bucket : bucket + "/" + prefix;
  b.secrets = {orEmpty(d.S3SecretKey)};
  return finish(std::move(b));
}

Result<rcloneConfig> newSFTPRcloneConfig(const Destination& d) {
  std::string host = orEmpty(d.SFTPHost);
  if (host.empty()) return Error("sftp host is not configured for this destination");
  // rclone expects this option in its obscured form and would fail to read a plain password.
  auto pass = obscured(d.SFTPPassword);
  if (!pass.ok()) return pass.error();
  Built b;
  int64_t port = d.SFTPPort.value_or(0);
  b.keys["type"] = "sftp";
  b.keys["host"] = host;
  // A missing port arrives as 0, and anything below 1 becomes the standard port 22.
  b.keys["port"] = std::to_string(port < 1 ? 22 : port);
  b.keys["user"] = orEmpty(d.SFTPUsername);
  b.keys["pass"] = *pass;
  // Only trailing slashes go. A leading one stays, because for rclone it marks a path from the
  // server's root rather than from the login folder.
  b.basePath = trimRight(orEmpty(d.SFTPPathPrefix), '/');
  // The plain password is listed here, as that is the form in which it could appear in a message.
  b.secrets = {orEmpty(d.SFTPPassword)};
  return finish(std::move(b));
}

Result<rcloneConfig> newFTPRcloneConfig(const Destination& d) {
  std::string host = orEmpty(d.FTPHost);
  if (host.empty()) return Error("ftp host is not configured for this destination");
  auto pass = obscured(d.FTPPassword);
  if (!pass.ok()) return pass.error();
  Built b;
  int64_t port = d.FTPPort.value_or(0);
  b.keys["type"] = "ftp";
  b.keys["host"] = host;
  // A missing port or one below 1 becomes the standard port 21.
  b.keys["port"] = std::to_string(port < 1 ? 21 : port);
  b.keys["user"] = orEmpty(d.FTPUsername);
  b.keys["pass"] = *pass;
  // The certificate option is only set together with TLS; without TLS there is no certificate to
  // check.
  if (d.FTPUseTLS) {
    b.keys["explicit_tls"] = "true";
    if (d.FTPSkipCertVerify) b.keys["no_check_certificate"] = "true";
  }
  b.basePath = trimRight(orEmpty(d.FTPPathPrefix), '/');
  b.secrets = {orEmpty(d.FTPPassword)};
  return finish(std::move(b));
}

Result<rcloneConfig> newWebDAVRcloneConfig(const Destination& d) {
  std::string url = orEmpty(d.WebDAVURL);
  if (url.empty()) return Error("webdav url is not configured for this destination");
  auto pass = obscured(d.WebDAVPassword);
  if (!pass.ok()) return pass.error();
  Built b;
  b.keys["type"] = "webdav";
  b.keys["url"] = url;
  b.keys["user"] = orEmpty(d.WebDAVUsername);
  b.keys["pass"] = *pass;
  std::string vendor = orEmpty(d.WebDAVVendor);
  if (!vendor.empty()) b.keys["vendor"] = vendor;
  b.basePath = trimRight(orEmpty(d.WebDAVPathPrefix), '/');
  // Kept outside the keys: runRcloneWithTimeout turns it into a command-line flag, whereas FTP
  // sets an option of its remote.
  b.skipCertVerify = d.WebDAVSkipCertVerify;
  // The URL may carry a password of its own, so that one is masked too.
  b.secrets = {orEmpty(d.WebDAVPassword), urlPassword(url)};
  return finish(std::move(b));
}

Result<rcloneConfig> newSMBRcloneConfig(const Destination& d) {
  // Host and share come from the storage's UNC path, so a path of another form ends here with the
  // parser's error.
  auto unc = parseUNCPath(d.UNCPath);
  if (!unc.ok()) return unc.error();
  auto pass = obscured(d.Password);
  if (!pass.ok()) return pass.error();
  Built b;
  b.keys["type"] = "smb";
  b.keys["host"] = unc->host;
  b.keys["user"] = orEmpty(d.Username);
  b.keys["pass"] = *pass;
  std::string domain = orEmpty(d.Domain);
  if (!domain.empty()) b.keys["domain"] = domain;
  // The share is the first folder of an SMB remote: \\srv\backups\db\daily gives the base path
  // "backups/db/daily".
  b.basePath = unc->subPath.empty() ? unc->share : unc->share + "/" + unc->subPath;
  b.secrets = {orEmpty(d.Password)};
  return finish(std::move(b));
}

Result<rcloneConfig> newRcloneConfig(const Destination& d) {
  if (d.Kind == "s3") return newS3RcloneConfig(d);
  if (d.Kind == "sftp") return newSFTPRcloneConfig(d);
  if (d.Kind == "ftp") return newFTPRcloneConfig(d);
  if (d.Kind == "webdav") return newWebDAVRcloneConfig(d);
  // Takes every kind not named above, not only "smb". A new kind needs its own line, or its
  // settings are read as an SMB share.
  return newSMBRcloneConfig(d);
}

Result<std::vector<std::pair<std::string, std::string>>> rcloneConfigEnv(
    const std::string& remoteName, const std::map<std::string, std::string>& keys) {
  bool bad = hasControlChar(remoteName);
  // Names and values are both checked, and one bad character refuses the whole remote. The error
  // does not say which setting it was, nor does it show the value.
  for (const auto& [k, v] : keys) bad = bad || hasControlChar(k) || hasControlChar(v);
  if (bad) return Error(kControlCharText);

  auto upper = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  };
  // rclone's own naming: RCLONE_CONFIG_ + remote name + "_" + option, upper-cased.
  const std::string prefix = "RCLONE_CONFIG_" + upper(remoteName) + "_";
  std::vector<std::pair<std::string, std::string>> env;
  // Only names are upper-cased; values pass unchanged. For a remote "corvane1f" the key "type"
  // becomes RCLONE_CONFIG_CORVANE1F_TYPE.
  for (const auto& [k, v] : keys) env.emplace_back(prefix + upper(k), v);
  return env;
}

int removeLeftoverRcloneConfigs(const std::string& dir) {
  // Paths are collected first and deleted after the walk, so the folder does not change while it
  // is being read.
  std::vector<std::string> found;
  (void)WalkTree(
      dir,
      [&](const TreeEntry& e) {
        // Only plain files (or links, removed as links) directly in the folder.
        if (!e.isDir && isLeftoverConfigName(paths::Base(e.path))) found.push_back(e.path);
        // Returning false for every entry keeps the walk out of subfolders.
        return false;
      },
      true);
  int removed = 0;
  for (const std::string& path : found) {
    // Counts a file only when it is really gone, so the number in the log matches what was
    // removed.
    if (RemoveFile(path).ok() && !PathExists(path)) ++removed;
  }
  return removed;
}

void CleanupRcloneConfigLeftovers(Log& logger) {
  const std::string dir = detail::osTempDir();
  const int removed = removeLeftoverRcloneConfigs(dir);
  // Stays silent when nothing was found. The message gives the count and the folder, not the file
  // contents.
  if (removed > 0) {
    logger.Printf(
        "Removed {} rclone configuration file(s) with storage credentials left in {} "
        "by an earlier run",
        removed, dir);
  }
}

Result<std::string> rcloneObscureWithIV(std::string_view text, std::string_view iv) {
  // AES works on 16-byte blocks, and counter mode needs a starting block of exactly that size.
  if (iv.size() != 16) {
    return Error(fmt::format("rclone obscure: initialisation vector of {} bytes, need 16",
                             iv.size()));
  }
  std::string_view key(reinterpret_cast<const char*>(kRcloneObscureKey), sizeof kRcloneObscureKey);
  auto cipher = Aes256Ctr(key, iv, text);
  if (!cipher.ok()) return Wrap("rclone obscure", cipher.error());
  // The vector goes in front because the reader takes the first 16 bytes to decrypt the rest.
  // Counter mode keeps the length, so an 8-character password gives 24 bytes and 32 Base64
  // characters.
  return Base64UrlEncode(std::string(iv) + *cipher, false);
}

Result<std::string> rcloneObscure(std::string_view text) {
  char iv[16];
  // A new random vector on each call means the same password gives a different text each time.
  if (!RandomBytes(iv, sizeof iv)) {
    return Error("rclone obscure: the system's random source failed");
  }
  return rcloneObscureWithIV(text, std::string_view(iv, sizeof iv));
}

std::string rcloneConfig::target(std::string_view subPath) const {
  std::string path;
  if (subPath.empty()) {
    path = basePath;
  } else {
    // Drops one leading slash so the join does not double it: base path "b/x" and "/a.bak" give
    // "name:b/x/a.bak". An empty subPath names the base path itself.
    if (subPath.front() == '/') subPath.remove_prefix(1);
    path = basePath.empty() ? std::string(subPath) : basePath + "/" + std::string(subPath);
  }
  return remoteName + ":" + path;
}

// ---- running rclone ----

Result<std::string> runRcloneWithTimeout(const rcloneConfig& config, Duration limit, const Env& env,
                                         const std::string& activity,
                                         const std::vector<std::string>& args) {
  ProcessSpec spec;
  spec.program = rcloneBinaryPath;
  // An empty configuration path keeps rclone's configuration in memory: the remote comes
  // from the environment alone and no file is read or written.
  spec.args.push_back("--config=");
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  if (config.skipCertVerify) spec.args.push_back("--no-check-certificate");
  spec.env = config.env;
  spec.output = OutputMode::kSeparate;
  spec.timeout = limit;
  std::shared_ptr<Progress> progress;
  if (env.client != nullptr && !args.empty() && (args[0] == "copyto" || args[0] == "copy")) {
    // Transfers print their statistics now and then, read for the heartbeats.
    spec.args.insert(spec.args.end(),
                     {"--stats", "5s", "--stats-one-line", "--stats-log-level", "NOTICE"});
    progress = std::make_shared<Progress>(env.clock);
    spec.onOutput = ProgressFromOutput(progress, ReadRcloneStatsLine);
  }

  ProcessResult result = protocol::RunToolWithHeartbeat(env, spec, activity, progress.get());
  // Only what went wrong belongs in an error text.
  if (progress) result.err = DropRcloneStatsLines(result.err);

  if (!result.started) {
    Error cause = result.error ? *result.error : Error("the program could not be started");
    return Wrap("failed to start rclone", cause);
  }
  if (result.timedOut) {
    return Error(fmt::format("rclone command timed out after {}", FormatDuration(limit)),
                 TimeoutDetail{});
  }
  if (result.exitCode != 0) {
    std::string text = scrub(TrimSpace(result.out + "\n" + withoutControlNotice(result.err)),
                             config.secrets);
    const ErrorKind kind = rcloneFailureKind(result.exitCode, text);
    // Secrets are out before any of it reaches a tool log.
    if (text.size() > 2 * kToolOutputKeep) text = BoundedToolText(text, "rclone");
    return Error(fmt::format("{} (exit code {})", text, result.exitCode), kind);
  }
  return result.out;
}

// ---- operations ----

namespace {

// The bytes below `path` (a file counts by itself); links count by their own size.
int64_t localBytes(const std::string& path) {
  auto top = StatEntry(path);
  if (!top) return 0;
  if (!top->isDir) return top->size;
  int64_t total = 0;
  (void)WalkTree(path, [&](const TreeEntry& e) {
    if (!e.isDir) total += e.size;
    return true;
  });
  return total;
}

// A download from a local storage is a plain copy; with a client it posts the heartbeats an
// rclone download would, telling the bytes copied against the copy's size.
Status localDownload(const Env& env, const std::string& from,
                     const std::function<Status(Progress*)>& copy) {
  const APIClient* client = env.client;
  if (client == nullptr) return copy(nullptr);
  Progress progress(env.clock);
  return AwaitWithHeartbeat<Status>(
      env.clock, protocol::kHeartbeatInterval,
      [&] {
        progress.SetTotal(localBytes(from), TotalKind::kExact);
        return copy(&progress);
      },
      [client, &progress] {
        protocol::PostHeartbeat(client, WithProgress("downloading from destination", &progress));
      });
}

}  // namespace

Status RcloneCopyFrom(const std::string& subPath, const std::string& localFile, const Env& env,
                      const Destination& d) {
  std::string p = downloadPath(subPath, d);
  if (d.Kind == "local") {
    auto from = localStoragePath(p, d);
    if (!from) return from.error();
    return localDownload(env, *from,
                         [&](Progress* pr) { return copyFileWithError(*from, localFile, pr); });
  }
  return asStatus(runOnce(d, kRcloneTransferLimit, env, "downloading from destination",
                          [&](const rcloneConfig& c) -> std::vector<std::string> {
                            return {"copyto", c.target(p), localFile};
                          },
                          TransferDirection::kDownload));
}

Status RcloneCopyTo(const std::string& localFile, const std::string& subPath, const Env& env,
                    const Destination& d) {
  if (d.Kind == "ftp") {
    std::size_t slash = subPath.rfind('/');
    std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : subPath.substr(0, slash);
    if (parent != "." && parent != "/") (void)RcloneMkdir(parent, env, d);
  }
  return asStatus(runOnce(d, kRcloneTransferLimit, env, "publishing to destination",
                          [&](const rcloneConfig& c) -> std::vector<std::string> {
                            return {"copyto", localFile, c.target(subPath)};
                          },
                          TransferDirection::kUpload));
}

Status RcloneCopyDirContents(const std::string& localFolder, const std::string& subPath,
                             const Env& env, const Destination& d) {
  return asStatus(runOnce(d, kRcloneTransferLimit, env, "publishing to destination",
                          [&](const rcloneConfig& c) -> std::vector<std::string> {
                            return {"copy", localFolder, c.target(subPath)};
                          },
                          TransferDirection::kUpload));
}

Status RcloneCopyDirContentsFrom(const std::string& subPath, const std::string& localFolder,
                                 const Env& env, const Destination& d) {
  std::string p = downloadPath(subPath, d);
  if (d.Kind == "local") {
    auto from = localStoragePath(p, d);
    if (!from) return from.error();
    return localDownload(env, *from,
                         [&](Progress* pr) { return copyDirWithError(*from, localFolder, pr); });
  }
  return asStatus(runOnce(d, kRcloneTransferLimit, env, "downloading from destination",
                          [&](const rcloneConfig& c) -> std::vector<std::string> {
                            return {"copy", c.target(p), localFolder};
                          },
                          TransferDirection::kDownload));
}

Result<int64_t> parseRcloneSize(const std::string& output) {
  try {
    nlohmann::json j = nlohmann::json::parse(output);
    if (!j.is_object()) {
      return Error("parse rclone size output: the output is not a JSON object");
    }
    auto it = j.find("bytes");
    // A missing or null "bytes" counts as size 0. Output such as {"count":3,"bytes":2048} gives
    // 2048, while 2048.5 or a quoted number is an error.
    if (it == j.end() || it->is_null()) return int64_t{0};
    if (!it->is_number_integer()) {
      return Error("parse rclone size output: \"bytes\" is not a whole number");
    }
    return it->get<int64_t>();
  } catch (const std::exception& e) {
    return Error(fmt::format("parse rclone size output: {}", e.what()));
  }
}

Result<int64_t> RcloneSize(const std::string& subPath, const Env& env, const Destination& d) {
  auto out = runOnce(d, kRcloneSizeLimit, env, "calculating storage size",
                     [&](const rcloneConfig& c) -> std::vector<std::string> {
                       // "--json" is what parseRcloneSize relies on; the default output is text
                       // for people.
                       return {"size", c.target(subPath), "--json"};
                     });
  if (!out.ok()) return out.error();
  return parseRcloneSize(*out);
}

Status RcloneMkdir(const std::string& subPath, const Env& env, const Destination& d) {
  // The short steps run without a client and with an empty activity text, unlike the transfers,
  // which pass both on.
  const Env quiet = env.WithClient(nullptr);
  auto cfg = newRcloneConfig(d);
  if (!cfg.ok()) return cfg.error();
  if (d.Kind != "ftp") {
    return asStatus(
        runRcloneWithTimeout(*cfg, kRcloneShortLimit, quiet, "", {"mkdir", cfg->target(subPath)}));
  }
  // FTP servers create one level per command.
  std::string trimmed = trimBoth(subPath, '/');
  // For "a/b/c" this grows to "a", "a/b" and "a/b/c", one command each. All use the same remote,
  // and each has its own time limit, so a deep path can take several limits in total.
  std::string running;
  std::size_t start = 0;
  while (start <= trimmed.size()) {
    std::size_t slash = trimmed.find('/', start);
    if (slash == std::string::npos) slash = trimmed.size();
    std::string piece = trimmed.substr(start, slash - start);
    // Skips the gap left by a double slash, and the single empty piece of an empty path.
    if (!piece.empty()) {
      running = running.empty() ? piece : running + "/" + piece;
      (void)runRcloneWithTimeout(*cfg, kRcloneShortLimit, quiet, "",
                                 {"mkdir", cfg->target(running)});
    }
    start = slash + 1;
  }
  // The result covers only the settings, not the single commands, since one for a level that
  // already exists may fail without harm.
  return OkStatus();
}

Status RcloneMoveTo(const std::string& from, const std::string& to, const Env& env,
                    const Destination& d) {
  const Env quiet = env.WithClient(nullptr);
  // Has the short limit, so it suits renames that the server does itself.
  return asStatus(runOnce(d, kRcloneShortLimit, quiet, "",
                          [&](const rcloneConfig& c) -> std::vector<std::string> {
                            return {"moveto", c.target(from), c.target(to)};
                          }));
}

Status RcloneMoveToLong(const std::string& from, const std::string& to, const Env& env,
                        const std::string& activity, const Destination& d) {
  // Has the transfer limit and reports an activity, because rclone copies and then deletes where a
  // backend cannot rename, which takes as long as the data needs.
  return asStatus(runOnce(d, kRcloneTransferLimit, env, activity,
                          [&](const rcloneConfig& c) -> std::vector<std::string> {
                            return {"moveto", c.target(from), c.target(to)};
                          }));
}

Status RcloneDeleteFile(const std::string& subPath, const Env& env, const Destination& d) {
  const Env quiet = env.WithClient(nullptr);
  return asStatus(runOnce(d, kRcloneShortLimit, quiet, "",
                          [&](const rcloneConfig& c) -> std::vector<std::string> {
                            // "deletefile" removes exactly one file and, unlike "delete", does not
                            // work through a folder.
                            return {"deletefile", c.target(subPath)};
                          }));
}

Status RclonePurge(const std::string& subPath, const Env& env, const Destination& d) {
  const Env quiet = env.WithClient(nullptr);
  return asStatus(runOnce(d, kRcloneShortLimit, quiet, "",
                          [&](const rcloneConfig& c) -> std::vector<std::string> {
                            // Removes the folder with everything in it. An empty subPath would
                            // name the storage's base path itself, so callers must pass the folder
                            // they mean.
                            return {"purge", c.target(subPath)};
                          }));
}

Result<std::vector<std::string>> RcloneListNames(const std::string& subPath, const Env& env,
                                                 const Destination& d) {
  const Env quiet = env.WithClient(nullptr);
  auto out = runOnce(d, kRcloneShortLimit, quiet, "",
                     [&](const rcloneConfig& c) -> std::vector<std::string> {
                       return {"lsf", c.target(subPath)};
                     });
  if (!out) {
    if (out.error().Is(ErrorKind::kNotFound)) return std::vector<std::string>{};
    return out.error();
  }
  std::vector<std::string> names;
  size_t start = 0;
  const std::string& text = *out;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) names.push_back(std::move(line));
    start = nl + 1;
  }
  return names;
}

namespace {

std::pair<std::string, std::string> splitRemote(const std::string& subPath) {
  const size_t slash = subPath.rfind('/');
  if (slash == std::string::npos) return {"", subPath};
  return {subPath.substr(0, slash), subPath.substr(slash + 1)};
}

// Whether `name` (a file, or a folder when `isDir`) is taken in the remote folder `parent`.
// Object stores compare names exactly; the case-blind backends are told apart by rclone.
Result<bool> remoteNameTaken(const std::string& parent, const std::string& name, const Env& env,
                             const Destination& d) {
  auto names = RcloneListNames(parent.empty() ? "." : parent, env, d);
  if (!names) return names.error();
  for (const std::string& n : *names) {
    if (n == name || n == name + "/") return true;
  }
  return false;
}

Result<int64_t> localSize(const std::string& local, bool isFile) {
  if (isFile) {
    auto e = StatEntry(local);
    if (!e) return e.error();
    return e->size;
  }
  int64_t total = 0;
  Status st = WalkTree(local, [&](const TreeEntry& e) {
    if (!e.isDir) total += e.size;
    return true;
  });
  if (!st) return st.error();
  return total;
}

}  // namespace

void (*rclonePublishBeforeMoveForTest)(const std::string& subPath) = nullptr;

Result<std::optional<HashKind>> RcloneBackendHash(const Env& env, const Destination& d) {
  const Env quiet = env.WithClient(nullptr);
  auto out = runOnce(d, kRcloneShortLimit, quiet, "",
                     [&](const rcloneConfig& c) -> std::vector<std::string> {
                       return {"backend", "features", c.remoteName + ":"};
                     });
  if (!out) return out.error();
  std::vector<std::string> names;
  try {
    nlohmann::json j = nlohmann::json::parse(*out);
    if (j.contains("Hashes") && j["Hashes"].is_array()) {
      for (const auto& h : j["Hashes"]) {
        if (h.is_string()) names.push_back(h.get<std::string>());
      }
    }
  } catch (const std::exception&) {
    return Error("rclone's list of the storage's features could not be read");
  }
  for (HashKind k : {HashKind::kSha256, HashKind::kSha1, HashKind::kMd5}) {
    if (std::find(names.begin(), names.end(), HashName(k)) != names.end()) {
      return std::optional<HashKind>(k);
    }
  }
  return std::optional<HashKind>();
}

namespace {

// What decides which hashes a storage's backend computes: its kind and the server or
// account it reaches, never its secrets or the folder below it. Kept as a digest.
std::string storageIdentity(const Destination& d) {
  const auto lower = [](std::string t) {
    std::transform(t.begin(), t.end(), t.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return t;
  };
  const auto port = [](const std::optional<int64_t>& p) {
    return p ? std::to_string(*p) : std::string();
  };
  std::vector<std::string> parts = {lower(d.Kind)};
  if (d.Kind == "s3") {
    parts.insert(parts.end(), {lower(orEmpty(d.S3Endpoint)), orEmpty(d.S3Bucket),
                               lower(orEmpty(d.S3Region)), orEmpty(d.S3AccessKey)});
  } else if (d.Kind == "sftp") {
    parts.insert(parts.end(),
                 {lower(orEmpty(d.SFTPHost)), port(d.SFTPPort), orEmpty(d.SFTPUsername)});
  } else if (d.Kind == "ftp") {
    parts.insert(parts.end(), {lower(orEmpty(d.FTPHost)), port(d.FTPPort),
                               orEmpty(d.FTPUsername), d.FTPUseTLS ? "tls" : ""});
  } else if (d.Kind == "webdav") {
    parts.insert(parts.end(), {trimRight(lower(orEmpty(d.WebDAVURL)), '/'),
                               lower(orEmpty(d.WebDAVVendor)), orEmpty(d.WebDAVUsername)});
  } else {
    parts.insert(parts.end(), {lower(d.UNCPath), lower(orEmpty(d.Domain)), orEmpty(d.Username)});
  }
  std::string text;
  for (const auto& p : parts) text += std::to_string(p.size()) + ":" + p + ";";
  return HexEncode(Sha256(text));
}

// The hash kind of each storage this process published to, the oldest forgotten first.
constexpr std::size_t kHashKindCacheSize = 64;
std::mutex gHashKindMu;
std::vector<std::pair<std::string, std::optional<HashKind>>> gHashKinds;

}  // namespace

Result<std::optional<HashKind>> RcloneStorageHash(const Env& env, const Destination& d) {
  const std::string key = storageIdentity(d);
  {
    std::lock_guard<std::mutex> g(gHashKindMu);
    for (const auto& [k, kind] : gHashKinds) {
      if (k == key) return kind;
    }
  }
  auto kind = RcloneBackendHash(env, d);
  // A failed question is asked again next time.
  if (!kind) return kind;
  std::lock_guard<std::mutex> g(gHashKindMu);
  const bool known = std::any_of(gHashKinds.begin(), gHashKinds.end(),
                                 [&](const auto& e) { return e.first == key; });
  if (!known) {
    if (gHashKinds.size() >= kHashKindCacheSize) gHashKinds.erase(gHashKinds.begin());
    gHashKinds.emplace_back(key, *kind);
  }
  return kind;
}

void ForgetStorageHashesForTest() {
  std::lock_guard<std::mutex> g(gHashKindMu);
  gHashKinds.clear();
}

Result<std::map<std::string, std::string>> RcloneHashSum(const std::string& subPath, HashKind kind,
                                                         const Env& env, const Destination& d) {
  auto out = runOnce(d, kRcloneTransferLimit, env, "checking the copy in the storage",
                     [&](const rcloneConfig& c) -> std::vector<std::string> {
                       return {"hashsum", HashName(kind), c.target(subPath)};
                     });
  if (!out) return out.error();
  std::map<std::string, std::string> sums;
  std::vector<std::string> lines;
  size_t start = 0;
  const std::string& text = *out;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(start, nl - start);
    start = nl + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // "<hash>  <name>"; the hash is blank, or a word, where the backend has none.
    const size_t gap = line.find("  ");
    if (line.empty() || gap == std::string::npos) continue;
    std::string hash = line.substr(0, gap);
    const bool hex = !hash.empty() && std::all_of(hash.begin(), hash.end(), [](unsigned char c) {
      return std::isxdigit(c) != 0;
    });
    std::transform(hash.begin(), hash.end(), hash.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    sums[line.substr(gap + 2)] = hex ? hash : std::string();
  }
  return sums;
}

namespace {

// One file of a landed copy as the storage lists it; an empty hash: the backend does not
// know this object's.
struct LandedFile {
  int64_t size = 0;
  std::string hash;
};

// The files of the copy at `subPath` ("" names a file itself; a folder's by name below it)
// with their sizes and, when `kind` is given, the storage's own hash of them: one listing
// serves the size check and the hash check.
Result<std::map<std::string, LandedFile>> listLanded(const std::string& subPath, bool isFile,
                                                     std::optional<HashKind> kind,
                                                     const Env& env, const Destination& d) {
  // Hashing runs on the remote (sftp runs md5sum there): a large copy gets the transfer's
  // limit and heartbeats.
  const Env quiet = env.WithClient(nullptr);
  auto out = runOnce(d, kind ? kRcloneTransferLimit : kRcloneSizeLimit, kind ? env : quiet,
                     kind ? "checking the copy in the storage" : "",
                     [&](const rcloneConfig& c) -> std::vector<std::string> {
                       std::vector<std::string> args = {"lsjson", c.target(subPath)};
                       if (isFile) {
                         args.push_back("--stat");
                       } else {
                         args.insert(args.end(), {"-R", "--files-only"});
                       }
                       if (kind) args.insert(args.end(), {"--hash-type", HashName(*kind)});
                       return args;
                     });
  if (!out) return out.error();
  std::map<std::string, LandedFile> files;
  try {
    const nlohmann::json j = nlohmann::json::parse(*out);
    const auto take = [&](const nlohmann::json& e, const std::string& name) {
      LandedFile f;
      // A folder under a file's name is not the copy: it never matches.
      f.size = e.value("IsDir", false) ? -1 : e.at("Size").get<int64_t>();
      if (kind && e.contains("Hashes") && e["Hashes"].is_object()) {
        const auto h = e["Hashes"].find(HashName(*kind));
        if (h != e["Hashes"].end() && h->is_string()) f.hash = h->get<std::string>();
      }
      // The hash is blank, or a word, where the backend has none for this object.
      const bool hex = !f.hash.empty() &&
                       std::all_of(f.hash.begin(), f.hash.end(),
                                   [](unsigned char c) { return std::isxdigit(c) != 0; });
      std::transform(f.hash.begin(), f.hash.end(), f.hash.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      if (!hex) f.hash.clear();
      files[name] = std::move(f);
    };
    if (isFile) {
      if (!j.is_object()) return Error("nothing has that name", ErrorKind::kNotFound);
      take(j, "");
    } else {
      if (!j.is_array()) return Error("rclone's listing of the copy could not be read");
      for (const auto& e : j) take(e, e.at("Path").get<std::string>());
    }
  } catch (const std::exception&) {
    return Error("rclone's listing of the copy could not be read");
  }
  return files;
}

// Compares the listed copy at `subPath` with `expected` by the remote's own `kind` hash.
// None when it matches; false when the remote does not know a file's hash (the caller
// downloads).
Result<std::optional<Error>> checkByBackendHash(const std::string& subPath, bool isFile,
                                                HashKind kind, const CopyDigest& expected,
                                                const std::map<std::string, LandedFile>& sums) {
  if (isFile) {
    if (sums.size() != 1 || sums.begin()->second.hash.empty()) return Error("no hash");
    const std::string& want = expected.files.at(0).Of(kind);
    if (sums.begin()->second.hash != want) {
      return std::optional<Error>(
          LandedMismatch(subPath, HashName(kind), want, sums.begin()->second.hash));
    }
    return std::optional<Error>();
  }
  for (const FileDigest& f : expected.files) {
    auto it = sums.find(f.rel);
    if (it != sums.end() && it->second.hash.empty()) return Error("no hash");
    const std::string found = it == sums.end() ? std::string() : it->second.hash;
    if (found != f.Of(kind)) {
      return std::optional<Error>(
          LandedMismatch(subPath + "/" + f.rel, HashName(kind), f.Of(kind), found));
    }
  }
  if (sums.size() != expected.files.size()) {
    for (const auto& [name, file] : sums) {
      const bool known = std::any_of(expected.files.begin(), expected.files.end(),
                                     [&](const FileDigest& f) { return f.rel == name; });
      if (!known) {
        return std::optional<Error>(
            LandedMismatch(subPath + "/" + name, HashName(kind), "nothing", file.hash));
      }
    }
  }
  return std::optional<Error>();
}

// Downloads the copy beside the local one and digests it.
Result<CopyDigest> downloadDigest(const std::string& local, const std::string& subPath,
                                  bool isFile, const Env& env, const Destination& d) {
  const std::string back = local + ".landed-" + randomHex(6);
  Status st = isFile ? RcloneCopyFrom(subPath, back, env, d)
                     : RcloneCopyDirContentsFrom(subPath, back, env, d);
  Result<CopyDigest> found = st ? DigestPath(back, isFile) : Result<CopyDigest>(st.error());
  (void)RemoveTree(back);
  return found;
}

// Checks the copy at `subPath` against `expected`; `how` says how it was checked.
Status checkLandedRemote(const std::string& local, const std::string& subPath, bool isFile,
                         std::optional<HashKind> kind, const CopyDigest& given,
                         const std::map<std::string, LandedFile>& listed, const Env& env,
                         const Destination& d, std::string& how) {
  // The remote's hash may only be known now: the local copy is hashed for it once more.
  CopyDigest expected = given;
  if (kind && !expected.Has(*kind)) {
    auto again = DigestPath(local, isFile, kind);
    if (!again) return again.error();
    if (again->sha256 != given.sha256) {
      return Error(fmt::format("the local copy {} changed while it was published", local));
    }
    expected = std::move(*again);
  }
  if (kind) {
    auto bad = checkByBackendHash(subPath, isFile, *kind, expected, listed);
    if (bad) {
      how = fmt::format("{} of the storage compared", HashName(*kind));
      if (*bad) return **bad;
      return OkStatus();
    }
    // A hash the backend lacks for this object (an S3 multipart upload): read it back.
  }
  if (landingCheckSizeOnly) {
    how = "size only (LANDING_CHECK=size)";
    return OkStatus();
  }
  auto found = downloadDigest(local, subPath, isFile, env, d);
  if (!found) {
    return Wrap(fmt::format("The copy at {} could not be read back to check it", subPath),
                found.error());
  }
  how = "downloaded and hashed";
  if (auto bad = CompareLanded(subPath, expected, *found)) return *bad;
  return OkStatus();
}

}  // namespace

Status RclonePublish(const std::string& local, const std::string& subPath, bool isFile,
                     const Env& env, const Destination& d, LandingCheck* check) {
  LandingCheck own;
  if (check == nullptr) check = &own;
  const auto [parent, name] = splitRemote(subPath);
  const auto taken = [&](const std::string& n) { return remoteNameTaken(parent, n, env, d); };
  const auto exists = [&](const std::string& what) {
    return Error(fmt::format(
        "{} already exists in the storage; an existing copy is never replaced", what));
  };
  auto size = localSize(local, isFile);
  if (!size) return size.error();
  // The remote's own hash, asked before the upload so that the local pass takes it too; a
  // failure here is asked again after the upload.
  const bool skip = landing_detail::gSkipForBench;
  std::optional<Result<std::optional<HashKind>>> kind;
  if (!skip) kind = RcloneStorageHash(env, d);
  std::optional<HashKind> also;
  if (kind && *kind) also = **kind;
  if (also == HashKind::kSha256) also.reset();
  // The bytes are hashed locally while rclone uploads them (it reads the file itself).
  std::future<Result<CopyDigest>> localPass;
  if (!skip && (!check->digest || (also && !check->digest->Has(*also)))) {
    localPass = std::async(std::launch::async, [&local, isFile, also] {
      return DigestPath(local, isFile, also);
    });
  }
  const auto takeLocalPass = [&]() -> Status {
    if (!localPass.valid()) return OkStatus();
    auto digest = localPass.get();
    if (!digest) return digest.error();
    if (check->digest && check->digest->sha256 != digest->sha256) {
      return Error(fmt::format("the local copy {} changed while it was published", local));
    }
    check->digest = std::move(*digest);
    return OkStatus();
  };
  const std::string tmpName = name + ".cvpart-" + randomHex(6);
  const std::string tmp = parent.empty() ? tmpName : parent + "/" + tmpName;
  const auto dropTemp = [&] {
    if (isFile) {
      (void)RcloneDeleteFile(tmp, env, d);
    } else {
      (void)RclonePurge(tmp, env, d);
    }
  };
  // Some FTP servers do not tell rclone that a folder is missing: the folder is made first.
  if (!isFile && d.Kind == "ftp") (void)RcloneMkdir(tmp, env, d);
  Status st = isFile ? RcloneCopyTo(local, tmp, env, d) : RcloneCopyDirContents(local, tmp, env, d);
  Status hashed = takeLocalPass();
  if (st && !hashed) st = hashed;
  if (!st) {
    dropTemp();
    return st;
  }
  if (rclonePublishBeforeMoveForTest != nullptr) rclonePublishBeforeMoveForTest(subPath);
  // The name may have been taken while the copy travelled.
  if (auto t = taken(name); !t || *t) {
    dropTemp();
    return t ? exists(subPath) : t.error();
  }
  st = RcloneMoveToLong(tmp, subPath, env, "publishing to destination", d);
  if (!st) {
    dropTemp();
    return st;
  }
  if (landedBeforeCheckForTest != nullptr) landedBeforeCheckForTest(subPath);
  if (!skip && (!kind || !*kind)) kind = RcloneStorageHash(env, d);
  const bool kindFailed = kind && !*kind;
  std::optional<HashKind> hashKind;
  if (kind && *kind) hashKind = **kind;
  // What now has the name must be what was uploaded (its size), and its bytes what was
  // written: one listing gives the size and the storage's own hash.
  auto listed = listLanded(subPath, isFile, hashKind, env, d);
  if (!listed) return Wrap(fmt::format("check {} after the upload", subPath), listed.error());
  int64_t landed = 0;
  for (const auto& [n, f] : *listed) landed = f.size < 0 || landed < 0 ? -1 : landed + f.size;
  if (landed != *size) {
    return Error(fmt::format(
        "the copy at {} is not the one uploaded ({} bytes uploaded, {} found); another writer "
        "used the same name",
        subPath, *size, landed));
  }
  if (skip) return OkStatus();
  if (kindFailed) {
    st = Wrap(fmt::format("check {} after the upload", subPath), kind->error());
  } else {
    st = checkLandedRemote(local, subPath, isFile, hashKind, *check->digest, *listed, env, d,
                           check->how);
  }
  // The copy has the agent's own unique name: what differs is never anyone else's.
  if (!st) {
    if (isFile) {
      (void)RcloneDeleteFile(subPath, env, d);
    } else {
      (void)RclonePurge(subPath, env, d);
    }
  }
  return st;
}

// ---- paths and local copies ----

std::string normalizeRemoteSubPath(const std::string& path, const Destination& d,
                                   paths::Flavor flavor) {
  // Paths that are already relative pass through unchanged, so normalizing twice does no harm.
  if (d.UNCPath.empty() || !paths::IsAbs(path, flavor)) return path;
  auto rel = paths::Rel(d.UNCPath, path, flavor);
  if (!rel) return path;
  // The separator is part of the test, so /store/..old/a still counts as inside /store and becomes
  // "..old/a", while /other/a gives "../other/a" and is returned as it came.
  const std::string up = std::string("..") + paths::Separator(flavor);
  if (*rel == ".." || rel->rfind(up, 0) == 0) return path;
  return *rel;
}

std::string normalizeRemoteSubPath(const std::string& path, const Destination& d) {
  return normalizeRemoteSubPath(path, d, paths::Native());
}

Status copyFileWithError(const std::string& source, const std::string& target, Progress* progress) {
  return detail::copyFileStreaming(source, target, progress);
}

namespace {

// Links are never followed: a link is copied as "anything else", which reads a file link's
// target and fails on a folder link, so the walk never leaves the source folder.
Status walkCopy(const std::string& root, const std::string& targetRoot, Progress* progress) {
  auto top = StatEntry(root);
  if (!top) return top.error();
  if (!top->isDir) return copyFileWithError(root, targetRoot, progress);
  if (Status made = detail::mkdirAll(targetRoot); !made.ok()) return made;
  Status copied = OkStatus();
  Status walked = WalkTree(root, [&](const TreeEntry& e) {
    if (!copied.ok()) return false;
    auto rel = paths::Rel(root, e.path, paths::Native());
    const std::string dest = paths::Join(targetRoot, rel.value_or("."));
    copied = e.isDir ? detail::mkdirAll(dest) : copyFileWithError(e.path, dest, progress);
    return copied.ok();
  });
  if (!copied.ok()) return copied;
  return walked;
}

}  // namespace

Status copyDirWithError(const std::string& sourceFolder, const std::string& targetFolder,
                        Progress* progress) {
  return walkCopy(sourceFolder, targetFolder, progress);
}

ErrorKind rcloneFailureKind(int exitCode, std::string_view output) {
  // rclone's own exit codes for a missing folder and a missing file.
  if (exitCode == 3 || exitCode == 4) return ErrorKind::kNotFound;
  // Some backends pass a missing path on as a plain failure: then only their words say so.
  std::string lower(output);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const char* needle : {"directory not found", "file does not exist",
                             "no such file or directory", "no such directory", "not found: 404",
                             "404 not found", "object not found"}) {
    if (lower.find(needle) != std::string::npos) return ErrorKind::kNotFound;
  }
  return ErrorKind::kOther;
}

}  // namespace cvagent::destinations
