// What an operator sees on a first try, with the real binary: backups to a local folder and
// to WebDAV at once, rotation, restores back from both storages, and the database checks.
// Each test runs the agent twice: one check-in hands out the backups, the next the restores.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>

#include "common/fs.h"
#include "common/gotext.h"
#include "common/paths.h"
#include "postgres/pg_test_server.h"
#include "support/agent_folder.h"
#include "support/fake_server.h"
#include "support/peers.h"
#include "support/temp_dir.h"

namespace cvagent::e2e {
namespace {

namespace fs = std::filesystem;
using cvagent::testing::FakeAnswer;
using cvagent::testing::FakeServer;
using test::PgTestServer;

// The unit reports (they carry results), keyed by their one run id.
std::map<int64_t, nlohmann::json> unitReports(const FakeServer& server) {
  // A later report for the same run id replaces the earlier one, so the map's size counts runs
  // that have reported, not requests that were sent.
  std::map<int64_t, nlohmann::json> out;
  for (auto& b : server.BodiesTo("/api/agent/report")) {
    // Reports that merely name deleted copies carry no results and would otherwise count as units.
    if (!b.contains("results") || b["results"].empty()) continue;
    // The first result goes to each run id in the report, so the pairing is right as long as one
    // report covers one database.
    for (auto& [name, id] : b["run_ids"].items()) out[id.get<int64_t>()] = b["results"][0];
  }
  return out;
}

// Collects the run ids of rotated copies in the order the reports came in. Duplicates are kept, so
// comparing the list with {90} also shows that the deletion was reported once.
std::vector<int64_t> deletedRunIDs(const FakeServer& server) {
  std::vector<int64_t> out;
  for (auto& b : server.BodiesTo("/api/agent/report")) {
    // With the key absent, `value` gives an empty array and the report adds nothing. It returns by
    // value, and the range-for keeps that temporary alive for the loop.
    for (auto& id : b.value("deleted_run_ids", nlohmann::json::array())) {
      out.push_back(id.get<int64_t>());
    }
  }
  return out;
}

// Every file below `root`, relative path -> content.
std::map<std::string, std::string> filesBelow(const std::string& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  // The error_code forms do not throw for a root that can't be opened: a missing folder gives an
  // empty map, and an error during the walk ends it with what was read so far.
  for (fs::recursive_directory_iterator it(FsPath(root), ec), end; !ec && it != end;
       it.increment(ec)) {
    // Directories are skipped, so an empty folder makes no difference when two trees are compared.
    if (!it->is_regular_file()) continue;
    // Keys are relative to `root`, so trees in different places compare equal:
    // Projects/drawings/site.dwg becomes "drawings/site.dwg" under the source and under the
    // extracted copy.
    out[PathText(fs::relative(it->path(), FsPath(root)))] =
        test::ReadFileText(PathText(it->path()));
  }
  return out;
}

// Builds the destination block that backups and restores share. The paths the agent reports for
// WebDAV copies leave the "backups/" prefix out, so a test looking on the peer's disk has to add
// it.
nlohmann::json webdavDestination(const test::Peer& p) {
  return {{"kind", "webdav"},
          {"webdav_url", p.url},
          {"webdav_username", p.user},
          {"webdav_password", p.password},
          {"webdav_path_prefix", "backups/"}};
}

// Holds what a whole scenario shares: the WebDAV peer, the fake server, the agent's folder and a
// local storage folder. A test calls writeConfig first, since the agent reads the server's address
// and certificate fingerprint from there, and then runOnce for each check-in. The members outlive
// both runs, so the second run can restore what the first one stored.
class NewUserE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip or a failed ASSERT in SetUp keeps the test body from running, so the tests can use
    // `webdav.peer` without checking it again.
    if (!test::HaveProgram("rclone")) GTEST_SKIP() << "rclone is not installed";
    if (!test::HaveProgram("7zz")) GTEST_SKIP() << "7zz is not installed";
    webdav = test::StartWebDAVPeer(false);
    // The skip reason is looked at before the peer: a machine that lacks something skips the test,
    // while a peer that fails to start fails it.
    if (!webdav.skipReason.empty()) GTEST_SKIP() << webdav.skipReason;
    ASSERT_TRUE(webdav.peer) << webdav.error;
    ASSERT_TRUE(fake.Start());
  }

  void writeConfig(const std::string& extra) {
    // `extra` is appended after a line break, so it has to consist of whole KEY=value lines. The
    // base URL and the fingerprint come from the started server, which is why SetUp starts it
    // first.
    agent.WriteConfig("SERVER_URL=" + fake.BaseURL() + "\nAPI_KEY=k\nCHECKIN_INTERVAL_SEC=60" +
                      "\nSERVER_CERT_FINGERPRINT=" + fake.Fingerprint() + "\nSEVENZIP_PATH=7zz\n" +
                      extra);
  }

  // One agent run for one check-in answer, until `done` holds.
  void runOnce(const nlohmann::json& answer, const std::function<bool()>& done,
               std::vector<std::string> secrets) {
    // The answer is queued before the agent starts, so its first check-in already finds the
    // orders.
    fake.Enqueue("/api/agent/checkin", FakeAnswer(200, answer.dump()));
    auto run = agent.Start();
    // The result is kept and asserted after Stop, so a timeout still stops the agent and collects
    // its output.
    const bool finished = WaitUntil(done, std::chrono::seconds(180));
    ProcessResult out = run->Stop();
    // ASSERT_TRUE returns from this helper alone; the calling test goes on to its own checks.
    ASSERT_TRUE(finished) << agent.LogText();
    // No secret of the orders reaches the log, the console or any request the agent makes.
    for (const std::string& where : {agent.LogText(), out.out, out.err}) {
      // Each secret must be non-empty, because searching for an empty string matches at position 0
      // and would fail the check.
      for (const auto& s : secrets) EXPECT_EQ(where.find(s), std::string::npos) << s;
    }
    for (const auto& r : fake.Requests()) {
      // Check-in bodies are not searched, so this loop says nothing about them.
      if (r.path == "/api/agent/checkin") continue;
      for (const auto& s : secrets) EXPECT_EQ(r.body.find(s), std::string::npos) << r.path;
    }
  }

  // Lives as long as the test: the second agent run reads back the archive that the first one
  // uploaded here.
  test::PeerStart webdav;
  FakeServer fake;
  AgentFolder agent;
  // The local folder destination. Its path goes into the orders as `unc_path`.
  test::TempDir storage;
};

// Two databases go to two destinations each, one plain and one encrypted. The second run restores
// the encrypted WebDAV copy and verifies the plain local one, so both storages and both forms are
// read back.
TEST_F(NewUserE2E, PostgresBackupsToAFolderAndWebDAVComeBackAndAreChecked) {
  std::string skip, error;
  auto pg = PgTestServer::Start(&skip, &error);
  if (!skip.empty()) GTEST_SKIP() << skip;
  ASSERT_TRUE(pg) << error;
  ASSERT_EQ(pg->Sql("CREATE DATABASE nu_orders"), "");
  ASSERT_EQ(pg->Sql("CREATE TABLE o AS SELECT g AS id FROM generate_series(1, 30) g", "nu_orders"),
            "");
  ASSERT_EQ(pg->Sql("CREATE DATABASE nu_payroll"), "");
  // The ids 1 to 7 add up to 28, which is how the restored copy is recognised at the end.
  ASSERT_EQ(pg->Sql("CREATE TABLE p AS SELECT g AS id FROM generate_series(1, 7) g", "nu_payroll"),
            "");
  writeConfig("PGDUMP_PATH=" + PgTestServer::PgDump() + "\nPSQL_PATH=" + PgTestServer::Psql() +
              "\nPGRESTORE_PATH=" + PgTestServer::PgRestore() + "\n");

  // A real file, so the rotation can be checked on disk as well as in the report.
  const std::string oldCopy = storage.WriteFile("nu_orders/nu_orders-old.backup", "an old copy");
  const std::string password = "Marker-NewUser-51c2";
  const nlohmann::json source = {{"host", "127.0.0.1"},
                                 {"port", pg->port},
                                 {"login", pg->Super().login},
                                 {"password", pg->SuperPassword()},
                                 {"db_type", "postgres"}};
  const nlohmann::json folder = {{"kind", "local"}, {"unc_path", storage.path()}};
  const nlohmann::json dav = webdavDestination(*webdav.peer);
  // Builds a task for one database with two targets. The run ids are runBase for the task, runBase
  // + 1 for the folder and runBase + 2 for WebDAV: a base of 200 gives 201 and 202. Reports are
  // expected under the target ids, not under 200.
  auto task = [&](int id, const std::string& db, int runBase) {
    return nlohmann::json{
        {"task_id", id},
        {"task_type", "postgres"},
        {"run_ids", {{db, runBase}}},
        {"database_names", {db}},
        {"dump_format", "custom"},
        {"source", source},
        {"destination", folder},
        {"targets",
         {{{"destination_id", 1}, {"destination", folder}, {"run_ids", {{db, runBase + 1}}}},
          {{"destination_id", 2}, {"destination", dav}, {"run_ids", {{db, runBase + 2}}}}}}};
  };
  nlohmann::json plain = task(1, "nu_orders", 200);
  // Rotation hangs on the folder target of this one task, so 90 is the sole id that may come back
  // as deleted.
  plain["targets"][0]["rotation_delete"] = {{{"run_id", 90}, {"file_path", oldCopy}}};
  nlohmann::json encrypted = task(2, "nu_payroll", 300);
  encrypted["encryption_enabled"] = true;
  encrypted["encryption_password"] = password;

  runOnce({{"tasks", {plain, encrypted}}, {"max_concurrent_dumps", 2}},
          [&] { return unitReports(fake).size() == 4 && !deletedRunIDs(fake).empty(); },
          {password, pg->SuperPassword(), webdav.peer->password});

  auto units = unitReports(fake);
  for (int64_t run : {201, 202, 301, 302}) {
    // Indexing with a missing run id inserts a null value, so an absent report shows up as a
    // failed comparison rather than an exception.
    EXPECT_EQ(units[run]["status"], "success") << run << ": " << units[run];
  }
  EXPECT_EQ(deletedRunIDs(fake), std::vector<int64_t>{90});
  EXPECT_FALSE(PathExists(oldCopy));
  const std::string ordersLocal = units[201]["file_path"].get<std::string>();
  const std::string payrollDav = units[302]["file_path"].get<std::string>();
  EXPECT_TRUE(PathExists(ordersLocal)) << ordersLocal;
  // Encryption shows in the name: the payroll copy is a 7-Zip archive, whatever the dump format
  // was.
  EXPECT_EQ(paths::Ext(payrollDav, paths::Native()), ".7z");
  EXPECT_TRUE(PathExists(webdav.peer->dir + "/backups/" + payrollDav)) << webdav.peer->Log();
  // Both targets of the encrypted task must report the same size.
  EXPECT_EQ(units[301]["file_size_bytes"], units[302]["file_size_bytes"]);

  // The next check-in: the encrypted copy comes back from WebDAV into a new database, the
  // plain one is verified from the folder, and both checks are answered.
  const nlohmann::json role = {{"host", "127.0.0.1"},
                               {"port", pg->port},
                               {"login", pg->Role().login},
                               {"password", pg->RolePassword()},
                               {"db_type", "postgres"}};
  // The checks and restores log in with the server's role account instead of the superuser that
  // made the backups.
  nlohmann::json check = role;
  check["server_id"] = 5;
  nlohmann::json target = role;
  target["check_id"] = 6;
  // This is the database that restore 7 creates in the same check-in. The report is expected to
  // say `db_exists` false, so the check has to look before the restore gets there.
  target["target_database_name"] = "nu_payroll_copy";
  const nlohmann::json fromDav = {{"restore_id", 7},
                                  {"task_type", "postgres"},
                                  {"source_file_path", payrollDav},
                                  {"destination", dav},
                                  {"decryption_password", password},
                                  {"target_database_name", "nu_payroll_copy"},
                                  {"target_source", role}};
  // An automatic verification restores into a database of its own, nu_verify_8, which must be gone
  // afterwards.
  const nlohmann::json verify = {{"restore_id", 8},
                                 {"task_type", "postgres"},
                                 {"source_file_path", ordersLocal},
                                 {"destination", folder},
                                 {"target_database_name", "nu_verify_8"},
                                 {"is_auto_verify", true},
                                 {"target_source", role}};
  runOnce({{"server_checks", {check}},
           {"target_checks", {target}},
           {"restore_jobs", {fromDav, verify}},
           {"max_concurrent_dumps", 2}},
          [&] {
            // The wait also covers the removal of the verification database, which may come after
            // the report. Its absence alone would prove little, since it might never have existed;
            // the success status of restore 8 supplies the other half.
            return fake.BodiesTo("/api/agent/source_server_report").size() == 1 &&
                   fake.BodiesTo("/api/agent/restore_target_check_report").size() == 1 &&
                   fake.BodiesTo("/api/agent/restore_report").size() == 2 &&
                   !pg->DatabaseExists("nu_verify_8");
          },
          {password, pg->RolePassword(), webdav.peer->password});

  std::map<int64_t, nlohmann::json> restores;
  for (auto& b : fake.BodiesTo("/api/agent/restore_report")) {
    // The two restores may finish in either order, so their reports are looked up by id.
    restores[b["restore_id"].get<int64_t>()] = b;
  }
  // The whole object is compared, so an extra field, such as an error text beside the success
  // status, fails the test too.
  EXPECT_EQ(restores[7], nlohmann::json({{"restore_id", 7}, {"status", "success"}}));
  EXPECT_EQ(restores[8], nlohmann::json({{"restore_id", 8}, {"status", "success"}}));
  std::string rows;
  EXPECT_EQ(pg->Sql("SELECT sum(id) FROM p", "nu_payroll_copy", &rows), "");
  // 1 + 2 + ... + 7 = 28: the rows themselves came back, not just the table.
  EXPECT_EQ(TrimSpace(rows), "28");
  EXPECT_EQ(fake.BodiesTo("/api/agent/restore_target_check_report")[0],
            nlohmann::json({{"check_id", 6}, {"ok", true}, {"db_exists", false}}));
  const nlohmann::json src = fake.BodiesTo("/api/agent/source_server_report")[0];
  EXPECT_EQ(src["ok"], true) << src;
  std::vector<std::string> listed;
  for (const auto& d : src["databases"]) listed.push_back(d["name"].get<std::string>());
  // Membership is enough here, because the server may list other databases as well.
  for (const char* db : {"nu_orders", "nu_payroll"}) {
    EXPECT_NE(std::find(listed.begin(), listed.end(), db), listed.end()) << src;
  }
}

// A folder with excluded files is backed up encrypted to both destinations under bandwidth limits.
// The local copy is opened with 7-Zip directly and the WebDAV copy is restored by the agent, and
// both must equal the source without the excluded files.
TEST_F(NewUserE2E, FilesBackupWithExclusionsEncryptedToAFolderAndWebDAVRestores) {
  test::TempDir data;
  const std::string source = data.Sub("Projects");
  test::TempDir::WriteFileAt(paths::Join(source, "plan.txt"), "the plan");
  test::TempDir::WriteFileAt(paths::Join(source, "drawings/site.dwg"), std::string(300000, 'd'));
  test::TempDir::WriteFileAt(paths::Join(source, "drawings/site.bak"), "editor backup");
  test::TempDir::WriteFileAt(paths::Join(source, "cache/tmp1"), "scratch");
  // The pattern "cache" has to match a folder name at the top and further down: cache/tmp1 and
  // notes/cache/old.txt both have to go.
  test::TempDir::WriteFileAt(paths::Join(source, "notes/cache/old.txt"), "cached at any depth");
  // An administrator who limits the link: the upload, its check where it landed and the
  // restore all run under the limits (high enough not to slow the test).
  writeConfig("UPLOAD_LIMIT=64M\nDOWNLOAD_LIMIT=00:00,48M 12:00,64M\n");
  // The real rclone, run through a wrapper beside the agent that notes how it was called.
  const std::string calls = data.Sub("rclone-calls.txt");
  // The script appends the arguments and the RCLONE_RC_USER value, or "none", to the call log and
  // then replaces itself with the real program, so exit code and signals behave as without it. It
  // finds the real rclone through PATH, so the agent's folder must not come first there, or it
  // would call itself.
  test::TempDir::WriteFileAt(agent.dir() + "/rclone",
                             "#!/bin/sh\necho \"$* login:${RCLONE_RC_USER:-none}\" >> '" + calls +
                                 "'\nexec rclone \"$@\"\n");
  // The file needs the execute bit before the agent can run it.
  fs::permissions(FsPath(agent.dir() + "/rclone"), fs::perms::owner_all);

  const std::string password = "Marker-Files-9d0e";
  const nlohmann::json folder = {{"kind", "local"}, {"unc_path", storage.path()}};
  const nlohmann::json dav = webdavDestination(*webdav.peer);
  // For a files task the source folder's path takes the place of the database name, so it is also
  // the key in `run_ids`.
  const nlohmann::json task = {
      {"task_id", 4},
      {"task_type", "files"},
      {"run_ids", {{source, 400}}},
      {"database_names", {source}},
      {"archive_format", "7z"},
      {"compression_level", "fast"},
      {"exclude_patterns", {"*.bak", "cache"}},
      {"encryption_enabled", true},
      {"encryption_password", password},
      {"destination", folder},
      {"targets",
       {{{"destination_id", 1}, {"destination", folder}, {"run_ids", {{source, 401}}}},
        {{"destination_id", 2}, {"destination", dav}, {"run_ids", {{source, 402}}}}}}};
  runOnce({{"tasks", {task}}, {"max_concurrent_dumps", 1}},
          [&] { return unitReports(fake).size() == 2; }, {password, webdav.peer->password});

  auto units = unitReports(fake);
  // These are ASSERTs because the paths read from the reports below exist just for successful
  // units.
  ASSERT_EQ(units[401]["status"], "success") << units[401];
  ASSERT_EQ(units[402]["status"], "success") << units[402];
  EXPECT_NE(agent.LogText().find("Bandwidth limits for the whole agent: upload 64M, download "
                                 "00:00,48M 12:00,64M"),
            std::string::npos);
  // The upload ran at the whole upload limit with its remote control on 127.0.0.1; the
  // read-back of the copy (WebDAV has no hash) under the download limit; short commands
  // without either.
  const std::string called = test::ReadFileText(calls);
  // 64M is 64 * 1024 * 1024 = 67108864 bytes. The local path comes first and the remote second,
  // which marks an upload, and the port is left open because it can differ from run to run.
  EXPECT_THAT(called, ::testing::ContainsRegex(
                          "copyto [^ ]+ corvane[0-9a-f]+:[^ ]+ --bwlimit 67108864B --rc "
                          "--rc-addr 127\\.0\\.0\\.1:[0-9]+[^\n]* login:cvagent"));
  EXPECT_THAT(called,
              ::testing::ContainsRegex(
                  "copyto corvane[0-9a-f]+:[^ ]+ [^ ]+ --bwlimit (50331648|67108864)B --rc "));
  EXPECT_THAT(called, ::testing::ContainsRegex("lsf corvane[0-9a-f]+:[^ ]+ login:none"));
  const std::string local = units[401]["file_path"].get<std::string>();
  const std::string remote = units[402]["file_path"].get<std::string>();
  EXPECT_EQ(paths::Ext(local, paths::Native()), ".7z");

  std::map<std::string, std::string> expected = filesBelow(source);
  expected.erase("drawings/site.bak");
  expected.erase("cache/tmp1");
  expected.erase("notes/cache/old.txt");
  // Five files less three excluded ones leaves plan.txt and drawings/site.dwg. The count also
  // guards the keys above, since erasing a misspelt key does nothing.
  ASSERT_EQ(expected.size(), 2u);

  // The copy in the folder opens with the password (names are encrypted too) to the same files.
  ProcessSpec x;
  x.program = "7zz";
  const std::string out = data.Sub("extracted");
  // 7-Zip takes the folder and the password attached to their switches, without a space; -y
  // answers its questions so that the run can't wait for input.
  x.args = {"x", "-y", "-o" + out, "-p" + password, local};
  ProcessResult extracted = RunProcess(x);
  ASSERT_TRUE(extracted.ok()) << extracted.out << extracted.err;
  // The archive keeps the source folder's own name at the top, so the files lie below "Projects".
  EXPECT_EQ(filesBelow(paths::Join(out, "Projects")), expected);
  ProcessSpec blind;
  blind.program = "7zz";
  blind.args = {"l", "-p", local};
  // If just the contents were encrypted, 7-Zip would still list the names. A failing listing shows
  // that the names are covered too.
  EXPECT_FALSE(RunProcess(blind).ok()) << "the listing opened without the password";

  // The next check-in restores the WebDAV copy into a new folder.
  const std::string restored = data.Sub("restored");
  // `remote` is passed on exactly as the backup reported it; the prefix comes from the destination
  // block.
  const nlohmann::json restore = {{"restore_id", 9},
                                  {"task_type", "files"},
                                  {"source_file_path", remote},
                                  {"destination", dav},
                                  {"decryption_password", password},
                                  {"target_path", restored}};
  runOnce({{"restore_jobs", {restore}}},
          [&] { return fake.BodiesTo("/api/agent/restore_report").size() == 1; },
          {password, webdav.peer->password});
  EXPECT_EQ(fake.BodiesTo("/api/agent/restore_report")[0],
            nlohmann::json({{"restore_id", 9}, {"status", "success"}}));
  // The restore puts the "Projects" folder below the target path, so it is compared one level
  // down, like the manual extraction.
  EXPECT_EQ(filesBelow(paths::Join(restored, "Projects")), expected);
}

}  // namespace
}  // namespace cvagent::e2e
