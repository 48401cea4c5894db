#include "archives/sevenzip_password.h"

#include <filesystem>
#include <system_error>
#include <thread>

#include "common/cp866.h"
#include "common/crypto.h"
#include "common/fs.h"
#include "common/paths.h"
#include "tasks/tempdir.h"

namespace cvagent::archives {

namespace {

// Only ever protect the throw-away self-test archives.
constexpr const char* kTestPassword = "Corvane-Check-7zip";
constexpr const char* kOtherPassword = "Corvane-Wrong-Pass";
// Letters of two scripts, so that a 7-Zip decoding standard input in any one code page
// reads it as another password.
constexpr const char* kNonAsciiTestPassword =
    "\xd0\x9a\xd0\xbe\xd1\x80\xd0\xb2\xd0\xb5\xd0\xb9\xd0\xbd-Pr\xc3\xbc"
    "fung-\xc3\xa9t\xc3\xa9-7";  // "Корвейн-Prüfung-été-7"

enum class PasswordKind { kPrintableAscii, kNonAscii, kArgumentOnly };

PasswordKind kindOf(const std::string& s) {
  bool ascii = true;
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7F) return PasswordKind::kArgumentOnly;
    if (c > 0x7F) ascii = false;
  }
  if (ascii) return PasswordKind::kPrintableAscii;
  return isValidUTF8(s) ? PasswordKind::kNonAscii : PasswordKind::kArgumentOnly;
}

std::optional<std::string> makeTestFolder(const std::string& root) {
  namespace fs = std::filesystem;
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::string dir = paths::Join(root, "7zcheck-" + randomHex(8));
    std::error_code ec;
    if (fs::create_directory(FsPath(dir), ec) && !ec) return dir;
    if (attempt == 0) {
      fs::create_directories(FsPath(root), ec);
      fs::permissions(FsPath(root), fs::perms::owner_all, fs::perm_options::replace, ec);
    }
  }
  return std::nullopt;
}

// The forms one class of passwords may use with this 7-Zip.
struct ClassVerdict {
  bool settled = false;
  bool create = false;
  SevenZipReadForm read = SevenZipReadForm::kArgument;
};

// Runs 7-Zip in the test folder. A run that never started or ran out of time is the
// agent's failure, not 7-Zip's answer: it marks the whole test as unsettled.
class SelfTestRuns {
 public:
  SelfTestRuns(const std::string& program, ProcessRunner& runner, const std::string& dir,
               Duration limit)
      : program_(program), runner_(runner), dir_(dir), limit_(limit) {}

  bool faulted() const { return faulted_; }

  // True when 7-Zip started and ended with exit code 0.
  bool Run(std::vector<std::string> args, std::optional<std::string> input) {
    if (faulted_) return false;
    ProcessSpec spec;
    spec.program = program_;
    spec.args = std::move(args);
    spec.workDir = dir_;
    spec.stdinText = std::move(input);
    spec.output = OutputMode::kDiscard;
    spec.timeout = limit_;
    ProcessResult r = runner_.Run(spec);
    if (!r.started || r.timedOut) faulted_ = true;
    return r.started && !r.timedOut && r.ok();
  }

  // Opens with `pw` and refuses another password, or a form that ignored the password
  // would pass as working.
  bool EncryptedWith(const std::string& archive, const std::string& pw) {
    return Run({"t", "-y", "-p" + pw, "-spd", "--", archive}, std::nullopt) &&
           !Run({"t", "-y", std::string("-p") + kOtherPassword, "-spd", "--", archive},
                std::nullopt) &&
           !faulted_;
  }

  // One class of passwords: an archive made with the password as an argument must open,
  // or 7-Zip cannot work here at all; then the standard-input forms are tried against the
  // argument form in both directions.
  ClassVerdict Check(const std::string& tag, const std::string& pw) {
    ClassVerdict v;
    const std::string byArg = tag + "-arg.7z";
    const std::string byInput = tag + "-in.7z";
    if (!Run({"a", "-t7z", "-mx0", "-y", "-p" + pw, "-mhe=on", "-spd", "--", byArg, "check.txt"},
             std::nullopt) ||
        !EncryptedWith(byArg, pw)) {
      return v;
    }
    v.create = Run({"a", "-t7z", "-mx0", "-y", "-p", "-mhe=on", "-spd", "--", byInput, "check.txt"},
                   pw + "\n" + pw + "\n") &&
               EncryptedWith(byInput, pw);
    if (Run({"t", "-y", "-p", "-spd", "--", byArg}, pw + "\n")) {
      v.read = SevenZipReadForm::kBareP;
    } else if (Run({"t", "-y", "-spd", "--", byArg}, pw + "\n")) {
      v.read = SevenZipReadForm::kNoP;
    }
    v.settled = !faulted_;
    return v;
  }

 private:
  const std::string& program_;
  ProcessRunner& runner_;
  const std::string& dir_;
  Duration limit_;
  bool faulted_ = false;
};

}  // namespace

SevenZipStdinVerdict runSevenZipStdinSelfTest(const std::string& sevenZipPath,
                                              ProcessRunner& runner,
                                              const std::string& tempRoot, Duration limit) {
  SevenZipStdinVerdict unsettled;
  unsettled.settled = false;
  std::optional<std::string> dir = makeTestFolder(tempRoot.empty() ? tasks::tempBase() : tempRoot);
  if (!dir) return unsettled;
  struct Cleanup {
    std::string dir;
    ~Cleanup() {
      // Windows may keep the folder busy for a moment after 7-Zip, which ran in it, ended.
      for (int i = 0; i < 30; ++i) {
        if (RemoveTree(dir).ok() && !PathExists(dir)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
  } cleanup{*dir};

  if (!WritePrivateFile(paths::Join(*dir, "check.txt"), "corvane").ok()) return unsettled;

  SelfTestRuns runs(sevenZipPath, runner, *dir, limit);
  // The ASCII check's own argument form failing says nothing about standard input.
  const ClassVerdict ascii = runs.Check("a", kTestPassword);
  if (!ascii.settled) return unsettled;
  // Once 7-Zip works here, a non-ASCII password it refuses even as an argument is its answer.
  const ClassVerdict other = runs.Check("u", kNonAsciiTestPassword);
  if (runs.faulted()) return unsettled;

  SevenZipStdinVerdict v;
  v.create = ascii.create;
  v.read = ascii.read;
  // Only where both directions agree: made on standard input, opened by argument (create),
  // and made by argument, opened from standard input (read).
  v.createNonAscii = other.create;
  v.readNonAscii = other.read;
  return v;
}

SevenZipStdinChecks::SevenZipStdinChecks(SevenZipStdinTest test) : test_(std::move(test)) {}

SevenZipStdinVerdict SevenZipStdinChecks::Verdict(const std::string& sevenZipPath) {
  std::unique_lock<std::mutex> lock(mu_);
  Entry& entry = entries_[sevenZipPath];  // std::map keeps references valid
  if (entry.settled) return entry.verdict;
  if (entry.running) {
    // Share the outcome of the test that is running now.
    const uint64_t waitFor = entry.finishedRuns + 1;
    cv_.wait(lock, [&] { return entry.finishedRuns >= waitFor; });
    return entry.verdict;
  }
  entry.running = true;
  lock.unlock();
  SevenZipStdinVerdict v;
  try {
    v = test_(sevenZipPath);
  } catch (...) {
    v = SevenZipStdinVerdict{};
    v.settled = false;
  }
  lock.lock();
  entry.verdict = v;
  entry.settled = v.settled;
  entry.running = false;
  ++entry.finishedRuns;
  cv_.notify_all();
  return v;
}

SevenZipStdinChecks& sevenZipStdinChecks() {
  // The verdicts are the process's, whoever asks first: they describe a 7-Zip program on
  // this machine, so they are found with the real one.
  static SevenZipStdinChecks checks(
      [](const std::string& path) { return runSevenZipStdinSelfTest(path, RealProcessRunner()); });
  return checks;
}

SevenZipStdinVerdict sevenZipStdinWorks(const std::string& sevenZipPath) {
  return sevenZipStdinChecks().Verdict(sevenZipPath);
}

SevenZipPassword sevenZipPasswordArg(const std::string& sevenZipPath, const std::string& password,
                                     SevenZipOp op, const SevenZipStdinTest& test) {
  SevenZipPassword out;
  if (password.empty()) return out;
  const PasswordKind kind = kindOf(password);
  if (kind != PasswordKind::kArgumentOnly) {
    const SevenZipStdinVerdict v = test(sevenZipPath);
    const bool ascii = kind == PasswordKind::kPrintableAscii;
    // An unsettled verdict has every form at "argument", but say so plainly.
    const bool create = v.settled && (ascii ? v.create : v.createNonAscii);
    const SevenZipReadForm read = !v.settled ? SevenZipReadForm::kArgument
                                  : ascii    ? v.read
                                             : v.readNonAscii;
    if (op == SevenZipOp::kCreate && create) {
      out.args = {"-p"};
      out.input = password + "\n" + password + "\n";
      return out;
    }
    if (op == SevenZipOp::kRead && read == SevenZipReadForm::kBareP) {
      out.args = {"-p"};
      out.input = password + "\n" + password + "\n";
      return out;
    }
    if (op == SevenZipOp::kRead && read == SevenZipReadForm::kNoP) {
      out.input = password + "\n";
      return out;
    }
  }
  out.args = {"-p" + password};
  return out;
}

bool sevenZipPasswordOnCommandLine(const std::vector<std::string>& args) {
  for (const std::string& a : args) {
    if (a.size() > 2 && a.compare(0, 2, "-p") == 0) return true;
  }
  return false;
}

void logSevenZipPasswordOnCommandLine(Log& logger, const std::string& linePrefix,
                                      const std::vector<std::string>& args) {
  if (!sevenZipPasswordOnCommandLine(args)) return;
  logger.Printf(
      "{}the password goes to 7-Zip on its command line (standard input cannot carry "
      "it for this password and 7-Zip), where local users may see it while 7-Zip runs",
      linePrefix);
}

}  // namespace cvagent::archives
