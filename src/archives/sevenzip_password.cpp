#include "archives/sevenzip_password.h"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>
#include <thread>

#include "common/cleanup.h"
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
// Non-ASCII test passwords, one of which the console input's code page must write: letters
// of two scripts first, so that a 7-Zip decoding UTF-8 input in any one code page reads it
// as another password, then one for each family of OEM code pages. Each holds letters that
// the other code pages of its family, or the ANSI page, write as other bytes.
constexpr const char* kNonAsciiTestPasswords[] = {
    "\xd0\x9a\xd0\xbe\xd1\x80\xd0\xb2\xd0\xb5\xd0\xb9\xd0\xbd-Pr\xc3\xbc"
    "fung-\xc3\xa9t\xc3\xa9-7",  // "Корвейн-Prüfung-été-7"
    "Pr\xc3\xbc"
    "fung-\xc3\xa9t\xc3\xa9-Gr\xc3\xb6\xc3\x9f"
    "e-7",  // "Prüfung-été-Größe-7"
    "\xd0\x9a\xd0\xbe\xd1\x80\xd0\xb2\xd0\xb5\xd0\xb9\xd0\xbd-\xd0\xbf\xd1\x80\xd0\xbe"
    "\xd0\xb1\xd0\xb0-7",                                          // "Корвейн-проба-7"
    "\xce\x9a\xce\xbf\xcf\x81\xce\xb2\xce\xb5\xce\xb9\xce\xbd-7",  // "Κορβειν-7"
    "\xd7\xa7\xd7\x95\xd7\xa8\xd7\x91\xd7\x9f-7",                  // "קורבן-7"
    "\xd9\x83\xd9\x88\xd8\xb1\xd9\x81\xd8\xa7\xd9\x86-7",          // "كورفان-7"
    "\xe0\xb8\x97\xe0\xb8\x94\xe0\xb8\xaa\xe0\xb8\xad\xe0\xb8\x9a-7",   // "ทดสอบ-7"
    "\xe7\xa2\xba\xe8\xaa\x8d-\xe3\x83\x86\xe3\x82\xb9\xe3\x83\x88-7",  // "確認-テスト-7"
    "\xe6\xa3\x80\xe6\x9f\xa5-7",                                       // "检查-7"
    "\xed\x99\x95\xec\x9d\xb8-7",                                       // "확인-7"
    "\xe6\xaa\xa2\xe6\x9f\xa5-7",                                       // "檢查-7"
};

bool hasControl(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

bool isAscii(std::string_view s) {
  for (unsigned char c : s) {
    if (c > 0x7F) return false;
  }
  return true;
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
    spec.commandLine = CommandLineRule::kSevenZip;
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
  // or 7-Zip cannot work here at all; then the standard-input forms, sending `input` (the
  // password as standard input writes it), are tried against the argument form in both
  // directions.
  ClassVerdict Check(const std::string& tag, const std::string& pw, const std::string& input) {
    ClassVerdict v;
    const std::string byArg = tag + "-arg.7z";
    const std::string byInput = tag + "-in.7z";
    if (!Run({"a", "-t7z", "-mx0", "-y", "-p" + pw, "-mhe=on", "-spd", "--", byArg, "check.txt"},
             std::nullopt) ||
        !EncryptedWith(byArg, pw)) {
      return v;
    }
    v.create = Run({"a", "-t7z", "-mx0", "-y", "-p", "-mhe=on", "-spd", "--", byInput, "check.txt"},
                   input + "\n" + input + "\n") &&
               EncryptedWith(byInput, pw);
    if (Run({"t", "-y", "-p", "-spd", "--", byArg}, input + "\n")) {
      v.read = SevenZipReadForm::kBareP;
    } else if (Run({"t", "-y", "-spd", "--", byArg}, input + "\n")) {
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
  std::optional<std::string> dir;
  if (tempRoot.empty()) {
    // In the temp base only when it is the agent's own folder, never through a link.
    if (auto made = tasks::newWorkFolder("7zcheck-" + randomHex(8))) dir = *made;
  } else {
    dir = makeTestFolder(tempRoot);
  }
  if (!dir) return unsettled;
  Cleanup removeDir([folder = *dir] {
    // Windows may keep the folder busy for a moment after 7-Zip, which ran in it, ended.
    for (int i = 0; i < 30; ++i) {
      if (RemoveTree(folder).ok() && !PathExists(folder)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });

  if (!WritePrivateFile(paths::Join(*dir, "check.txt"), "corvane").ok()) return unsettled;

  SelfTestRuns runs(sevenZipPath, runner, *dir, limit);
  // The ASCII check's own argument form failing says nothing about standard input.
  const ClassVerdict ascii = runs.Check("a", kTestPassword, kTestPassword);
  if (!ascii.settled) return unsettled;

  SevenZipStdinVerdict v;
  v.create = ascii.create;
  v.read = ascii.read;
  const SevenZipChannels& channels = nativeSevenZipChannels();
  if (const std::optional<std::string> other = sevenZipNonAsciiTestPassword(channels)) {
    // Once 7-Zip works here, a non-ASCII password it refuses even as an argument is its
    // answer. Only where both directions agree: made on standard input, opened by argument
    // (create), and made by argument, opened from standard input (read).
    const ClassVerdict nonAscii = runs.Check("u", *other, *channels.inputBytes(*other));
    if (runs.faulted()) return unsettled;
    v.createNonAscii = nonAscii.create;
    v.readNonAscii = nonAscii.read;
  }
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
    ++waiting_;
    cv_.wait(lock, [&] { return entry.finishedRuns >= waitFor; });
    --waiting_;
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

int SevenZipStdinChecks::WaitingForTest() {
  std::lock_guard<std::mutex> g(mu_);
  return waiting_;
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

const SevenZipChannels& nativeSevenZipChannels() {
  static const SevenZipChannels channels{
      [](std::string_view arg) { return CommandLineRefusal(CommandLineRule::kSevenZip, arg); },
      [](std::string_view text) { return EncodeConsoleInput(text); }, ConsoleInputCodePageName()};
  return channels;
}

std::optional<std::string> sevenZipNonAsciiTestPassword(const SevenZipChannels& channels) {
  for (const char* pw : kNonAsciiTestPasswords) {
    if (channels.inputBytes(pw)) return std::string(pw);
  }
  return std::nullopt;
}

Result<SevenZipPassword> sevenZipPasswordArg(const std::string& sevenZipPath,
                                             const std::string& password, SevenZipOp op,
                                             const SevenZipStdinTest& test,
                                             const SevenZipChannels& channels) {
  SevenZipPassword out;
  if (password.empty()) return out;
  const bool ascii = isAscii(password);
  // Why standard input cannot carry it, when it cannot.
  std::string noInput;
  std::optional<std::string> input;
  if (hasControl(password)) {
    noInput = "it holds a control character, which cannot travel on standard input";
  } else if (ascii) {
    input = password;
  } else if ((input = channels.inputBytes(password)); !input) {
    noInput = fmt::format(
        "it holds characters that this system's console input ({}) cannot write, so it cannot "
        "travel on standard input",
        channels.inputCodePage);
  }
  if (input) {
    const SevenZipStdinVerdict v = test(sevenZipPath);
    // An unsettled verdict has every form at "argument", but say so plainly.
    const bool create = v.settled && (ascii ? v.create : v.createNonAscii);
    const SevenZipReadForm read = !v.settled ? SevenZipReadForm::kArgument
                                  : ascii    ? v.read
                                             : v.readNonAscii;
    if (op == SevenZipOp::kCreate && create) {
      out.args = {"-p"};
      out.input = *input + "\n" + *input + "\n";
      return out;
    }
    if (op == SevenZipOp::kRead && read == SevenZipReadForm::kBareP) {
      out.args = {"-p"};
      out.input = *input + "\n" + *input + "\n";
      return out;
    }
    if (op == SevenZipOp::kRead && read == SevenZipReadForm::kNoP) {
      out.input = *input + "\n";
      return out;
    }
    noInput = v.settled ? "this 7-Zip did not take it from standard input in the agent's check"
                        : "the agent's check of 7-Zip's standard input could not be finished "
                          "(it is tried again at the next use)";
  }
  const std::string arg = "-p" + password;
  if (const std::string why = channels.argumentRefusal(arg); !why.empty()) {
    return Error(
        fmt::format("the password cannot be given to 7-Zip unchanged: {}, and {}", why, noInput));
  }
  out.args = {arg};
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
