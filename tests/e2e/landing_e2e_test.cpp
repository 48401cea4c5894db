// The real agent proves every copy where it landed: a hundred clean SQL Server copies (from
// the stand-in server, through the real driver), each published to a folder and to one of
// the remote kinds the tests can run, in one agent run, without a single false alarm. (On
// Linux an SMB storage is a mounted folder to the agent: the folder stands for it here.)
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>

#include "protocol/types.h"
#include "support/agent_folder.h"
#include "support/fake_mssql.h"
#include "support/fake_server.h"
#include "support/peer_destination.h"
#include "support/peers.h"
#include "support/temp_dir.h"

namespace cvagent::e2e {
namespace {

using cvagent::testing::FakeAnswer;
using cvagent::testing::FakeServer;

TEST(LandingE2E, AHundredCleanCopiesToEveryKindOfStorageRaiseNoFalseAlarm) {
  if (auto why = test::FakeMssql::SkipReason(); !why.empty()) GTEST_SKIP() << why;
  constexpr int kDatabases = 100;
  nlohmann::json dbs = nlohmann::json::object();
  std::vector<std::string> names;
  for (int i = 0; i < kDatabases; ++i) {
    names.push_back(fmt::format("db{:02}", i));
    dbs[names.back()] = {{"size", 3000 + 977 * i}};
  }
  test::FakeMssql sql(nlohmann::json{{"databases", dbs}});
  ASSERT_EQ(sql.Start(), "");

  ::unsetenv("AWS_CA_BUNDLE");
  std::vector<std::pair<std::string, test::PeerStart>> peers;
  peers.emplace_back("sftp", test::StartSFTPPeer());
  peers.emplace_back("s3", test::StartS3Peer());
  peers.emplace_back("webdav", test::StartWebDAVPeer(false));
  peers.emplace_back("ftp", test::StartFTPPeer(false));
  std::vector<std::pair<std::string, nlohmann::json>> remotes;
  for (auto& [kind, started] : peers) {
    if (!started.skipReason.empty()) {
      std::printf("storage kind %s left out: %s\n", kind.c_str(), started.skipReason.c_str());
      continue;
    }
    ASSERT_TRUE(started.error.empty()) << kind << ": " << started.error;
    const test::Peer& p = *started.peer;
    if (kind == "ftp") std::filesystem::create_directories(p.dir + "/store");
    remotes.emplace_back(kind, protocol::ToJson(test::PeerDestination(kind, p)));
  }
  ASSERT_FALSE(remotes.empty());
  // One task per remote kind, each with its share of the databases, to a folder and to that
  // remote: every copy lands twice and is checked in both places.
  test::TempDir storage;
  const nlohmann::json folder = {{"kind", "local"}, {"unc_path", storage.path()}};
  nlohmann::json tasks = nlohmann::json::array();
  int64_t runID = 1000;
  auto runsOf = [&](const std::vector<std::string>& dbs) {
    nlohmann::json runs = nlohmann::json::object();
    for (const auto& n : dbs) runs[n] = runID++;
    return runs;
  };
  for (size_t t = 0; t < remotes.size(); ++t) {
    std::vector<std::string> share;
    for (size_t i = t; i < names.size(); i += remotes.size()) share.push_back(names[i]);
    tasks.push_back({{"task_id", 51 + static_cast<int>(t)},
                     {"task_type", "mssql"},
                     {"run_ids", runsOf(share)},
                     {"database_names", share},
                     {"destination", folder},
                     {"targets",
                      {{{"destination_id", 1}, {"destination", folder}, {"run_ids", runsOf(share)}},
                       {{"destination_id", 2 + static_cast<int>(t)},
                        {"destination", remotes[t].second},
                        {"run_ids", runsOf(share)}}}},
                     {"source", sql.Source()}});
  }
  FakeServer server;
  ASSERT_TRUE(server.Start());
  server.Enqueue(
      "/api/agent/checkin",
      FakeAnswer(200, nlohmann::json({{"tasks", tasks}, {"max_concurrent_dumps", 4}}).dump()));
  AgentFolder agent;
  ::chmod(agent.dir().c_str(), 0755);
  ::mkdir(agent.dataDir().c_str(), 0755);
  agent.WriteConfig(
      "SERVER_URL=" + server.BaseURL() +
      "\nAPI_KEY=k\nCHECKIN_INTERVAL_SEC=600\nSERVER_CERT_FINGERPRINT=" + server.Fingerprint() +
      "\nSEVENZIP_PATH=7zz\nMSSQL_GROUP=" + test::FakeMssql::kGroup + "\n");
  const size_t expected = names.size() * 2;
  std::map<int64_t, nlohmann::json> units;
  auto collect = [&] {
    units.clear();
    for (auto& b : server.BodiesTo("/api/agent/report")) {
      if (!b.contains("results") || b["results"].empty()) continue;
      // A storage's report carries that storage's run ids: the unit is its database's.
      const nlohmann::json& item = b["results"][0];
      units[b["run_ids"].value(item["database_name"].get<std::string>(), int64_t{0})] = item;
    }
    return units.size() >= expected;
  };
  {
    auto run = agent.Start();
    EXPECT_TRUE(WaitUntil(collect, std::chrono::minutes(10))) << units.size() << " of " << expected;
    run->Stop();
  }
  ASSERT_EQ(units.size(), expected) << agent.LogText();
  int failed = 0;
  for (const auto& [id, item] : units) {
    if (item["status"] != "success") {
      ++failed;
      ADD_FAILURE() << id << ": " << item;
    }
  }
  EXPECT_EQ(failed, 0);
  // Every copy was read back where it landed, each by the check its storage allows.
  const std::string log = agent.LogText();
  EXPECT_EQ(log.find("does not match what was written"), std::string::npos);
  size_t checked = 0;
  for (size_t at = 0; (at = log.find(" checked: ", at)) != std::string::npos; ++at) {
    const size_t line = log.rfind('\n', at);
    const size_t copy = log.rfind("copy at ", at);
    if (copy != std::string::npos && (line == std::string::npos || copy > line)) ++checked;
  }
  EXPECT_EQ(log.find("free space not checked"), std::string::npos) << log;
  EXPECT_EQ(checked, expected);
  std::printf("%zu copies checked where they landed, in a folder and in %zu kinds of remote\n",
              names.size(), remotes.size());
}

// Copies changed on their way into a WebDAV storage (a byte flipped, cut short, replaced by
// a proxy between the agent and the server): each is reported failed, the bad copy is
// removed, and the clean one beside them is a success.
TEST(LandingE2E, CopiesChangedOnTheWayToTheStorageAreReportedFailedAndRemoved) {
  if (auto why = test::FakeMssql::SkipReason(); !why.empty()) GTEST_SKIP() << why;
  const std::vector<std::string> names = {"clean", "flip", "cut", "swap"};
  nlohmann::json dbs = nlohmann::json::object();
  for (const auto& n : names) dbs[n] = {{"size", 50000}};
  test::FakeMssql sql(nlohmann::json{{"databases", dbs}});
  ASSERT_EQ(sql.Start(), "");
  test::PeerStart webdav = test::StartWebDAVPeer(false);
  if (!webdav.skipReason.empty()) GTEST_SKIP() << webdav.skipReason;
  ASSERT_TRUE(webdav.peer) << webdav.error;
  test::PeerStart proxy = test::StartTamperingProxy(*webdav.peer);
  ASSERT_TRUE(proxy.peer) << proxy.error;
  nlohmann::json runs = nlohmann::json::object();
  for (size_t i = 0; i < names.size(); ++i) runs[names[i]] = 700 + static_cast<int>(i);
  const nlohmann::json task = {
      {"task_id", 61},
      {"task_type", "mssql"},
      {"run_ids", runs},
      {"database_names", names},
      {"destination", protocol::ToJson(test::PeerDestination("webdav", *proxy.peer, "agent/"))},
      {"source", sql.Source()}};
  FakeServer server;
  ASSERT_TRUE(server.Start());
  server.Enqueue("/api/agent/checkin", FakeAnswer(200, nlohmann::json({{"tasks", {task}}}).dump()));
  AgentFolder agent;
  ::chmod(agent.dir().c_str(), 0755);
  ::mkdir(agent.dataDir().c_str(), 0755);
  agent.WriteConfig(
      "SERVER_URL=" + server.BaseURL() +
      "\nAPI_KEY=k\nCHECKIN_INTERVAL_SEC=600\nSERVER_CERT_FINGERPRINT=" + server.Fingerprint() +
      "\nSEVENZIP_PATH=7zz\nMSSQL_GROUP=" + test::FakeMssql::kGroup + "\n");
  std::map<std::string, nlohmann::json> results;
  {
    auto run = agent.Start();
    EXPECT_TRUE(WaitUntil(
        [&] {
          results.clear();
          for (auto& b : server.BodiesTo("/api/agent/report")) {
            for (auto& r : b["results"]) results[r["database_name"]] = r;
          }
          return results.size() == names.size();
        },
        std::chrono::seconds(120)))
        << agent.LogText();
    run->Stop();
  }
  ASSERT_EQ(results.size(), names.size()) << agent.LogText();
  EXPECT_EQ(results["clean"]["status"], "success") << results["clean"];
  for (const char* bad : {"flip", "cut", "swap"}) {
    SCOPED_TRACE(bad);
    const nlohmann::json& r = results[bad];
    EXPECT_EQ(r["status"], "failed") << r;
    const std::string text = r.value("error_message", "");
    // A short upload rclone already sees by its size; the changed bytes only the read back.
    if (std::string(bad) == "cut") {
      EXPECT_NE(text.find("corrupted on transfer: sizes differ"), std::string::npos) << text;
    } else {
      EXPECT_NE(text.find("does not match what was written: sha256 "), std::string::npos) << text;
    }
    // Nothing of it is left in the storage, under its name or a temporary one.
    const std::string folder = webdav.peer->dir + "/agent/" + bad;
    std::vector<std::string> left;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(folder, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      left.push_back(it->path().filename().string());
    }
    EXPECT_TRUE(left.empty()) << left.front();
  }
  EXPECT_TRUE(std::filesystem::exists(webdav.peer->dir + "/agent/" +
                                      results["clean"]["file_path"].get<std::string>()))
      << results["clean"];
}

}  // namespace
}  // namespace cvagent::e2e
