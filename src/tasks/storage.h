#pragma once
// The stack layout (a fixed number of generations per storage); whether a path may be
// written or deleted is common/pathrule's to say.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "common/log.h"
#include "common/paths.h"
#include "protocol/api.h"
#include "protocol/env.h"
#include "protocol/types.h"

namespace cvagent {
class DirHandle;
}  // namespace cvagent

namespace cvagent::protocol {
class ReportSender;
}  // namespace cvagent::protocol

namespace cvagent::tasks {

// The stack's incoming generation: "days" and "incoming" joined with the native separator,
// and its remote form.
std::string StackIncomingLocal();
inline constexpr const char* kStackIncomingRemote = "days/incoming";

// Rewrites a path inside days/incoming (either separator) to the same path in days/1.
std::string stackFinalPath(std::string_view path);

// The generation count of a task: retention_days when at least 1, else 1.
int64_t stackGenerations(const std::optional<int64_t>& retentionDays);

// Tests replace the folder rename of the shift (paths relative to the opened storage) to
// make one move fail or to stop the process half-way.
extern Status (*stackRenameForTest)(const DirHandle& root, const std::string& from,
                                    const std::string& to);

// Tests replace a remote generation move to stop the storage half-way through a shift.
extern Status (*remoteStackMoveForTest)(const Env& env, const std::string& from,
                                        const std::string& to,
                                        const protocol::Destination& d);

// Puts back the generations of a shift that was interrupted half-way (a crash, a kill) as
// the last reports described them, and removes what such a shift set aside. Preparation
// does this too.
Status StackRecover(const std::string& folder);
// At start-up: puts back every local shift that the last run left half-way.
void RecoverInterruptedStackShifts(Log& logger);
Status StackPrepare(const std::string& folder);
Status RemoteStackPrepare(const Env& env, const protocol::Destination& destination);
Status StackShift(const std::string& folder, const std::optional<int64_t>& retentionDays);
// Generation moves copy every object on some remotes: they run under the long transfer
// limit and post heartbeats through the environment's client.
Status RemoteStackShift(const Env& env, const std::optional<int64_t>& retentionDays,
                        const protocol::Destination& destination);
void StackDiscard(const std::string& folder);
void RemoteStackDiscard(const Env& env, const protocol::Destination& destination);

// Shifts or discards one storage's generations and reports the held results as that
// storage sees them (`view` gives the result at a position). The environment's client
// receives the reports and must be set.
void finishStackTask(const Env& env, bool remote, const std::string& folder,
                     const protocol::RunIDMap& runIDs,
                     const std::vector<protocol::AgentReportItem>& held, const protocol::Task& task,
                     const protocol::Destination& destination,
                     const std::function<protocol::AgentReportItem(size_t)>& view,
                     protocol::ReportSender* sender = nullptr);

// Output paths claimed by running jobs, so two units of a run never write the same file
// or folder (same base name, names that fold together, the same second). A claim lasts as
// long as the returned handle.
class OutputClaims {
 public:
  class Claim {
   public:
    Claim() = default;
    Claim(Claim&& other) noexcept;
    Claim& operator=(Claim&& other) noexcept;
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    ~Claim();

   private:
    friend class OutputClaims;
    OutputClaims* owner_ = nullptr;
    std::string key_;
  };
  // Fails with "another job of this run already writes %s" when the path is taken.
  Result<Claim> Take(const std::string& path);

 private:
  void release(const std::string& key);
  std::mutex mu_;
  std::set<std::string> taken_;
};
// The key under which a path is claimed: two paths with one key are one file.
std::string claimKey(std::string_view path, paths::Flavor flavor);

// The process-wide registry.
OutputClaims& outputClaims();

}  // namespace cvagent::tasks
