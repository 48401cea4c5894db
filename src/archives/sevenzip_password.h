#pragma once
// How a password reaches 7-Zip. On standard input where this 7-Zip has shown that it reads
// it from there, so the password never shows in the process list; as "-p<password>" on the
// command line only where no standard-input form works.
//
// 7-Zip 26 reads a password for creating from standard input after a bare "-p", but when
// testing or extracting a bare "-p" fails; there it reads the password from standard input
// only when no "-p" is given at all. So creating and reading are checked separately.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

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
  bool create = false;  // "-p" with two input lines creates an archive with that password
  SevenZipReadForm read = SevenZipReadForm::kArgument;

  bool operator==(const SevenZipStdinVerdict&) const = default;
};

// The password part of one 7-Zip run: `args` (none or one) go where the caller puts its
// password switch; `input`, when set, becomes the run's standard input.
struct SevenZipPassword {
  std::vector<std::string> args;
  std::optional<std::string> input;
};

using SevenZipStdinTest = std::function<SevenZipStdinVerdict(const std::string& sevenZipPath)>;

// Runs the self-test in a fresh folder below `tempRoot` (tempBase() when empty).
SevenZipStdinVerdict runSevenZipStdinSelfTest(const std::string& sevenZipPath,
                                              ProcessRunner& runner = RealProcessRunner(),
                                              const std::string& tempRoot = {},
                                              Duration limit = std::chrono::seconds(30));

// The verdicts per executable path (exactly as configured): each path is tested once, and
// concurrent first callers wait for that one test.
class SevenZipStdinChecks {
 public:
  explicit SevenZipStdinChecks(SevenZipStdinTest test);
  SevenZipStdinVerdict Verdict(const std::string& sevenZipPath);

 private:
  struct Entry {
    std::once_flag once;
    SevenZipStdinVerdict verdict;
  };
  SevenZipStdinTest test_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Entry>> entries_;
};

// The process-wide table, testing with the real 7-Zip runs.
SevenZipStdinChecks& sevenZipStdinChecks();

// The process-wide verdict for a 7-Zip path.
SevenZipStdinVerdict sevenZipStdinWorks(const std::string& sevenZipPath);

// The password part for `op`. An empty password gives nothing. A password with any byte
// outside printable ASCII always travels as "-p<password>" and never runs the self-test.
SevenZipPassword sevenZipPasswordArg(const std::string& sevenZipPath, const std::string& password,
                                     SevenZipOp op, const SevenZipStdinTest& test = sevenZipStdinWorks);

}  // namespace cvagent::archives
