/*
 * Builds 7-Zip command lines, runs them and interprets how they ended. RunSevenZip adds its output
 * switches to a copy of the call, has SevenZipSpec lay out arguments and password input, and turns
 * the finished process into a SevenZipOutcome. UnpackFirst builds on that and records the step at
 * which it stopped. A password that cannot be passed is the Result's error, while a failed run is
 * an outcome with its own error set, so callers check both.
 */
#include "archives/sevenzip.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>

#include "common/fs.h"
#include "common/paths.h"
#include "common/progress.h"
#include "tasks/extcmd.h"

namespace cvagent::archives {

namespace fs = std::filesystem;

// With /srv as the working directory, "-a.7z" becomes "/srv/-a.7z".
std::string sevenZipName(const std::string& path) {
  if (path.empty() || (path[0] != '-' && path[0] != '@')) return LongPathText(path);
  std::error_code ec;
  fs::path abs = fs::absolute(FsPath(path), ec);
  return ec ? paths::Join(".", path) : PathText(abs);
}

Result<ProcessSpec> SevenZipSpec(const std::string& sevenZipPath, const SevenZipCall& call,
                                 Log& logger) {
  ProcessSpec spec;
  spec.program = sevenZipPath;
  spec.commandLine = CommandLineRule::kSevenZip;
  spec.args = call.switches;
  if (call.password && !call.password->empty()) {
    Result<SevenZipPassword> pw = call.passwordFor
                                      ? call.passwordFor(sevenZipPath, *call.password)
                                      : sevenZipPasswordArg(sevenZipPath, *call.password, call.op);
    if (!pw) return pw.error();
    logSevenZipPasswordOnCommandLine(logger, call.logPrefix, pw->args);
    spec.args.insert(spec.args.end(), pw->args.begin(), pw->args.end());
    spec.stdinText = std::move(pw->input);
  }
  // An encrypting call from publishDump becomes: a -t7z -mx0 -y, the password part, -mhe=on -bsp1
  // -bso2 -spd, then -- and the names. Switches must come before "--", since 7-Zip takes what
  // follows as names.
  spec.args.insert(spec.args.end(), call.afterPassword.begin(), call.afterPassword.end());
  if (call.literalNames) spec.args.push_back("-spd");
  spec.args.push_back("--");
  for (const std::string& n : call.names) spec.args.push_back(sevenZipName(n));
  return spec;
}

Result<SevenZipOutcome> RunSevenZip(const Env& env, const std::string& sevenZipPath,
                                    const SevenZipCall& call, const std::string& activity,
                                    Duration limit) {
  // Progress alone on standard output, for the heartbeats; messages join the errors on
  // standard error, so the text that comes back is what it was, without progress lines.
  SevenZipCall withProgress = call;
  withProgress.afterPassword.insert(withProgress.afterPassword.end(), {"-bsp1", "-bso2"});
  auto spec = SevenZipSpec(sevenZipPath, withProgress, env.log);
  if (!spec) return spec.error();
  auto progress = std::make_shared<Progress>(env.clock);
  tasks::ExtCmdOptions opts;
  opts.limit = limit;
  // Only program, arguments and input are passed on from the spec, so its command-line rule has to
  // be given again.
  opts.commandLine = CommandLineRule::kSevenZip;
  opts.toolName = "7-Zip";
  opts.onStdout = ProgressFromOutput(progress, ReadSevenZipProgressLine);
  opts.progress = progress.get();
  tasks::ExtCmdResult r = tasks::runExternalCommandWithHeartbeatInput(
      env, spec->program, spec->args, spec->stdinText, activity, opts);
  SevenZipOutcome out;
  out.error = std::move(r.error);
  out.timedOut = r.timedOut;
  // Judged before the next line moves the output away.
  out.wrongPassword = sevenZipWrongPassword(r.output);
  out.text = std::move(r.output);
  return out;
}

// Meant for a failed outcome, for example "wrong decryption password (exit status 2)"; without an
// error the parentheses stay empty.
std::string sevenZipFailureText(const SevenZipOutcome& outcome, bool passwordGiven) {
  const std::string text =
      passwordGiven && outcome.wrongPassword ? "wrong decryption password" : outcome.text;
  return fmt::format("{} ({})", text, outcome.error ? outcome.error->Message() : "");
}

SevenZipUnpacked UnpackFirst(const Env& env, const std::string& sevenZipPath,
                             const std::string& archive, const std::string& folder,
                             const std::optional<std::string>& password,
                             const SevenZipPasswordFn& passwordFor, const std::string& logPrefix,
                             const std::string& activity, Duration limit) {
  SevenZipUnpacked u;
  // A folder that already exists is no error here, but its entries would compete for the first
  // name, so it should start out empty.
  std::error_code ec;
  // Owner-only: the unpacked copy is as private as the staging folder it lies in.
  fs::create_directory(FsPath(folder), ec);
  if (!ec) fs::permissions(FsPath(folder), fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) {
    u.step = SevenZipUnpacked::Step::kFolder;
    u.why = ErrorCodeText(ec);
    return u;
  }
  SevenZipCall call;
  call.switches = {"x", "-y", "-o" + LongPathText(folder)};
  call.names = {archive};
  // op keeps its default kRead, so the password takes the form checked for opening archives.
  call.password = password;
  call.passwordFor = passwordFor;
  call.logPrefix = logPrefix;
  auto run = RunSevenZip(env, sevenZipPath, call, activity, limit);
  if (!run) {
    u.step = SevenZipUnpacked::Step::kPassword;
    u.why = run.error().Message();
    return u;
  }
  if (run->error) {
    u.step = SevenZipUnpacked::Step::kRun;
    u.outcome = std::move(*run);
    return u;
  }
  std::vector<std::string> names;
  // A listing error ends the loop and is reported as kEmpty, the same as a folder with nothing in
  // it.
  for (fs::directory_iterator it(FsPath(folder), ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(PathText(it->path().filename()));
  }
  if (ec || names.empty()) {
    u.step = SevenZipUnpacked::Step::kEmpty;
    return u;
  }
  // Names compare byte by byte, so "B" comes before "a"; the check above guarantees at least one.
  u.first = paths::Join(folder, *std::min_element(names.begin(), names.end()));
  return u;
}

bool sevenZipWrongPassword(std::string_view output) {
  std::string lower(output);
  // tolower is undefined for negative values other than EOF, hence the unsigned char step for
  // non-ASCII bytes.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find("wrong password") != std::string::npos;
}

}  // namespace cvagent::archives
