#pragma once
// The ledger of recent copies in folder storages (path, size, digest) and the daily re-check
// that re-reads a rotating share of those that still exist, so a copy that rots in its
// storage is noticed within a month. Kept only while RECHECK_COPIES is on; the re-check
// reports, it never deletes anything.

#include <functional>
#include <string>

#include "common/clock.h"
#include "common/digest.h"
#include "common/error.h"
#include "protocol/env.h"

namespace cvagent::tasks {

// At most this many copies are kept; the oldest go first.
inline constexpr size_t kLedgerMaxCopies = 5000;
// A day's re-check reads this share of the ledger (1/30: each copy within a month).
inline constexpr size_t kRecheckShare = 30;

// "copy-ledger.json" in the data folder.
std::string CopyLedgerPath();

// Adds a checked copy to the ledger at `ledger` (a file of the agent's own).
Status RecordCopyIn(const std::string& ledger, const std::string& path, bool isFile,
                    const CopyDigest& digest, WallTime now, size_t maxCopies = kLedgerMaxCopies);
// The same in the agent's ledger, when RECHECK_COPIES is on; failures are logged only.
void RecordCopy(const Env& env, const std::string& path, bool isFile, const CopyDigest& digest);

// Re-reads the next share of the ledger when the last re-check is a day old or more. Each
// copy that differs now is logged and handed to `alarm`; missing copies are passed over.
// Returns how many copies were read.
Result<size_t> RecheckCopiesIn(const std::string& ledger, const Env& env, WallTime now,
                               const std::function<void(const std::string&)>& alarm);

// Runs the daily re-check in the background for the process's life, when RECHECK_COPIES
// is on; `alarm` writes to the Event Log.
void StartCopyRecheck(const Env& env, std::function<void(const std::string&)> alarm);

}  // namespace cvagent::tasks
