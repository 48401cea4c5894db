/*
 * Makes, tracks and removes Windows shadow copies by running short PowerShell scripts and parsing
 * the lines they print. BeginShadowCopy enables disabled services if needed, creates the shadow
 * copy and links a folder to it; the caller reads through that link and finishes with End. Shadow
 * copies, links and changed services are recorded in a JSON state file, from which
 * CleanupShadowCopyLeftovers can undo an interrupted run. One mutex guards the file and the count
 * of copies in use, and services go back to their old setting when that count is zero.
 */
#include "archives/vss_common.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <system_error>

#include "common/cp866.h"
#include "common/crypto.h"
#include "common/fs.h"
#include "common/gotext.h"
#include "common/paths.h"
#include "tasks/tempdir.h"

namespace cvagent::archives {

namespace {

// At most `n` bytes, never ending inside a UTF-8 sequence (the text goes into JSON).
std::string cutUTF8(const std::string& s, size_t n) {
  // s[end] is the first byte left out, so while it is a continuation byte the cut would split a
  // character and moves back. "aé" is 61 C3 A9: with n=2 the cut falls before A9, moves to 1 and
  // gives "a".
  if (s.size() <= n) return s;
  size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

std::string errText(const std::optional<Error>& err) {
  return err ? err->Message() : std::string("<nil>");
}

// Removes each equal entry; a value that is not in the list changes nothing.
void eraseValue(std::vector<std::string>& list, const std::string& v) {
  list.erase(std::remove(list.begin(), list.end(), v), list.end());
}

// A missing key or a value that is not an array gives an empty list, and elements that are not
// strings are skipped, so a damaged state file cannot raise a type error here.
std::vector<std::string> stringList(const nlohmann::json& j, const char* key) {
  std::vector<std::string> out;
  auto it = j.find(key);
  if (it == j.end() || !it->is_array()) return out;
  for (const auto& v : *it) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

}  // namespace

std::string shadowStateJSON(const shadowState& state) {
  nlohmann::ordered_json j;
  j["shadows"] = state.shadows;
  j["links"] = state.links;
  nlohmann::ordered_json services = nlohmann::ordered_json::object();
  for (const auto& [name, type] : state.services) services[name] = type;  // map: sorted
  j["services"] = services;
  // With the replace handler, invalid UTF-8 in a link path becomes a replacement character; the
  // default handler would throw and the state would not be saved.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

shadowState parseShadowState(std::string_view text) {
  shadowState state;
  // Parsing runs with exceptions off: broken text comes back as a discarded value and reads as an
  // empty state.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return state;
  state.shadows = stringList(j, "shadows");
  state.links = stringList(j, "links");
  auto it = j.find("services");
  if (it != j.end() && it->is_object()) {
    for (const auto& [name, v] : it->items()) {
      if (v.is_number_integer()) state.services[name] = v.get<int>();
    }
  }
  return state;
}

// Accepts only paths that start with a drive letter and are absolute or the bare drive.
// "c:/Data/x" gives drive "C:" and rest "\Data\x", and "C:" gives an empty rest. "C:x", which
// depends on the drive's current folder, and "\\server\share" give nullopt.
std::optional<WindowsPathParts> splitWindowsPath(std::string_view path) {
  std::string p = TrimSpace(path);
  std::replace(p.begin(), p.end(), '/', '\\');
  if (p.size() < 2) return std::nullopt;
  const char c = p[0];
  const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  if (!letter || p[1] != ':') return std::nullopt;
  if (p.size() > 2 && p[2] != '\\') return std::nullopt;
  WindowsPathParts parts;
  parts.drive = std::string(1, static_cast<char>(c >= 'a' ? c - 'a' + 'A' : c)) + ":";
  parts.rest = p.substr(2);
  return parts;
}

// The whole text must be one braced GUID. The id is pasted between quotes into PowerShell scripts,
// so a quote or any other character that could end the string must not pass.
bool validShadowID(std::string_view id) {
  static const std::regex re(
      R"(^\{[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}\}$)");
  return std::regex_match(id.begin(), id.end(), re);
}

bool validShadowDevicePath(std::string_view dev) {
  static const std::regex re(R"(^\\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy[0-9]+$)");
  return std::regex_match(dev.begin(), dev.end(), re);
}

// Picks the RC=, ID= and DEV= lines out of mixed PowerShell output, ignoring other text. The order
// of the lines does not matter, and a repeated key keeps its last readable value. An id or device
// path of the wrong form is left unset, which BeginShadowCopy treats as a failed creation.
ShadowCreateOutput parseShadowCreateOutput(std::string_view output) {
  ShadowCreateOutput out;
  std::string text(output);
  text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
  std::string id, dev;
  size_t pos = 0;
  // The last line may lack a newline: nl then becomes text.size(), and pos moves one past it,
  // which ends the loop.
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    const std::string line = TrimSpace(std::string_view(text).substr(pos, nl - pos));
    pos = nl + 1;
    if (line.rfind("RC=", 0) == 0) {
      const std::string num = line.substr(3);
      try {
        size_t used = 0;
        const int v = std::stoi(num, &used, 10);
        // stoi stops at the first character that is not a digit, so "5 x" would read as 5;
        // comparing the used length rejects it.
        if (used == num.size()) out.code = v;
      } catch (...) {
        // An unreadable number leaves the code as it was.
      }
    } else if (line.rfind("ID=", 0) == 0) {
      id = line.substr(3);
    } else if (line.rfind("DEV=", 0) == 0) {
      dev = line.substr(4);
    }
  }
  if (validShadowID(id)) out.id = id;
  if (validShadowDevicePath(dev)) out.devicePath = dev;
  return out;
}

std::string vssReturnCodeText(int code) {
  static const char* texts[] = {"access denied",
                                "invalid argument",
                                "the volume was not found",
                                "the volume is not supported",
                                "unsupported shadow copy context",
                                "insufficient storage",
                                "the volume is in use",
                                "the maximum number of shadow copies is reached",
                                "another shadow copy operation is already in progress",
                                "the shadow copy provider vetoed the operation",
                                "the shadow copy provider is not registered",
                                "shadow copy provider failure",
                                "unknown error"};
  // Codes count from 1 and the table from 0: code 9 takes texts[8] and gives "code 9 (another
  // shadow copy operation is already in progress)". Codes outside 1 to 13 are shown as a bare
  // number.
  if (code >= 1 && code <= 13) return fmt::format("code {} ({})", code, texts[code - 1]);
  return fmt::format("code {}", code);
}

// `drive` is a letter and colon such as "C:"; the script adds the backslash that makes it a volume
// root. RC is printed before the check so that a refusal still reports its code. Create returns
// only the id, so the device path takes a second query.
std::string shadowCreateScript(const std::string& drive) {
  return "$ErrorActionPreference='Stop'\n"
         "$r = ([WMICLASS]'root\\cimv2:Win32_ShadowCopy').Create('" +
         drive +
         "\\','ClientAccessible')\n"
         "'RC=' + $r.ReturnValue\n"
         "if ($r.ReturnValue -eq 0) {\n"
         "  'ID=' + $r.ShadowID\n"
         "  $s = Get-WmiObject Win32_ShadowCopy -Filter (\"ID='\" + $r.ShadowID + \"'\")\n"
         "  'DEV=' + $s.DeviceObject\n"
         "}";
}

// An id that matches no shadow copy sends nothing down the pipeline and still reaches 'DONE', so
// deleting one that is already gone counts as success.
std::string shadowDeleteScript(const std::string& id) {
  return "$ErrorActionPreference='Stop'; Get-WmiObject Win32_ShadowCopy -Filter \"ID='" + id +
         "'\" | ForEach-Object { $_.Delete() }; 'DONE'";
}

// Without 'Stop' a failing WMI query only writes an error and yields nothing, which would
// read as "deleted".
std::string shadowExistsScript(const std::string& id) {
  return "$ErrorActionPreference='Stop'; if (Get-WmiObject Win32_ShadowCopy -Filter \"ID='" + id +
         "'\") { 'YES' } else { 'NO' }";
}

// PowerShell takes everything after -Command as the script, so that pair has to stay last.
std::vector<std::string> powerShellArgs(const std::string& script) {
  return {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command", script};
}

std::string shadowLostMessage(const std::string& sourcePath) {
  auto parts = splitWindowsPath(sourcePath);
  return fmt::format(
      "The shadow copy was deleted by Windows during the copy: not enough free space on drive "
      "{} for shadow copy storage.",
      parts ? parts->drive : std::string());
}

// Without an owner there is nothing to ask: the copy counts as present, and End has nothing to
// undo.
bool shadowCopy::Exists(Log& logger) const { return owner == nullptr || owner->Exists(*this, logger); }

void shadowCopy::End(Log& logger) const {
  if (owner != nullptr) owner->End(*this, logger);
}

ShadowCopies::ShadowCopies(ShadowPlatform& platform, ProcessRunner& runner, Clock& clock,
                           std::string baseDir)
    : platform_(platform), runner_(runner), clock_(clock), baseDir_(std::move(baseDir)) {}

std::string ShadowCopies::shadowBaseDir() const {
  if (!baseDir_.empty()) return baseDir_;
  // A sibling of the temp folder, not a child, so clearing out the temp folder's contents does not
  // take the state file along.
  return paths::Join(paths::Dir(tasks::tempBase()), "cvvss");
}

std::string ShadowCopies::shadowStatePath() const {
  return paths::Join(shadowBaseDir(), "vss-state.json");
}

// Takes mu_, which is not recursive, so code already holding the lock must read active_ directly.
int ShadowCopies::ActiveCount() {
  std::lock_guard<std::mutex> g(mu_);
  return active_;
}

// The output comes back even when the run failed, because callers put it in their messages or look
// for result lines in it.
std::pair<std::string, std::optional<Error>> ShadowCopies::runPowerShell(const std::string& script) {
  ProcessSpec spec;
  spec.program = platform_.PowerShellPath();
  spec.args = powerShellArgs(script);
  spec.output = OutputMode::kCombined;
  spec.timeout = kPowerShellLimit;
  ProcessResult r = runner_.Run(spec);
  return {DecodeCP866(r.out), r.error};
}

Status ShadowCopies::deleteShadow(const std::string& id) {
  if (!validShadowID(id)) return Error(fmt::format("invalid shadow copy id {}", Quote(id)));
  auto [out, err] = runPowerShell(shadowDeleteScript(id));
  // Both signs are needed: a clean exit and the marker that the script prints last.
  if (!err && out.find("DONE") != std::string::npos) return OkStatus();
  return Error(fmt::format("{} {}", errText(err), TrimSpace(out)));
}

shadowState ShadowCopies::loadShadowState() {
  auto text = ReadWholeFile(shadowStatePath());
  if (!text) return {};
  return parseShadowState(*text);
}

void ShadowCopies::ensureShadowBaseDir() {
  namespace fs = std::filesystem;
  const std::string dir = shadowBaseDir();
  std::error_code ec;
  // Protection is applied only to a folder made here; an existing one keeps its permissions.
  if (fs::is_directory(FsPath(dir), ec)) return;
  fs::create_directories(FsPath(dir), ec);
  if (!ec) (void)tasks::protectPrivateDir(dir);
}

// Callers hold mu_. An empty state is stored as no file at all. Otherwise the text goes to a
// ".tmp" file that is renamed over the old one, so a crash during writing leaves the previous
// state readable.
void ShadowCopies::saveShadowState(const shadowState& state) {
  ensureShadowBaseDir();
  const std::string path = shadowStatePath();
  std::error_code ec;
  if (state.empty()) {
    std::filesystem::remove(FsPath(path), ec);
    return;
  }
  const std::string tmp = path + ".tmp";
  if (WritePrivateFile(tmp, shadowStateJSON(state)).ok()) {
    std::filesystem::rename(FsPath(tmp), FsPath(path), ec);
  }
}

// Moves only disabled services to Manual, and failures are logged, not returned: creating the
// shadow copy is tried regardless and gives the final answer.
void ShadowCopies::enableShadowServices(Log& logger, shadowState& state) {
  auto scm = platform_.OpenServiceManager();
  if (!scm) {
    logger.Printf("  VSS: cannot open the service manager: {}", scm.error().Message());
    return;
  }
  for (const std::string& name : kShadowServices) {
    auto svc = (*scm)->Open(name);
    if (!svc) {
      logger.Printf("  VSS: service {}: {}", name, svc.error().Message());
      continue;
    }
    auto type = (*svc)->StartType();
    if (!type || *type != kServiceDisabled) continue;
    // Recorded before the change, so a crash right after it is still undone.
    state.services[name] = kServiceDisabled;
    saveShadowState(state);
    Status set = (*svc)->SetStartType(kServiceManual);
    if (!set) {
      logger.Printf("  VSS: service {} is disabled and could not be set to Manual: {}", name,
                    set.error().Message());
      // Nothing was changed, so the record must go, or a later restore would act on this service.
      state.services.erase(name);
      saveShadowState(state);
    } else {
      logger.Printf("  VSS: service {} was disabled, temporarily set to Manual", name);
    }
  }
}

void ShadowCopies::restoreShadowServices(Log& logger, shadowState& state) {
  if (state.services.empty()) return;
  auto scm = platform_.OpenServiceManager();
  if (!scm) {
    logger.Printf("  VSS: cannot open the service manager to restore the services: {}",
                  scm.error().Message());
    // The records stay in the state file, so a later restore can still use them.
    return;
  }
  // Iterates over a copy, because the loop erases entries from state.services.
  const std::map<std::string, int> recorded = state.services;
  for (const auto& [name, startType] : recorded) {
    auto svc = (*scm)->Open(name);
    if (!svc) {
      logger.Printf("  VSS: service {}: {}", name, svc.error().Message());
      state.services.erase(name);
      continue;
    }
    auto stopped = (*svc)->Stopped();
    // Disabling a service does not stop it while it runs, so it is stopped first.
    if (stopped && !*stopped && startType == kServiceDisabled) (void)(*svc)->Stop();
    if ((*svc)->StartType()) {
      Status set = (*svc)->SetStartType(startType);
      if (set) {
        logger.Printf("  VSS: service {} restored to Disabled", name);
      } else {
        logger.Printf("  VSS: service {} could not be set back: {}", name, set.error().Message());
      }
    }
    state.services.erase(name);
  }
  saveShadowState(state);
}

bool ShadowCopies::shadowServiceDisabled() {
  auto scm = platform_.OpenServiceManager();
  if (!scm) return false;
  for (const std::string& name : kShadowServices) {
    auto svc = (*scm)->Open(name);
    if (!svc) continue;
    auto type = (*svc)->StartType();
    if (type && *type == kServiceDisabled) return true;
  }
  return false;
}

// Holds mu_ through the PowerShell runs and pauses, so other callers of Begin or End wait. On
// success the count goes up by one, and the caller owes one End for the returned shadow. On each
// failure after the lock is taken, services are restored if no other copy is in use.
Result<ShadowBegin> ShadowCopies::BeginShadowCopy(const std::string& sourcePath, Log& logger) {
  const std::string abs = platform_.AbsolutePath(sourcePath);
  auto parts = splitWindowsPath(abs);
  // Refused before the lock and before any service is touched, so there is nothing to undo.
  if (!parts || !platform_.checkShadowVolume(parts->drive)) return copyFailure(kShadowNotLocalText);
  const std::string drive = parts->drive;

  std::lock_guard<std::mutex> lock(mu_);
  shadowState state = loadShadowState();
  // Only the first copy needs this: while others are in use, the services are already enabled.
  if (active_ == 0) enableShadowServices(logger, state);

  const std::string script = shadowCreateScript(drive);
  ShadowCreateOutput created;
  std::string output;
  std::optional<Error> runErr;
  for (int attempt = 1; attempt <= kShadowCreateAttempts; ++attempt) {
    std::tie(output, runErr) = runPowerShell(script);
    created = parseShadowCreateOutput(output);
    // Code 9 means that another shadow copy operation is running, which may pass, so it alone is
    // retried. Success and all other results end the loop.
    if (created.code != 9) break;
    clock_.SleepFor(kShadowBusyPause);
  }

  // A zero code is not enough: without a valid id the shadow copy could not be deleted later, and
  // without a device path it could not be read.
  if (created.code == 0 && !created.id.empty() && !created.devicePath.empty()) {
    // Recorded before the link is made, so that a crash from here on leaves an id for the next
    // cleanup.
    state.shadows.push_back(created.id);
    saveShadowState(state);
    ensureShadowBaseDir();
    const std::string link = paths::Join(shadowBaseDir(), "link-" + randomHex(8));
    // The trailing backslash makes the target the root folder of the shadow volume; without it the
    // path names the device itself.
    Status made = platform_.CreateDirSymlink(link, created.devicePath + "\\");
    if (!made) {
      logger.Printf("  VSS: cannot create a link to the shadow copy: {}", made.error().Message());
      (void)deleteShadow(created.id);
      eraseValue(state.shadows, created.id);
      saveShadowState(state);
      if (active_ == 0) restoreShadowServices(logger, state);
      return copyFailure(
          fmt::format("Shadow copy (VSS) could not be created: {}.", made.error().Message()));
    }
    state.links.push_back(link);
    saveShadowState(state);
    ++active_;
    logger.Printf("  VSS: shadow copy of {} created ({})", drive, created.id);

    std::string rest = parts->rest;
    while (!rest.empty() && rest.back() == '\\') rest.pop_back();
    ShadowBegin begin;
    // For "C:\Data\" the rest is "\Data" and the path is link + "\Data". For "C:\" nothing
    // remains, and link + "\*" names the contents of the volume and not the link.
    begin.readPath = rest.empty() ? link + "\\*" : link + rest;
    // The shadow carries a pointer to this object, through which its Exists and End come back
    // here, so this object must outlive it.
    begin.shadow = shadowCopy{created.id, link, drive, sourcePath, this};
    return begin;
  }

  logger.Printf("  VSS: creating a shadow copy of {} failed: rc={} err={} output={}", drive,
                created.code, errText(runErr), Quote(TrimSpace(output)));
  // A shadow copy may exist even though its device path was missing or unusable; it was never
  // recorded, so it is removed now.
  if (!created.id.empty()) (void)deleteShadow(created.id);
  // Asked before the restore, which would set the services back to Disabled and make this answer
  // true for other failures as well.
  if (shadowServiceDisabled()) {
    if (active_ == 0) restoreShadowServices(logger, state);
    return copyFailure(kShadowServiceDisabledText);
  }
  std::string detail;
  // A negative code is taken as no return code from the script. The detail is then the script's
  // output, or the run error if it printed nothing, cut to 300 bytes.
  if (created.code >= 0) {
    detail = vssReturnCodeText(created.code);
  } else {
    detail = TrimSpace(output);
    if (detail.empty()) detail = errText(runErr);
    detail = cutUTF8(detail, 300);
  }
  if (active_ == 0) restoreShadowServices(logger, state);
  return copyFailure(fmt::format("Shadow copy (VSS) could not be created: {}.", detail));
}

// Reports a loss only on a clear "NO" line. A failed run or an unexpected answer counts as still
// present, so a passing PowerShell problem is not mistaken for a deleted shadow copy.
bool ShadowCopies::Exists(const shadowCopy& shadow, Log&) {
  auto [out, err] = runPowerShell(shadowExistsScript(shadow.id));
  if (err) return true;
  // Only the script's own answer counts: an error text echoes the script, 'NO' included.
  size_t at = 0;
  while (at <= out.size()) {
    size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    if (TrimSpace(std::string_view(out).substr(at, end - at)) == "NO") return false;
    at = end + 1;
  }
  return true;
}

// To be called once for each successful BeginShadowCopy, since each call with an id lowers the
// count. The state is read afresh under the lock, because other copies may have changed the file
// since this one began.
void ShadowCopies::End(const shadowCopy& shadow, Log& logger) {
  if (shadow.id.empty()) return;
  std::lock_guard<std::mutex> lock(mu_);
  shadowState state = loadShadowState();
  // The link goes first, while its target still exists.
  platform_.RemoveLink(shadow.link);
  eraseValue(state.links, shadow.link);
  Status del = deleteShadow(shadow.id);
  if (!del) {
    logger.Printf("  VSS: shadow copy {} could not be deleted now (will be retried at the next "
                  "agent start): {}",
                  shadow.id, del.error().Message());
  } else {
    // Only a confirmed deletion drops the id; after a failure it stays in the file for
    // CleanupShadowCopyLeftovers to retry.
    eraseValue(state.shadows, shadow.id);
    logger.Printf("  VSS: shadow copy of {} deleted", shadow.drive);
  }
  // Saved here because restoreShadowServices returns without saving when no service is recorded.
  saveShadowState(state);
  const int before = active_--;
  // With 3 copies in use, before is 3 and the services stay enabled for the other 2. At 1 or below
  // the count is set to 0, so a surplus call cannot leave it negative.
  if (before <= 1) {
    active_ = 0;
    restoreShadowServices(logger, state);
  }
}

// Must run before the first BeginShadowCopy: the state file does not tell leftovers from copies in
// use, so everything recorded is removed and the services are restored whatever the count says.
void ShadowCopies::CleanupShadowCopyLeftovers(Log& logger) {
  std::lock_guard<std::mutex> lock(mu_);
  shadowState state = loadShadowState();
  if (state.empty()) return;
  logger.Printf("VSS: undoing what a copy stopped in the middle left behind");
  for (const std::string& link : state.links) platform_.RemoveLink(link);
  state.links.clear();
  std::vector<std::string> failed;
  for (const std::string& id : state.shadows) {
    Status del = deleteShadow(id);
    if (!del) {
      logger.Printf("  VSS: shadow copy {} could not be deleted: {}", id, del.error().Message());
      failed.push_back(id);
    } else {
      logger.Printf("  VSS: leftover shadow copy {} deleted", id);
    }
  }
  // Ids that could not be deleted stay recorded, so the file remains and the next cleanup tries
  // them again.
  state.shadows = failed;
  saveShadowState(state);
  restoreShadowServices(logger, state);
}

// One per process, on the real machine: the shadow lock, the count of copies in use and the
// state file belong to the agent as a whole, not to one task's environment.
ShadowCopies& shadowCopies() {
  // Allocated once and not deleted, so owner pointers held by shadowCopy values stay valid while
  // static objects are destroyed at exit.
  static ShadowCopies* instance =
      new ShadowCopies(NativeShadowPlatform(), RealProcessRunner(), SystemClock());
  return *instance;
}

}  // namespace cvagent::archives
