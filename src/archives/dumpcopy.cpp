/*
 * Turns a finished dump into its database's report item. When the task encrypts, 7-Zip packs the
 * dump into an archive beside it, the plain copy is removed, and the archive's path, name and size
 * go into the publish request instead. A refused password or a failed 7-Zip run returns a failed
 * result before anything is published; otherwise the result is what tasks::PublishOutput returns.
 */
#include "archives/dumpcopy.h"

#include <fmt/format.h>

#include "archives/sevenzip.h"
#include "common/fs.h"
#include "common/gotext.h"
#include "destinations/rclone_common.h"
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
    SevenZipCall call;
    call.switches = {"a", "-t7z", args.compressionSwitch, "-y"};
    // Encrypts the archive's header as well, so entry names cannot be listed without the password.
    call.afterPassword = {"-mhe=on"};
    // Names are literal: a database called "w*" must not pick up its neighbours' dumps.
    call.names = {archive, localPath};
    call.password = task.EncryptionPassword;
    call.op = SevenZipOp::kCreate;
    // Without a test here passwordFor stays empty, and SevenZipSpec calls sevenZipPasswordArg
    // itself.
    if (options.stdinTest) {
      call.passwordFor = [&](const std::string& sevenZip, const std::string& password) {
        return sevenZipPasswordArg(sevenZip, password, SevenZipOp::kCreate, options.stdinTest);
      };
    }
    call.logPrefix = "  [" + args.databaseName + "] ";
    auto r = RunSevenZip(env, args.sevenZipPath, call, "encrypting " + args.databaseName,
                         options.encryptLimit);
    // Nothing unencrypted stays behind once encryption was asked for.
    (void)RemoveTree(localPath);
    if (!r) return failed(args, "Dump succeeded, but encryption failed: " + r.error().Message());
    // Unlike after the refusal above, 7-Zip was run here and may have left a partial archive,
    // which must go too.
    if (r->error) {
      (void)RemoveTree(archive);
      return failed(args, fmt::format("Dump succeeded, but encryption failed: {} ({})", r->text,
                                      r->error->Message()));
    }
    // For example, sales.dump becomes sales.dump.7z. A folder dump is one file from here on, hence
    // isFile below. If the archive cannot be examined, size keeps the dump's own value.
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
