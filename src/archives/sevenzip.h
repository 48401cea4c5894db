#pragma once
// Every run of the 7-Zip console program goes through here: the command line (names after
// "--", long-path and switch-safe), the password channel, the bounded messages, the
// wrong-password verdict, and "unpack, then take the first name".

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archives/sevenzip_password.h"
#include "common/clock.h"
#include "common/error.h"
#include "common/log.h"
#include "common/process.h"
#include "common/tooloutput.h"
#include "protocol/env.h"

namespace cvagent::archives {

// Encrypting, compressing and extracting runs may take as long as a dump.
inline constexpr Duration kSevenZipLimit = std::chrono::hours(48);

// How much of each end of a long error log goes into a report.
inline constexpr std::size_t kSevenZipReportKeep = kToolOutputKeep;

// The password part for a 7-Zip path and a password (tests replace the self-test).
using SevenZipPasswordFn = std::function<Result<SevenZipPassword>(const std::string& sevenZipPath,
                                                                  const std::string& password)>;

// One 7-Zip call.
struct SevenZipCall {
  std::vector<std::string> switches;       // the command first: {"x", "-y", "-o<folder>"}
  std::vector<std::string> afterPassword;  // switches that follow the password part
  std::vector<std::string> names;          // the archive, then its sources; given after "--"
  // Names are literal ("-spd"): "*" and "?" in them never pick up other files. Off only
  // where wildcards are meant (exclusion patterns, a whole shadow-copied volume).
  bool literalNames = true;
  // Empty or none: no encryption.
  std::optional<std::string> password;
  SevenZipOp op = SevenZipOp::kRead;
  SevenZipPasswordFn passwordFor;  // sevenZipPasswordArg for `op` when empty
  std::string logPrefix;           // of the line that says the password is on the command line
};

// The process spec for `call`: program, 7-Zip's own command-line rule, arguments (the
// password part after the switches) and standard input. Output, limit and heartbeats are the
// caller's. Fails, without showing the password, when the password cannot reach 7-Zip.
Result<ProcessSpec> SevenZipSpec(const std::string& sevenZipPath, const SevenZipCall& call,
                                 Log& logger);

// A path as one name for 7-Zip: one starting with '-' or '@' (a switch, a list file) is given
// in its absolute form, and long paths in the form that passes 260 characters on Windows.
std::string sevenZipName(const std::string& path);

struct SevenZipOutcome {
  // Absent when 7-Zip ended with exit status 0: the start error, "exit status N", or
  // "exit status 1" for a run killed at its limit.
  std::optional<Error> error;
  std::string text;  // 7-Zip's messages, decoded, trimmed and bounded
  bool timedOut = false;
  bool wrongPassword = false;  // the messages say the password was wrong
};

// Runs `call` to its end, posting `activity` with 7-Zip's own percentage as a heartbeat while
// it runs (none when the environment has no client). The error is the password refusal:
// 7-Zip did not run.
Result<SevenZipOutcome> RunSevenZip(const Env& env, const std::string& sevenZipPath,
                                    const SevenZipCall& call, const std::string& activity,
                                    Duration limit = kSevenZipLimit);

// "<messages> (<error>)", with "wrong decryption password" for the messages when they say so
// and `passwordGiven`.
std::string sevenZipFailureText(const SevenZipOutcome& outcome, bool passwordGiven);

// What "unpack, then take the first name" found.
struct SevenZipUnpacked {
  enum class Step { kDone, kFolder, kPassword, kRun, kEmpty };
  Step step = Step::kDone;
  std::string why;          // kFolder, kPassword: the reason
  SevenZipOutcome outcome;  // kRun
  std::string first;        // kDone: the path of the first entry by name
};

// Unpacks `archive` into the folder `folder` (made owner-only) and gives the path of the first
// entry by name: the copies the agent makes hold one file or folder.
SevenZipUnpacked UnpackFirst(const Env& env, const std::string& sevenZipPath,
                             const std::string& archive, const std::string& folder,
                             const std::optional<std::string>& password,
                             const SevenZipPasswordFn& passwordFor, const std::string& logPrefix,
                             const std::string& activity, Duration limit = kSevenZipLimit);

// True when 7-Zip's output says a test or an extraction failed on the password.
bool sevenZipWrongPassword(std::string_view output);

}  // namespace cvagent::archives
