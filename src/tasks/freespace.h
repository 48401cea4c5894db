#pragma once
// Refusing a copy before it fills the disk it is written to: the unit's size is estimated
// before it starts and compared with the free space of the folder it writes into.

#include <cstdint>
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

// Fails, as a copyFailure whose text goes to the server as it stands, when `dir` has less
// free space than a copy of about `estimate` bytes needs: "Not enough free space in
// <shownFolder> for <what>: ...". Free space that cannot be measured is logged (with
// `label`) and lets the copy go ahead. Passes at once while the check is off.
Status CheckFreeSpace(const Env& env, const std::string& label, const DirHandle& dir,
                      const std::string& shownFolder, uint64_t estimate, const std::string& what);
// The same for the folder `folder`, opened for the measurement.
Status CheckFreeSpaceAt(const Env& env, const std::string& label, const std::string& folder,
                        uint64_t estimate, const std::string& what);

// Logs that the copy of `label` goes ahead unchecked because its size could not be estimated.
void LogNoEstimate(const Env& env, const std::string& label, const std::string& why);

}  // namespace cvagent::tasks
