#include "archives/sevenzip_password.h"

#include <filesystem>
#include <system_error>

#include "common/crypto.h"
#include "common/fs.h"
#include "common/paths.h"
#include "tasks/tempdir.h"

namespace cvagent::archives {

namespace {

// Only ever protects the throw-away self-test archive.
constexpr const char* kTestPassword = "Corvane-Check-7zip";
constexpr const char* kOtherPassword = "Corvane-Wrong-Pass";

bool printableAscii(const std::string& s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c > 0x7E) return false;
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

}  // namespace

SevenZipStdinVerdict runSevenZipStdinSelfTest(const std::string& sevenZipPath,
                                              ProcessRunner& runner,
                                              const std::string& tempRoot, Duration limit) {
  SevenZipStdinVerdict verdict;
  std::optional<std::string> dir = makeTestFolder(tempRoot.empty() ? tasks::tempBase() : tempRoot);
  if (!dir) return verdict;
  struct Cleanup {
    std::string dir;
    ~Cleanup() { (void)RemoveTree(dir); }
  } cleanup{*dir};

  const std::string text = paths::Join(*dir, "check.txt");
  const std::string archive = paths::Join(*dir, "check.7z");
  if (!WritePrivateFile(text, "corvane").ok()) return verdict;

  const std::string pw = kTestPassword;
  auto run = [&](std::vector<std::string> args, std::optional<std::string> input) {
    ProcessSpec spec;
    spec.program = sevenZipPath;
    spec.args = std::move(args);
    spec.workDir = *dir;
    spec.stdinText = std::move(input);
    spec.output = OutputMode::kDiscard;
    spec.timeout = limit;
    ProcessResult r = runner.Run(spec);
    return r.started && r.ok();
  };
  // The archive must open with the test password and must not open with another one,
  // or a form that ignores the password would pass as working.
  auto encryptedWithTestPassword = [&]() {
    return run({"t", "-y", "-p" + pw, archive}, std::nullopt) &&
           !run({"t", "-y", std::string("-p") + kOtherPassword, archive}, std::nullopt);
  };

  verdict.create = run({"a", "-t7z", "-mx0", "-y", "-p", "-mhe=on", archive, text},
                       pw + "\n" + pw + "\n") &&
                   encryptedWithTestPassword();
  if (!verdict.create) {
    // Reading is checked on an archive made with the password as an argument.
    std::error_code ec;
    std::filesystem::remove(FsPath(archive), ec);
    if (!run({"a", "-t7z", "-mx0", "-y", "-p" + pw, "-mhe=on", archive, text}, std::nullopt) ||
        !encryptedWithTestPassword()) {
      return verdict;
    }
  }
  if (run({"t", "-y", "-p", archive}, pw + "\n")) {
    verdict.read = SevenZipReadForm::kBareP;
  } else if (run({"t", "-y", archive}, pw + "\n")) {
    verdict.read = SevenZipReadForm::kNoP;
  }
  return verdict;
}

SevenZipStdinChecks::SevenZipStdinChecks(SevenZipStdinTest test) : test_(std::move(test)) {}

SevenZipStdinVerdict SevenZipStdinChecks::Verdict(const std::string& sevenZipPath) {
  std::shared_ptr<Entry> entry;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto& slot = entries_[sevenZipPath];
    if (!slot) slot = std::make_shared<Entry>();
    entry = slot;
  }
  std::call_once(entry->once, [&] { entry->verdict = test_(sevenZipPath); });
  return entry->verdict;
}

SevenZipStdinChecks& sevenZipStdinChecks() {
  static SevenZipStdinChecks checks(
      [](const std::string& path) { return runSevenZipStdinSelfTest(path); });
  return checks;
}

SevenZipStdinVerdict sevenZipStdinWorks(const std::string& sevenZipPath) {
  return sevenZipStdinChecks().Verdict(sevenZipPath);
}

SevenZipPassword sevenZipPasswordArg(const std::string& sevenZipPath, const std::string& password,
                                     SevenZipOp op, const SevenZipStdinTest& test) {
  SevenZipPassword out;
  if (password.empty()) return out;
  if (printableAscii(password)) {
    SevenZipStdinVerdict v = test(sevenZipPath);
    if (op == SevenZipOp::kCreate && v.create) {
      out.args = {"-p"};
      out.input = password + "\n" + password + "\n";
      return out;
    }
    if (op == SevenZipOp::kRead && v.read == SevenZipReadForm::kBareP) {
      out.args = {"-p"};
      out.input = password + "\n" + password + "\n";
      return out;
    }
    if (op == SevenZipOp::kRead && v.read == SevenZipReadForm::kNoP) {
      out.input = password + "\n";
      return out;
    }
  }
  out.args = {"-p" + password};
  return out;
}

}  // namespace cvagent::archives
