#pragma once
// How a password reaches 7-Zip. On standard input where this 7-Zip has shown that it reads
// it from there, so the password never shows in the process list; as "-p<password>" on the
// command line only where no standard-input form works.
//
// 7-Zip 26 reads a password for creating from standard input after a bare "-p", but when
// testing or extracting a bare "-p" fails; there it reads the password from standard input
// only when no "-p" is given at all. So creating and reading are checked separately.
//
// Windows 7-Zip decodes a password read from standard input in the OEM code page, and its
// command line by rules of its own: a double quote there is never part of an argument. A
// non-ASCII password therefore goes on standard input in the OEM code page, where every
// character has its exact form there and archives made and read either way were seen to
// open with each other; a password that neither way can carry is refused, never changed.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/log.h"
#include "common/process.h"

namespace cvagent::archives {

// What the caller does with the archive.
enum class SevenZipOp {
  kCreate,  // "a"
  kRead,    // "t" or "x"
};

// How reading an encrypted archive takes its password from standard input.
enum class SevenZipReadForm {
  kArgument,  // no standard-input form works: "-p<password>"
  kBareP,     // "-p" and the password on standard input
  kNoP,       // no password switch; 7-Zip asks and reads standard input
};

// The self-test's findings for one 7-Zip executable.
struct SevenZipStdinVerdict {
  // Printable ASCII passwords.
  bool create = false;  // "-p" with two input lines creates an archive with that password
  SevenZipReadForm read = SevenZipReadForm::kArgument;
  // Passwords with characters outside ASCII, sent in the console input's code page
  // (EncodeConsoleInput). False where no test password can be written in that code page.
  bool createNonAscii = false;
  SevenZipReadForm readNonAscii = SevenZipReadForm::kArgument;
  // False when the test learned nothing because of a failure of its own (no test folder,
  // 7-Zip could not be started or ran out of time, or it could not even make and open an
  // archive with the password as an argument). Such an outcome is not kept: the next use
  // tests again, and this use passes the password as an argument.
  bool settled = true;

  bool operator==(const SevenZipStdinVerdict&) const = default;
};

// The password part of one 7-Zip run: `args` (none or one) go where the caller puts its
// password switch; `input`, when set, becomes the run's standard input.
struct SevenZipPassword {
  std::vector<std::string> args;
  std::optional<std::string> input;
};

using SevenZipStdinTest = std::function<SevenZipStdinVerdict(const std::string& sevenZipPath)>;

// What each way to 7-Zip can carry on this system; tests give other systems' rules.
struct SevenZipChannels {
  // Why a text cannot be one 7-Zip argument unchanged, or empty (CommandLineRefusal).
  std::function<std::string(std::string_view)> argumentRefusal;
  // The standard-input bytes 7-Zip reads as a non-ASCII text, or none (EncodeConsoleInput).
  std::function<std::optional<std::string>(std::string_view)> inputBytes;
  std::string inputCodePage;  // for messages (ConsoleInputCodePageName)
};

const SevenZipChannels& nativeSevenZipChannels();

// The self-test's non-ASCII password: the first of a few texts in different scripts whose
// every character `inputBytes` can write, or none (non-ASCII passwords then never use
// standard input).
std::optional<std::string> sevenZipNonAsciiTestPassword(const SevenZipChannels& channels);

// Runs the self-test in a fresh folder below `tempRoot` (tempBase() when empty).
SevenZipStdinVerdict runSevenZipStdinSelfTest(const std::string& sevenZipPath,
                                              ProcessRunner& runner,
                                              const std::string& tempRoot = {},
                                              Duration limit = std::chrono::seconds(30));

// The verdicts per executable path (exactly as configured). A settled verdict is kept for
// the life of the process; concurrent callers wait for the one test that runs and share its
// outcome, settled or not.
class SevenZipStdinChecks {
 public:
  explicit SevenZipStdinChecks(SevenZipStdinTest test);
  SevenZipStdinVerdict Verdict(const std::string& sevenZipPath);
  // How many callers wait for a test another caller runs (for tests).
  int WaitingForTest();

 private:
  struct Entry {
    bool running = false;
    bool settled = false;
    uint64_t finishedRuns = 0;
    SevenZipStdinVerdict verdict;
  };
  SevenZipStdinTest test_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Entry> entries_;
  int waiting_ = 0;
};

// The process-wide table, testing with the real 7-Zip runs.
SevenZipStdinChecks& sevenZipStdinChecks();

// The process-wide verdict for a 7-Zip path.
SevenZipStdinVerdict sevenZipStdinWorks(const std::string& sevenZipPath);

// The password part for `op`. An empty password gives nothing. A password that cannot
// travel on standard input (a control character, or a character outside the console input's
// code page) never runs the self-test and goes as "-p<password>". A password that neither
// way can carry unchanged (on Windows, a double quote where standard input is out) gives an
// error that says why without showing the password.
Result<SevenZipPassword> sevenZipPasswordArg(
    const std::string& sevenZipPath, const std::string& password, SevenZipOp op,
    const SevenZipStdinTest& test = sevenZipStdinWorks,
    const SevenZipChannels& channels = nativeSevenZipChannels());

// True when `args` carry a password glued to "-p", visible on 7-Zip's command line.
bool sevenZipPasswordOnCommandLine(const std::vector<std::string>& args);

// Logs one line (`linePrefix` first, never the password) when `args` carry the password on
// 7-Zip's command line.
void logSevenZipPasswordOnCommandLine(Log& logger, const std::string& linePrefix,
                                      const std::vector<std::string>& args);

}  // namespace cvagent::archives
