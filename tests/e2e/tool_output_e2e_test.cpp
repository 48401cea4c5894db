// A restore whose tools print 200 MB: the real agent keeps the two ends in the report, the
// whole text in a private tool log the report names, and never holds the output in memory.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "common/fs.h"
#include "common/gotext.h"
#include "common/paths.h"
#include "support/agent_folder.h"
#include "support/fake_server.h"
#include "support/fake_tool.h"
#include "support/temp_dir.h"

namespace cvagent::e2e {
namespace {

using cvagent::testing::FakeAnswer;
using cvagent::testing::FakeServer;

// The peak resident size of a running process, in bytes (VmHWM).
int64_t peakResident(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  }
  return -1;
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

// "<head>\n[... N bytes of <tool>'s messages left out; the whole text is in <log> ...]\n<tail>"
std::string namedLog(const std::string& message) {
  const std::string marker = "; the whole text is in ";
  const size_t at = message.find(marker);
  if (at == std::string::npos) return "";
  const size_t end = message.find(" ...]", at);
  return message.substr(at + marker.size(), end - at - marker.size());
}

TEST(ToolOutputE2E, ToolsPrinting200MBGiveBoundedReportsAndAWholePrivateLog) {
  constexpr int64_t kEachStream = 100 * 1000 * 1000;  // "bytes" writes it to both streams
  const std::string head = "first line\n";
  const std::string tail = "\nlast line";
  const std::string loud = "* => out \"first line\\n\" bytes " + std::to_string(kEachStream) +
                           " out \"\\nlast line\" exit 2\n";
  test::TempDir tools, storage, target;
  // 7-Zip is asked to write its messages to standard error and only progress to standard
  // output, which the agent reads and drops.
  const std::string sevenZip =
      test::MakeFakeTool(tools.path(), "7zz",
                         "* => err \"first line\\n\" bytes " + std::to_string(kEachStream) +
                             " err \"\\nlast line\" exit 2\n");
  const std::string pgRestore = test::MakeFakeTool(tools.path(), "pg_restore", loud);
  // The target database does not exist yet and is made: nothing else of psql is asked for.
  const std::string psql = test::MakeFakeTool(tools.path(), "psql", "* => exit 0\n");
  storage.WriteFile("files.7z", "an archive");
  storage.WriteFile("shop.backup", "a dump");

  const nlohmann::json local = {{"kind", "local"}, {"unc_path", storage.path()}};
  const nlohmann::json answer = {{"restore_jobs",
                                  {{{"restore_id", 5},
                                    {"task_type", "files"},
                                    {"source_file_path", "files.7z"},
                                    {"destination", local},
                                    {"target_path", target.Sub("out")}},
                                   {{"restore_id", 6},
                                    {"task_type", "postgres"},
                                    {"source_file_path", "shop.backup"},
                                    {"destination", local},
                                    {"target_database_name", "shop"},
                                    {"target_source",
                                     {{"host", "127.0.0.1"},
                                      {"port", 5432},
                                      {"login", "u"},
                                      {"password", "p"},
                                      {"db_type", "postgres"}}}}}},
                                 {"max_concurrent_dumps", 1}};
  FakeServer fake;
  ASSERT_TRUE(fake.Start());
  fake.Enqueue("/api/agent/checkin", FakeAnswer(200, answer.dump()));
  AgentFolder agent;
  agent.WriteConfig("SERVER_URL=" + fake.BaseURL() +
                    "\nAPI_KEY=k\nCHECKIN_INTERVAL_SEC=60\nSERVER_CERT_FINGERPRINT=" +
                    fake.Fingerprint() + "\nPSQL_PATH=" + psql + "\nPGRESTORE_PATH=" + pgRestore +
                    "\nSEVENZIP_PATH=" + sevenZip + "\n");
  auto run = agent.Start();
  ASSERT_TRUE(WaitUntil([&] { return fake.BodiesTo("/api/agent/restore_report").size() == 2; },
                        std::chrono::seconds(120)))
      << agent.LogText();
  const int64_t peak = peakResident(agent.Pid());
  run->Stop();

  std::map<int64_t, std::string> messages;
  for (auto& b : fake.BodiesTo("/api/agent/restore_report")) {
    EXPECT_EQ(b["status"], "failed") << b.dump().substr(0, 300);
    messages[b["restore_id"].get<int64_t>()] = b.value("error_message", "");
  }
  const std::string logFolder = paths::Join(agent.dataDir(), "CorvaneAgent/tool-logs");
  const struct {
    int64_t id;
    std::string prefix, tool;
    int64_t logged;  // the streams the log holds
  } cases[] = {{5, "extraction failed: ", "7-Zip", kEachStream},
               {6, "pg_restore failed: ", "pg_restore", 2 * kEachStream}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    const std::string& m = messages[c.id];
    EXPECT_LT(m.size(), 2u * 32 * 1024 + 400) << m.substr(0, 200);
    EXPECT_EQ(m.rfind(c.prefix + TrimSpace(head), 0), 0u) << m.substr(0, 200);
    const std::string end = tail + " (exit status 2)";
    ASSERT_GT(m.size(), end.size());
    EXPECT_EQ(m.substr(m.size() - end.size()), end) << m.substr(m.size() - 200);
    EXPECT_NE(m.find(" bytes of " + c.tool + "'s messages left out; the whole text is in "),
              std::string::npos);
    // The log the message names holds everything the tool printed, for the agent's eyes only.
    const std::string log = namedLog(m);
    EXPECT_EQ(paths::Dir(log), logFolder);
    const Result<TreeEntry> entry = StatEntry(log);
    ASSERT_TRUE(entry.ok()) << log;
    EXPECT_EQ(entry->size, c.logged + static_cast<int64_t>(head.size() + tail.size()));
    EXPECT_EQ(modeOf(log), 0600u);
  }
  EXPECT_EQ(modeOf(logFolder), 0700u);
  // Once as much as the output would have held twice over, the agent's peak stays small.
  RecordProperty("peak_resident_bytes", std::to_string(peak));
  ASSERT_GT(peak, 0);
  EXPECT_LT(peak, 64 * 1024 * 1024) << "peak resident size " << peak;
}

}  // namespace
}  // namespace cvagent::e2e
