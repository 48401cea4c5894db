/*
 * Turns one dump result into the reports the server gets: a single report for a task with one
 * storage, or one per storage in which the shared result is narrowed to what that storage saw.
 * sendDatabaseReport is the entry point; it stamps the database name, logs the outcome and picks
 * between the two forms. A failed send is only logged and never reaches the caller.
 */
#include "tasks/reports.h"

#include "protocol/messages.h"

namespace cvagent::tasks {

using protocol::AgentReportItem;

// Takes the first entry whose TargetIndex matches. Without one, the view keeps the shared status,
// path and error, so a dump that failed before publishing reads the same for each storage.
AgentReportItem perTargetView(const AgentReportItem& item, int index) {
  AgentReportItem view = item;
  view.TargetResults.clear();
  for (const auto& tr : item.TargetResults) {
    if (tr.TargetIndex != index) continue;
    view.Status = tr.Status;
    if (tr.Status == "success") {
      // Size and checksum stay as the shared item has them; only the path differs between
      // storages.
      view.FilePath = tr.FilePath;
      view.ErrorMessage.reset();
    } else {
      // Path, size and checksum describe a copy this storage does not have. If storage 0 succeeded
      // and storage 1 failed, view 1 must not carry them over.
      view.FilePath.reset();
      view.FileSizeBytes.reset();
      view.Sha256.reset();
      view.ErrorMessage = tr.ErrorMessage;
    }
    break;
  }
  return view;
}

void sendDatabaseReport(const Env& env, const std::string& databaseName, const protocol::Task& task,
                        AgentReportItem item, protocol::ReportSender* sender) {
  Log& logger = env.log;
  item.DatabaseName = databaseName;
  std::string suffix;
  if (item.ExitCode) suffix = fmt::format(" (exit code: {})", *item.ExitCode);
  const std::string line = fmt::format("  [{}] -> {}{}", databaseName, item.Status, suffix);
  // With a sender the line follows the hand-over (which never waits for the server): a
  // result in the log is then delivered, on disk, or the one attempt under way.
  if (sender == nullptr) logger.Line(line);
  if (task.IsMulti()) {
    sendMultiTargetReports(env, databaseName, task, item, sender);
  } else {
    protocol::SendReport(sender, *env.client, task.TaskID, task.RunIDs, {item}, {}, false,
                         env.clock, [&logger, databaseName](const Error& err) {
                           logger.Printf("  [{}] failed to send report: {}", databaseName,
                                         err.Message());
                         });
  }
  if (sender != nullptr) logger.Line(line);
}

void sendMultiTargetReports(const Env& env, const std::string& databaseName,
                            const protocol::Task& task, const AgentReportItem& item,
                            protocol::ReportSender* sender) {
  Log& logger = env.log;
  for (size_t i = 0; i < task.Targets.size(); ++i) {
    const protocol::Target& target = task.Targets[i];
    AgentReportItem view = perTargetView(item, static_cast<int>(i));
    view.DatabaseName = databaseName;
    // The target's own run ids go with the view, not the task's, so each storage's outcome lands
    // on its own runs.
    protocol::SendReport(sender, *env.client, task.TaskID, target.RunIDs, {view}, {}, false,
                         env.clock,
                         [&logger, databaseName, id = target.DestinationID](const Error& err) {
                           logger.Printf("  [{}] failed to send report for storage {}: {}",
                                         databaseName, id, err.Message());
                         });
  }
}

}  // namespace cvagent::tasks
