#pragma once
// Shadow copies: a snapshot of a source's volume, reached through a directory link, so
// that 7-Zip reads open files in a consistent state. Every change to the machine (snapshot,
// link, service start type) is written to a state file before or right after it is made,
// so that what a stopped agent left behind is undone at its next start.
//
// The logic is portable; what only Windows offers (volume types, links, the service
// manager) sits behind ShadowPlatform. PowerShell runs through a ProcessRunner.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "common/log.h"
#include "common/process.h"

namespace cvagent::archives {

inline constexpr Duration kPowerShellLimit = std::chrono::minutes(3);
inline constexpr int kShadowCreateAttempts = 3;
inline constexpr Duration kShadowBusyPause = std::chrono::seconds(15);
inline constexpr int kServiceManual = 3;
inline constexpr int kServiceDisabled = 4;
// The services shadow copies need, in the order they are enabled.
inline const std::vector<std::string> kShadowServices = {"VSS", "swprv"};

// One service opened through the service manager.
class ShadowService {
 public:
  virtual ~ShadowService() = default;
  virtual Result<int> StartType() = 0;
  virtual Status SetStartType(int startType) = 0;
  // True when the service is stopped.
  virtual Result<bool> Stopped() = 0;
  virtual Status Stop() = 0;
};

class ShadowServiceManager {
 public:
  virtual ~ShadowServiceManager() = default;
  virtual Result<std::unique_ptr<ShadowService>> Open(const std::string& name) = 0;
};

// The Windows facilities shadow copies need.
class ShadowPlatform {
 public:
  virtual ~ShadowPlatform() = default;
  // The path made absolute; unchanged when that fails.
  virtual std::string AbsolutePath(const std::string& path) = 0;
  // A fixed disk ("C:" + "\") whose file system is NTFS or ReFS.
  virtual bool checkShadowVolume(const std::string& drive) = 0;
  virtual Status CreateDirSymlink(const std::string& link, const std::string& target) = 0;
  // Removes the link itself, never what it points to.
  virtual void RemoveLink(const std::string& link) = 0;
  virtual Result<std::unique_ptr<ShadowServiceManager>> OpenServiceManager() = 0;
  // The PowerShell executable.
  virtual std::string PowerShellPath() = 0;
};

// This platform's implementation (vss_windows.cpp, vss_posix.cpp).
ShadowPlatform& NativeShadowPlatform();

// What the agent currently has on the machine, as kept in "vss-state.json".
struct shadowState {
  std::vector<std::string> shadows;
  std::vector<std::string> links;
  std::map<std::string, int> services;
  bool empty() const { return shadows.empty() && links.empty() && services.empty(); }
};

// The state file's JSON: keys in the order shadows, links, services; compact.
std::string shadowStateJSON(const shadowState& state);
// Unreadable text gives an empty state.
shadowState parseShadowState(std::string_view text);

struct WindowsPathParts {
  std::string drive;  // "C:"
  std::string rest;   // "" or starting with a backslash
};
std::optional<WindowsPathParts> splitWindowsPath(std::string_view path);

struct ShadowCreateOutput {
  int code = -1;
  std::string id;         // empty unless a valid snapshot ID
  std::string devicePath; // empty unless a valid snapshot device path
};
ShadowCreateOutput parseShadowCreateOutput(std::string_view output);
bool validShadowID(std::string_view id);
bool validShadowDevicePath(std::string_view dev);
std::string vssReturnCodeText(int code);

// The PowerShell scripts.
std::string shadowCreateScript(const std::string& drive);
std::string shadowDeleteScript(const std::string& id);
std::string shadowExistsScript(const std::string& id);
// The arguments PowerShell runs a script with.
std::vector<std::string> powerShellArgs(const std::string& script);

std::string shadowLostMessage(const std::string& sourcePath);

inline constexpr const char* kShadowNotLocalText =
    "Shadow copy (VSS) is not available for this path: it is not a local NTFS or ReFS disk. "
    "Network folders and FAT drives are not supported.";
inline constexpr const char* kShadowServiceDisabledText =
    "Shadow copy (VSS) failed: the Volume Shadow Copy service is disabled and could not be "
    "started, possibly by Group Policy. Allow the service on this machine.";

class ShadowCopies;

// One snapshot in use.
struct shadowCopy {
  std::string id;
  std::string link;
  std::string drive;
  std::string source;
  ShadowCopies* owner = nullptr;

  // An absent snapshot, or a check that cannot be run, counts as existing.
  bool Exists(Log& logger) const;
  void End(Log& logger) const;
};

struct ShadowBegin {
  shadowCopy shadow;
  std::string readPath;  // what 7-Zip reads instead of the source path
};

// The shadow lock, the active count and the state file of one agent.
class ShadowCopies {
 public:
  // `baseDir` empty: the cvvss folder next to the temporary-files folder.
  ShadowCopies(ShadowPlatform& platform, ProcessRunner& runner, Clock& clock,
               std::string baseDir = {});

  // Every error is a copyFailure.
  Result<ShadowBegin> BeginShadowCopy(const std::string& sourcePath, Log& logger);
  bool Exists(const shadowCopy& shadow, Log& logger);
  void End(const shadowCopy& shadow, Log& logger);
  void CleanupShadowCopyLeftovers(Log& logger);

  std::string shadowBaseDir() const;
  std::string shadowStatePath() const;
  int ActiveCount();

 private:
  std::pair<std::string, std::optional<Error>> runPowerShell(const std::string& script);
  Status deleteShadow(const std::string& id);
  shadowState loadShadowState();
  void saveShadowState(const shadowState& state);
  void ensureShadowBaseDir();
  void enableShadowServices(Log& logger, shadowState& state);
  void restoreShadowServices(Log& logger, shadowState& state);
  bool shadowServiceDisabled();

  ShadowPlatform& platform_;
  ProcessRunner& runner_;
  Clock& clock_;
  std::string baseDir_;
  std::mutex mu_;  // the shadow lock
  int active_ = 0;
};

// The process-wide instance on the real platform.
ShadowCopies& shadowCopies();
inline void CleanupShadowCopyLeftovers(Log& logger) {
  shadowCopies().CleanupShadowCopyLeftovers(logger);
}

}  // namespace cvagent::archives
