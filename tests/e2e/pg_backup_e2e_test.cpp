// The agent's main job with the real binary: a check-in hands out PostgreSQL backup tasks,
// the queue dumps, verifies, encrypts and publishes them, rotates an old copy, and the
// reports reach the server.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>

#include "common/crypto.h"
#include "common/fs.h"
#include "common/paths.h"
#include "postgres/pg_test_server.h"
#include "support/agent_folder.h"
#include "support/fake_server.h"
#include "support/temp_dir.h"

namespace cvagent::e2e {
namespace {

using cvagent::testing::FakeAnswer;
using cvagent::testing::FakeServer;
using test::PgTestServer;

// Runs one check-in with a plain custom-format task that also rotates an old copy, and an
// encrypted directory-format task. Once four reports have arrived the agent is stopped, and its
// reports are compared with what lies in the storage folder, down to the digests. The last part
// searches the log, the console output and the request bodies for passwords. PostgreSQL has to
// start first, because its port and logins go into the orders.
TEST(PgBackupE2E, TasksAreDumpedEncryptedPublishedRotatedAndReported) {
  std::string skip, error;
  auto pg = PgTestServer::Start(&skip, &error);
  if (!skip.empty()) GTEST_SKIP() << skip;
  ASSERT_TRUE(pg) << error;
  ASSERT_EQ(pg->Sql("CREATE DATABASE books"), "");
  ASSERT_EQ(pg->Sql("CREATE TABLE b AS SELECT g AS id FROM generate_series(1, 25) g", "books"), "");
  ASSERT_EQ(pg->Sql("CREATE DATABASE ledger"), "");

  test::TempDir storage;
  // Lies directly in the storage root, while new copies go one folder deeper, so rotation has to
  // follow the path it is given.
  const std::string oldCopy = storage.WriteFile("books-old.backup", "an old copy");
  const std::string password = "Marker-Enc-7f3a";
  const nlohmann::json source = {{"host", "127.0.0.1"},
                                 {"port", pg->port},
                                 {"login", pg->Super().login},
                                 {"password", pg->SuperPassword()},
                                 {"db_type", "postgres"}};
  const nlohmann::json destination = {{"kind", "local"}, {"unc_path", storage.path()}};
  // There is no target list in these tasks: the single destination and the run ids at the top
  // level are what the agent works from.
  const nlohmann::json plain = {{"task_id", 1},
                                {"task_type", "postgres"},
                                {"run_ids", {{"books", 101}}},
                                {"database_names", {"books"}},
                                {"dump_format", "custom"},
                                {"source", source},
                                {"destination", destination},
                                {"rotation_delete", {{{"run_id", 90}, {"file_path", oldCopy}}}}};
  // A directory-format dump is a folder of files, so the encrypted task also shows that a whole
  // folder ends up in one archive.
  nlohmann::json encrypted = {{"task_id", 2},
                              {"task_type", "postgres"},
                              {"run_ids", {{"ledger", 102}}},
                              {"database_names", {"ledger"}},
                              {"dump_format", "directory"},
                              {"source", source},
                              {"destination", destination},
                              {"encryption_enabled", true},
                              {"encryption_password", password}};
  const nlohmann::json answer = {{"tasks", {plain, encrypted}}, {"max_concurrent_dumps", 2}};

  FakeServer fake;
  ASSERT_TRUE(fake.Start());
  // Queued before the agent starts, so the first check-in hands out both tasks.
  fake.Enqueue("/api/agent/checkin", FakeAnswer(200, answer.dump()));
  AgentFolder agent;
  agent.WriteConfig("SERVER_URL=" + fake.BaseURL() + "\nAPI_KEY=k\nCHECKIN_INTERVAL_SEC=60" +
                    "\nSERVER_CERT_FINGERPRINT=" + fake.Fingerprint() + "\nPGDUMP_PATH=" +
                    PgTestServer::PgDump() + "\nSEVENZIP_PATH=7zz" + "\nREPORT_SHA256=true\n");
  auto run = agent.Start();
  // Two unit reports and two rotation reports.
  ASSERT_TRUE(WaitUntil([&] { return fake.BodiesTo("/api/agent/report").size() == 4; },
                        std::chrono::seconds(120)))
      << agent.LogText();
  // The agent is stopped before the checks, so its console output is complete when it is searched
  // for passwords.
  ProcessResult out = run->Stop();

  // The tasks may run side by side and their reports interleave. Grouping keeps the order of
  // arrival within a task, so index 0 is the unit report and index 1 the rotation report.
  std::map<int64_t, std::vector<nlohmann::json>> byTask;
  for (auto& r : fake.BodiesTo("/api/agent/report"))
    byTask[r["task_id"].get<int64_t>()].push_back(r);
  // Task 2 has nothing to rotate and still sends a second report. These are ASSERTs because the
  // code below indexes into both lists.
  ASSERT_EQ(byTask[1].size(), 2u);
  ASSERT_EQ(byTask[2].size(), 2u);

  const nlohmann::json books = byTask[1][0]["results"][0];
  EXPECT_EQ(books["status"], "success") << books;
  EXPECT_EQ(books["exit_code"], 0);
  const std::string booksPath = books["file_path"].get<std::string>();
  EXPECT_TRUE(PathExists(booksPath)) << booksPath;
  // Going up two levels from the file must reach the storage root: the copy sits in exactly one
  // subfolder.
  EXPECT_EQ(paths::Dir(paths::Dir(booksPath)), storage.path());
  EXPECT_EQ(byTask[1][1]["deleted_run_ids"], nlohmann::json({90}));
  // The digest the report carries is the one of the copy where it lies.
  const std::string booksSha = HexEncode(Sha256(test::ReadFileText(booksPath)));
  EXPECT_EQ(books["sha256"], booksSha) << books;
  EXPECT_FALSE(PathExists(oldCopy));

  const nlohmann::json ledger = byTask[2][0]["results"][0];
  EXPECT_EQ(ledger["status"], "success") << ledger;
  const std::string ledgerPath = ledger["file_path"].get<std::string>();
  EXPECT_EQ(paths::Ext(ledgerPath, paths::Native()), ".7z");
  EXPECT_TRUE(PathExists(ledgerPath)) << ledgerPath;
  // For an encrypted backup the digest covers the finished archive, not the dump inside it.
  EXPECT_EQ(ledger["sha256"], HexEncode(Sha256(test::ReadFileText(ledgerPath)))) << ledger;
  // The unencrypted dump never stays in the storage: only the archive is there.
  for (const auto& e : std::filesystem::directory_iterator(FsPath(paths::Dir(ledgerPath)))) {
    EXPECT_EQ(PathText(e.path()), ledgerPath);
  }
  // The archive opens with the task's password and holds the dump folder.
  ProcessSpec list;
  list.program = "7zz";
  list.args = {"l", "-p" + password, ledgerPath};
  ProcessResult listed = RunProcess(list);
  EXPECT_TRUE(listed.ok()) << listed.out << listed.err;
  // pg_dump writes toc.dat into each directory-format dump, so its name in the listing shows that
  // the dump folder was packed.
  EXPECT_NE(listed.out.find("toc.dat"), std::string::npos) << listed.out;

  const std::string log = agent.LogText();
  // These texts are matched exactly, including the two leading spaces of the next one, so
  // rewording the agent's log breaks the test.
  EXPECT_NE(log.find("Dumping database books (task 1)..."), std::string::npos) << log;
  EXPECT_NE(log.find("  [books] copy at " + booksPath + " checked: "), std::string::npos) << log;
  EXPECT_NE(log.find("sha256 " + booksSha + ", read back from the storage"), std::string::npos);
  // The encryption password and the database password both have to stay out of the log and both
  // console streams.
  for (const std::string& where : {log, out.out, out.err}) {
    EXPECT_EQ(where.find(password), std::string::npos);
    EXPECT_EQ(where.find(pg->SuperPassword()), std::string::npos);
  }
  for (const auto& r : fake.Requests()) {
    // Check-in bodies are left out of the search; in the others just the encryption password is
    // looked for.
    if (r.path == "/api/agent/checkin") continue;
    EXPECT_EQ(r.body.find(password), std::string::npos) << r.path;
  }
}

}  // namespace
}  // namespace cvagent::e2e
