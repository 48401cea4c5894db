// The real agent refuses units that would fill the disk they write into, on real small file
// systems (tmpfs volumes in a mount namespace of the test's own): the refused unit fails
// at once with a text naming the folder, its free space and the estimate, leaves nothing
// behind, and the task's other units go on.

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <nlohmann/json.hpp>

#include "common/fs.h"
#include "common/paths.h"
#include "postgres/pg_test_server.h"
#include "support/agent_folder.h"
#include "support/fake_server.h"
#include "support/small_volume.h"
#include "support/temp_dir.h"
#include "tasks/freespace.h"

namespace cvagent::e2e {
namespace {

using cvagent::testing::FakeAnswer;
using cvagent::testing::FakeServer;
using test::PgTestServer;

constexpr uint64_t kMiB = uint64_t{1} << 20;

// Cuts the root off each path, so "/t/storage/small" below "/t/storage" becomes "/small". The root
// must be given without a trailing slash, or the leading one is lost. The order is that of
// WalkTree, and the test relies on it.
std::vector<std::string> entriesBelow(const std::string& root) {
  std::vector<std::string> out;
  (void)WalkTree(root, [&](const TreeEntry& e) {
    out.push_back(e.path.substr(root.size()));
    return true;
  });
  return out;
}

// Runs two tasks with one oversized and one small unit each: a files task limited by the storage
// volume, and an encrypted dump task limited by the temporary volume. Both volumes have 100 MiB,
// of which 64 MiB must stay free, so a unit passes only if it writes at most about (100 - 64) /
// 1.1 = 32 MiB.
TEST(FreeSpaceE2E, AUnitThatWouldNotFitIsRefusedAndTheOthersGoOn) {
  std::string skip, error;
  auto pg = PgTestServer::Start(&skip, &error);
  if (!skip.empty()) GTEST_SKIP() << skip;
  ASSERT_TRUE(pg) << error;
  ASSERT_EQ(pg->Sql("CREATE DATABASE space_big"), "");
  // 60000 rows of 1000 characters are at least 57 MiB, so this database exceeds that limit even
  // before the encrypted copy is counted.
  ASSERT_EQ(pg->Sql("CREATE TABLE t AS SELECT g AS id, repeat('x', 1000) AS pad "
                    "FROM generate_series(1, 60000) g",
                    "space_big"),
            "");
  ASSERT_EQ(pg->Sql("CREATE DATABASE space_small"), "");
  std::string bigSize;
  ASSERT_EQ(pg->Sql("SELECT pg_database_size('space_big')", "postgres", &bigSize), "");
  // Measured after the table is filled, so that the expected message can be computed from the size
  // PostgreSQL itself reports.
  const uint64_t bigEstimate = std::stoull(TrimSpace(bigSize));

  test::TempDir src, volumes;
  const std::string big = src.Sub("big"), small = src.Sub("small");
  test::TempDir::WriteFileAt(paths::Join(big, "zeros.bin"), "");
  // Extends the file to 1 GiB without writing data, so the source takes almost no disk space. The
  // zeros would compress to very little, yet the estimate goes by the file's length.
  ASSERT_EQ(::truncate(paths::Join(big, "zeros.bin").c_str(), 1024 * kMiB), 0);
  test::TempDir::WriteFileAt(paths::Join(small, "a.txt"), "small source");
  // The storage and the temporary-files folder, each a small volume of its own.
  const std::string storage = volumes.Sub("storage"), temp = volumes.Sub("temp");
  // Writing a file creates the folder that serves as mount point. The volume mounted over it hides
  // .keep, so it does not turn up in the listings below.
  test::TempDir::WriteFileAt(paths::Join(storage, ".keep"), "");
  test::TempDir::WriteFileAt(paths::Join(temp, ".keep"), "");

  // The calls are nested so that the agent, started in the inner one, sees both volumes. An empty
  // result means that the body passed.
  const std::string outcome = test::RunOnSmallVolume(storage, 100 * kMiB, [&] {
    const std::string inner = test::RunOnSmallVolume(temp, 100 * kMiB, [&] {
      const nlohmann::json destination = {{"kind", "local"}, {"unc_path", storage}};
      const nlohmann::json files = {{"task_id", 1},
                                    {"task_type", "files"},
                                    {"run_ids", {{big, 11}, {small, 12}}},
                                    {"database_names", {big, small}},
                                    {"destination", destination}};
      // Encrypted for a folder: dumped into a staging folder under TEMP_DIR first.
      const nlohmann::json dumps = {{"task_id", 2},
                                    {"task_type", "postgres"},
                                    {"run_ids", {{"space_big", 21}, {"space_small", 22}}},
                                    {"database_names", {"space_big", "space_small"}},
                                    {"dump_format", "custom"},
                                    {"source",
                                     {{"host", "127.0.0.1"},
                                      {"port", pg->port},
                                      {"login", pg->Super().login},
                                      {"password", pg->SuperPassword()},
                                      {"db_type", "postgres"}}},
                                    {"destination", destination},
                                    {"encryption_enabled", true},
                                    {"encryption_password", "Space-Enc-55"}};
      FakeServer fake;
      ASSERT_TRUE(fake.Start());
      fake.Enqueue("/api/agent/checkin",
                   FakeAnswer(200, nlohmann::json{{"tasks", {files, dumps}}}.dump()));
      AgentFolder agent;
      agent.WriteConfig("SERVER_URL=" + fake.BaseURL() + "\nAPI_KEY=k\nCHECKIN_INTERVAL_SEC=60" +
                        "\nSERVER_CERT_FINGERPRINT=" + fake.Fingerprint() + "\nPGDUMP_PATH=" +
                        PgTestServer::PgDump() + "\nSEVENZIP_PATH=7zz\nTEMP_DIR=" + temp + "\n");
      auto run = agent.Start();
      std::map<std::string, nlohmann::json> unit;
      // Rebuilt from all reports at every poll. Closing reports have no results and add nothing,
      // so the map reaches 4 when each unit has reported. With one closing report for each of the
      // two tasks that makes the 6 awaited afterwards.
      auto collect = [&] {
        unit.clear();
        for (auto& r : fake.BodiesTo("/api/agent/report")) {
          for (auto& item : r["results"]) unit[item["database_name"].get<std::string>()] = item;
        }
        return unit.size() == 4;
      };
      ASSERT_TRUE(WaitUntil(collect, std::chrono::seconds(120))) << agent.LogText();
      // The closing work (staging removed) is done before the run's last report.
      ASSERT_TRUE(WaitUntil([&] { return fake.BodiesTo("/api/agent/report").size() == 6; },
                            std::chrono::seconds(60)))
          << agent.LogText();
      (void)run->Stop();

      EXPECT_EQ(unit[big]["status"], "failed");
      // 1024 MiB plus 10% is 1126.4 MiB, and with the 64 MiB reserve 1190.4 MiB, or 1.16 GiB,
      // shown as 1.2 GiB.
      EXPECT_EQ(unit[big]["error_message"],
                "Not enough free space in " + storage + " for the archive of " + big +
                    ": 100.0 MiB free, about 1.2 GiB needed (about 1.0 GiB to be written, plus "
                    "10% and 64.0 MiB kept free for other programs)")
          << unit[big];
      EXPECT_EQ(unit[small]["status"], "success") << unit[small];

      const nlohmann::json& db = unit["space_big"];
      EXPECT_EQ(db["status"], "failed");
      const std::string text = db["error_message"].get<std::string>();
      // The staging folder's name is not known beforehand, so the text is compared in two parts
      // around it, and only the length of the name, 32 characters, is checked.
      const std::string head = "Not enough free space in " + temp + "/cvtemp/";
      EXPECT_EQ(text.substr(0, head.size()), head) << text;
      // Encrypted: the archive is written beside the dump.
      const std::string tail =
          " for the dump of space_big and its encrypted copy: 100.0 MiB free, about " +
          tasks::SizeText(tasks::SpaceNeededFor(2 * bigEstimate)) + " needed (about " +
          tasks::SizeText(2 * bigEstimate) +
          " to be written, plus 10% and 64.0 MiB kept free for other programs)";
      // Must come before the substr below: with a shorter text the unsigned difference could wrap
      // around and substr would throw.
      ASSERT_GT(text.size(), head.size() + tail.size());
      EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;
      EXPECT_EQ(text.size(), head.size() + 32 + tail.size()) << "the staging folder is named";
      EXPECT_EQ(unit["space_small"]["status"], "success") << unit["space_small"];

      // Only the two copies that were made are in the storage; staging is gone.
      const std::vector<std::string> stored = entriesBelow(storage);
      // Two folders with one archive in each. A refused unit must not even leave its empty folder
      // behind.
      ASSERT_EQ(stored.size(), 4u) << ::testing::PrintToString(stored);
      EXPECT_EQ(stored[0], "/small");
      EXPECT_EQ(stored[2], "/space_small");
      EXPECT_EQ(paths::Ext(stored[3], paths::Native()), ".7z");
      // The lock file may remain, but any staging folder or partial dump fails here.
      for (const std::string& e : entriesBelow(temp + "/cvtemp")) {
        EXPECT_EQ(e, "/agent.lock") << "left in the temporary-files folder";
      }
      const std::string log = agent.LogText();
      EXPECT_EQ(log.find("Space-Enc-55"), std::string::npos);
    });
    // By now the outer volume has been mounted, so any text from the inner call counts as a
    // failure, even one that asks for a skip.
    if (!inner.empty()) ADD_FAILURE() << inner;
  });
  // Done here in the test body because GTEST_SKIP returns only from the function it stands in.
  if (outcome.rfind("skip:", 0) == 0) GTEST_SKIP() << outcome;
  EXPECT_EQ(outcome, "");
}

}  // namespace
}  // namespace cvagent::e2e
