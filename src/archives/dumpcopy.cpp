#include "archives/dumpcopy.h"

#include <fmt/format.h>

#include "common/cp866.h"
#include "common/fs.h"
#include "common/gotext.h"
#include "destinations/rclone_common.h"
#include "tasks/extcmd.h"
#include "tasks/publish.h"

namespace cvagent::archives {

namespace {

protocol::AgentReportItem failed(const PublishDumpArgs& a, std::string message) {
  return tasks::FailedResult(a.databaseName, std::move(message), a.exitCode);
}

}  // namespace

protocol::AgentReportItem publishDump(const Env& env, const PublishDumpArgs& args,
                                      const PublishOptions& options) {
  Log& logger = env.log;
  std::string localPath = args.localPath;
  std::string remoteSubPath = args.remoteSubPath;
  bool isFile = args.isFile;
  int64_t size = args.size;
  const protocol::Task& task = args.task;

  if (task.Encrypts()) {
    logger.Printf("  [{}] encrypting dump before publishing...", args.databaseName);
    const std::string archive = localPath + ".7z";
    Result<SevenZipPassword> pw =
        options.stdinTest
            ? sevenZipPasswordArg(args.sevenZipPath, *task.EncryptionPassword, SevenZipOp::kCreate,
                                  options.stdinTest)
            : sevenZipPasswordArg(args.sevenZipPath, *task.EncryptionPassword, SevenZipOp::kCreate);
    if (!pw) {
      // Nothing unencrypted stays behind once encryption was asked for.
      (void)RemoveTree(localPath);
      return failed(args, "Dump succeeded, but encryption failed: " + pw.error().Message());
    }
    logSevenZipPasswordOnCommandLine(logger, "  [" + args.databaseName + "] ", pw->args);
    std::vector<std::string> cmd = {"a", "-t7z", args.compressionSwitch, "-y"};
    cmd.insert(cmd.end(), pw->args.begin(), pw->args.end());
    // Names are literal: a database called "w*" must not pick up its neighbours' dumps.
    cmd.insert(cmd.end(),
               {"-mhe=on", "-spd", "--", LongPathText(archive), LongPathText(localPath)});
    tasks::ExtCmdOptions ext;
    ext.limit = options.encryptLimit;
    ext.commandLine = CommandLineRule::kSevenZip;
    tasks::ExtCmdResult r = tasks::runExternalCommandWithHeartbeatInput(
        env, args.sevenZipPath, cmd, pw->input, "encrypting " + args.databaseName, ext);
    // Nothing unencrypted stays behind once encryption was asked for.
    (void)RemoveTree(localPath);
    if (r.error) {
      (void)RemoveTree(archive);
      return failed(args, fmt::format("Dump succeeded, but encryption failed: {} ({})",
                                      TrimSpace(DecodeCP866(r.output)), r.error->Message()));
    }
    remoteSubPath += ".7z";
    if (const Result<TreeEntry> made = StatEntry(archive)) size = made->size;
    localPath = archive;
    isFile = true;
  }

  tasks::PublishRequest req;
  req.label = args.databaseName;
  req.plan = args.plan;
  req.localPath = localPath;
  req.relPath = remoteSubPath;
  req.isFile = isFile;
  req.needsPush = args.needsPush;
  req.size = size;
  req.task = task;
  req.warningSummary = args.warningSummary;
  req.exitCode = args.exitCode;
  return tasks::PublishOutput(env, req);
}

}  // namespace cvagent::archives
