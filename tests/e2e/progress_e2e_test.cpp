// Heartbeats of the real agent tell how far its long jobs are: a PostgreSQL dump (real
// pg_dump, its writes slowed down), a file archive (real 7-Zip, its reads slowed down) and
// an upload to a real SFTP server (real rclone under a bandwidth limit). The numbers the
// fake management server receives only grow, and the texts keep their old beginnings.

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <regex>

#include "common/paths.h"
#include "common/process.h"
#include "postgres/pg_test_server.h"
#include "support/agent_folder.h"
#include "support/fake_server.h"
#include "support/peers.h"
#include "support/temp_dir.h"

namespace cvagent::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using cvagent::testing::FakeAnswer;
using cvagent::testing::FakeServer;
using test::PgTestServer;

// Asks the shell where a program is, keeping only the first line of the answer. `command -v`
// prints nothing for a program it can't find, so an empty result means "not installed"; the test
// relies on that to skip.
std::string progressWhich(const std::string& program) {
  ProcessSpec which;
  which.program = "sh";
  which.args = {"-c", "command -v " + program};
  std::string out = RunProcess(which).out;
  return out.substr(0, out.find('\n'));
}

// A script that runs `program` with every call of `syscall` delayed by `micros`.
std::string slowedTool(test::TempDir& dir, const std::string& name, const std::string& program,
                       const std::string& syscall, int micros, const std::string& extra = "") {
  // `exec` lets strace take the shell's place, so the process the agent starts is strace itself.
  // `-f` carries the delay into child processes and threads, and `-o /dev/null` keeps the trace
  // out of the standard error the agent may read from the tool. The delay is in microseconds and
  // comes after each matching call; `"$@"` hands on the agent's arguments unsplit.
  const std::string path =
      dir.WriteFile(name, "#!/bin/sh\nexec strace -f -qq -o /dev/null -e trace=" + syscall +
                              " -e inject=" + syscall + ":delay_exit=" + std::to_string(micros) +
                              " " + program + " " + extra + " \"$@\"\n");
  fs::permissions(path, fs::perms(0755));
  return path;
}

// "1.2 GiB" as bytes (to the precision shown).
double progressBytes(const std::string& figure, const std::string& unit) {
  // The units step by 1024, so "1.5 KiB" gives 1.5 * 1024 = 1536. An unknown unit makes `at`
  // throw, but the patterns used below admit just these four.
  static const std::map<std::string, double> kUnit = {
      {"B", 1}, {"KiB", 1024.0}, {"MiB", 1048576.0}, {"GiB", 1073741824.0}};
  return std::stod(figure) * kUnit.at(unit);
}

// The parts of every heartbeat that start with `prefix` and carry progress. The matches point
// into `texts`, which only grows at its end.
std::vector<std::smatch> progressParts(const std::vector<nlohmann::json>& beats,
                                       const std::string& prefix, const std::regex& shape,
                                       std::deque<std::string>* texts) {
  // Cuts each activity text at " | ". For "A: 1 | B: 2" (11 characters) the first cut is at 4, so
  // the next part starts at 7; no further separator is found, the part runs to 11, and start
  // becomes 14, which ends the loop. A beat without an activity gives one empty part, which is
  // skipped.
  std::vector<std::smatch> out;
  for (const auto& b : beats) {
    const std::string all = b.value("current_activity", "");
    size_t start = 0;
    while (start <= all.size()) {
      size_t end = all.find(" | ", start);
      if (end == std::string::npos) end = all.size();
      const std::string part = all.substr(start, end - start);
      start = end + 3;
      // The colon and space matter: a job that shows no progress yet has the bare text and is
      // passed over, and a longer name that merely begins the same way isn't mistaken for this
      // one.
      if (part.rfind(prefix + ": ", 0) != 0) continue;
      // A match holds iterators into the string it was made from. A deque leaves its elements in
      // place when one is added at the end; a vector could move them and leave earlier matches
      // dangling.
      texts->push_back(part);
      std::smatch m;
      // A part of the wrong shape fails the test but doesn't stop it. Its match stays empty and
      // isn't returned, so callers can index the groups of whatever they get.
      EXPECT_TRUE(std::regex_match(texts->back(), m, shape)) << texts->back();
      if (!m.empty()) out.push_back(m);
    }
  }
  return out;
}

// Hands the agent two tasks in one check-in, each slowed enough to span several heartbeats, waits
// for both results, and only then reads the recorded heartbeats. The dump task also supplies the
// upload, since its destination is the SFTP server; the archive goes to a local folder.
TEST(ProgressE2E, HeartbeatsOfADumpAnArchiveAndAnUploadCarryGrowingProgress) {
  for (const char* tool : {"strace", "7zz", "rclone"}) {
    if (progressWhich(tool).empty()) GTEST_SKIP() << tool << " is not installed";
  }
  std::string skip, error;
  auto pg = PgTestServer::Start(&skip, &error);
  // A skip reason means this machine can't run the test; a null server without one is a real
  // failure. The SFTP peer below follows the same rule.
  if (!skip.empty()) GTEST_SKIP() << skip;
  ASSERT_TRUE(pg) << error;
  test::PeerStart peer = test::StartSFTPPeer();
  if (!peer.skipReason.empty()) GTEST_SKIP() << peer.skipReason;
  ASSERT_TRUE(peer.peer) << peer.error;

  // Rows that compress only in part, so the dump is a few MiB and the estimate far above.
  ASSERT_EQ(pg->Sql("CREATE DATABASE sales"), "");
  // Each `v` is two md5 texts, 64 hex digits, so 200,000 rows hold 12.8 million characters. A hex
  // digit carries 4 bits in an 8-bit character, which leaves a compressor about half to gain.
  ASSERT_EQ(pg->Sql("CREATE TABLE t AS SELECT g AS id, md5(g::text) || md5((g * 7)::text) AS v "
                    "FROM generate_series(1, 200000) g",
                    "sales"),
            "");
  test::TempDir tools, src, storage;
  {
    // 24 chunks of 1 MiB of random bytes, which hardly compress. The fixed seed repeats the same
    // file on every run, and the block's end closes the stream so the file is complete before the
    // agent reads it.
    std::mt19937 rng(11);
    std::ofstream out(src.Sub("blob.bin"), std::ios::binary);
    std::string chunk(1 << 20, '\0');
    for (int i = 0; i < 24; ++i) {
      for (char& c : chunk) c = static_cast<char>(rng());
      out << chunk;
    }
  }
  // 30 ms for each write of pg_dump, 2 s for each read of 7-Zip.
  const std::string pgDump = slowedTool(tools, "pg_dump", PgTestServer::PgDump(), "write", 30000);
  const std::string sevenZip = slowedTool(tools, "7zz", progressWhich("7zz"), "read", 2000000);

  const nlohmann::json source = {{"host", "127.0.0.1"},
                                 {"port", pg->port},
                                 {"login", pg->Super().login},
                                 {"password", pg->SuperPassword()},
                                 {"db_type", "postgres"}};
  const nlohmann::json dump = {{"task_id", 4},
                               {"task_type", "postgres"},
                               {"run_ids", {{"sales", 401}}},
                               {"database_names", {"sales"}},
                               {"dump_format", "custom"},
                               {"source", source},
                               {"destination",
                                {{"kind", "sftp"},
                                 {"sftp_host", peer.peer->host},
                                 {"sftp_port", peer.peer->port},
                                 {"sftp_username", peer.peer->user},
                                 {"sftp_password", peer.peer->password},
                                 {"sftp_path_prefix", "store"}}}};
  const nlohmann::json files = {{"task_id", 5},
                                {"task_type", "files"},
                                {"run_ids", {{src.path(), 501}}},
                                {"database_names", {src.path()}},
                                {"destination", {{"kind", "local"}, {"unc_path", storage.path()}}}};
  FakeServer fake;
  ASSERT_TRUE(fake.Start());
  fake.Enqueue(
      "/api/agent/checkin",
      FakeAnswer(200,
                 nlohmann::json{{"tasks", {dump, files}}, {"max_concurrent_dumps", 2}}.dump()));
  AgentFolder agent;
  // The agent's rclone (found beside it) uploads at 150 KiB/s.
  const std::string wrapper = paths::Join(agent.dir(), "rclone");
  // At this rate a 6 MiB dump would take about 41 seconds (6144 / 150) to upload.
  test::TempDir::WriteFileAt(
      wrapper, "#!/bin/sh\nexec " + progressWhich("rclone") + " --bwlimit 150k \"$@\"\n");
  fs::permissions(wrapper, fs::perms(0755));
  // The check-in interval is longer than the 400-second wait below, so the regular schedule brings
  // no second check-in during the test.
  agent.WriteConfig("SERVER_URL=" + fake.BaseURL() + "\nAPI_KEY=k\nCHECKIN_INTERVAL_SEC=600" +
                    "\nSERVER_CERT_FINGERPRINT=" + fake.Fingerprint() + "\nPGDUMP_PATH=" + pgDump +
                    "\nPSQL_PATH=" + PgTestServer::Psql() + "\nPGRESTORE_PATH=" +
                    PgTestServer::PgRestore() + "\nSEVENZIP_PATH=" + sevenZip + "\n");
  auto run = agent.Start();
  ASSERT_TRUE(WaitUntil(
      [&] {
        int units = 0;
        for (const auto& r : fake.BodiesTo("/api/agent/report")) {
          // Reports with empty results don't count; each task has one unit, so two results mean
          // both jobs have ended.
          if (r.contains("results") && !r["results"].empty()) ++units;
        }
        return units == 2;
      },
      400s))
      << agent.LogText();
  run->Stop();
  for (const auto& r : fake.BodiesTo("/api/agent/report")) {
    if (r.contains("results") && !r["results"].empty()) {
      // A failed job would report a result too, so the wait alone doesn't show success.
      EXPECT_EQ(r["results"][0]["status"], "success") << r << agent.LogText();
    }
  }
  const std::vector<nlohmann::json> beats = fake.BodiesTo("/api/agent/heartbeat");
  // Groups count from the left across the joined pieces: `size` adds two (figure, unit), `rate`
  // three and `left` two. In the dump's pattern 1 and 2 are the bytes written and 3 is the whole "
  // of about ..." part.
  const std::string size = R"(([\d.]+) (B|KiB|MiB|GiB))";
  const std::string rate = "(, " + size + "/s)?";
  const std::string left = R"((, about \d+ (s|min|h \d+ min) left)?)";

  // The dump: bytes written against the database's size.
  std::deque<std::string> dumpTexts;
  auto dumped = progressParts(
      beats, "Dumping sales",
      std::regex("Dumping sales: " + size + "( of about " + size + ")?" + rate + left), &dumpTexts);
  // Growth needs two samples, and stopping here also protects the `front()` and `back()` calls
  // below.
  ASSERT_GE(dumped.size(), 2u) << ::testing::PrintToString(beats) << agent.LogText();
  double last = 0;
  bool estimated = false;
  for (const auto& m : dumped) {
    const double now = progressBytes(m[1], m[2]);
    // Neighbouring beats may show the same rounded figure, so equality is allowed here; the check
    // after the loop demands real growth from first to last.
    EXPECT_GE(now, last) << ::testing::PrintToString(dumpTexts);
    last = now;
    estimated = estimated || m[3].matched;
  }
  EXPECT_GT(progressBytes(dumped.back()[1], dumped.back()[2]),
            progressBytes(dumped.front()[1], dumped.front()[2]))
      << ::testing::PrintToString(dumpTexts);
  // The estimate is optional in a single beat, but at least one has to show it.
  EXPECT_TRUE(estimated) << ::testing::PrintToString(dumpTexts);

  // The archive: 7-Zip's own percentage.
  std::deque<std::string> archiveTexts;
  const std::string base = paths::Base(src.path());
  auto archived =
      progressParts(beats, "Archiving " + base,
                    std::regex("Archiving " + base + R"(: (\d+)%)" + left), &archiveTexts);
  ASSERT_GE(archived.size(), 2u) << ::testing::PrintToString(beats) << agent.LogText();
  // Starts below zero so that a first "0%" passes.
  int lastPct = -1;
  for (const auto& m : archived) {
    EXPECT_GE(std::stoi(m[1]), lastPct) << ::testing::PrintToString(archiveTexts);
    lastPct = std::stoi(m[1]);
  }
  EXPECT_GT(std::stoi(archived.back()[1]), std::stoi(archived.front()[1]))
      << ::testing::PrintToString(archiveTexts);

  // The upload: rclone's bytes against the file's size.
  std::deque<std::string> uploadTexts;
  // Here groups 1 and 2 are the bytes sent, 3 and 4 the file's size, and 5 the percentage.
  auto uploaded = progressParts(beats, "publishing to destination",
                                std::regex("publishing to destination: " + size + " of " + size +
                                           R"( \((\d+)%\))" + rate + left),
                                &uploadTexts);
  ASSERT_GE(uploaded.size(), 2u) << ::testing::PrintToString(beats) << agent.LogText();
  // `last` still holds the dump's final figure, which the upload's first beats could fall below.
  last = 0;
  for (const auto& m : uploaded) {
    const double now = progressBytes(m[1], m[2]);
    EXPECT_GE(now, last) << ::testing::PrintToString(uploadTexts);
    last = now;
  }
  EXPECT_GT(progressBytes(uploaded.back()[1], uploaded.back()[2]),
            progressBytes(uploaded.front()[1], uploaded.front()[2]))
      << ::testing::PrintToString(uploadTexts);
}

}  // namespace
}  // namespace cvagent::e2e
