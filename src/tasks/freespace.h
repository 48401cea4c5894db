#pragma once
// Refusing a copy before it fills the disk it is written to: the unit's size is estimated
// before it starts and compared with the free space of the folder it writes into.

#include <cstdint>
#include <memory>
#include <string>

#include "common/dirhandle.h"
#include "common/error.h"
#include "protocol/env.h"

namespace cvagent::tasks {

// The estimates are rough (a database's size on disk, sources before compression) and the
// volume is shared with the server's other programs, which must not be left with a full
// disk: a copy needs its estimate plus a tenth, plus a fixed reserve kept free.
inline constexpr uint64_t kFreeSpaceMarginPercent = 10;
inline constexpr uint64_t kFreeSpaceReserve = uint64_t{64} << 20;
uint64_t SpaceNeededFor(uint64_t estimate);

// "512 B", "12.0 KiB", "340.5 MiB", "1.2 GiB", "3.0 TiB".
std::string SizeText(uint64_t bytes);

// FREE_SPACE_CHECK is not false.
bool FreeSpaceCheckOn();

// Room a running unit still needs on a volume, held while it lives: units that start
// meanwhile on the same volume count what it has yet to write, since the free space they
// see does not show it yet.
class SpaceClaim {
 public:
  ~SpaceClaim();
  SpaceClaim(const SpaceClaim&) = delete;
  SpaceClaim& operator=(const SpaceClaim&) = delete;
  // A path whose size (a file, or a folder's files) counts as written of the claim; a
  // missing one counts nothing.
  void Track(const std::string& path);

  struct Entry;

 private:
  friend struct SpaceClaims;
  explicit SpaceClaim(Entry* entry) : entry_(entry) {}
  Entry* entry_;
};

// Fails, as a copyFailure whose text goes to the server as it stands, when `dir` has less
// free space than a copy of about `estimate` bytes needs, beside what the units already
// running on that volume still have to write: "Not enough free space in <shownFolder> for
// <what>: ...". Free space that cannot be measured is logged (with `label`) and lets the
// copy go ahead. Passes at once while the check is off.
Status CheckFreeSpace(const Env& env, const std::string& label, const DirHandle& dir,
                      const std::string& shownFolder, uint64_t estimate, const std::string& what);
// The same, and on success claims `estimate` on the volume for as long as the claim lives.
// Null (and no failure) when the check is off or the free space could not be measured.
Result<std::shared_ptr<SpaceClaim>> ClaimFreeSpace(const Env& env, const std::string& label,
                                                   const DirHandle& dir,
                                                   const std::string& shownFolder,
                                                   uint64_t estimate, const std::string& what);
// ClaimFreeSpace for the folder `folder`, opened for the measurement.
Result<std::shared_ptr<SpaceClaim>> ClaimFreeSpaceAt(const Env& env, const std::string& label,
                                                     const std::string& folder,
                                                     uint64_t estimate, const std::string& what);

// Logs that the copy of `label` goes ahead unchecked because its size could not be estimated.
void LogNoEstimate(const Env& env, const std::string& label, const std::string& why);

}  // namespace cvagent::tasks
