// The copy-safety promises with the real agent, real 7-Zip and real links: copies are never
// mixed, deletions and stack moves never leave the storage.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <nlohmann/json.hpp>

#include "common/dirhandle.h"
#include "common/fs.h"
#include "common/paths.h"
#include "common/process.h"
#include "support/agent_folder.h"
#include "support/fake_server.h"
#include "support/temp_dir.h"
#include "tasks/storage.h"

namespace cvagent::e2e {
namespace {

using cvagent::testing::FakeAnswer;
using cvagent::testing::FakeServer;
using test::TempDir;

// Extracts `archive` into a new folder and returns the text of `file` in it.
std::string extracted(const std::string& archive, const std::string& file) {
  TempDir out;
  ProcessSpec x;
  x.program = "7zz";
  x.args = {"x", "-y", "-o" + out.path(), archive};
  ProcessResult r = RunProcess(x);
  if (!r.ok()) return "<extract failed: " + r.out + r.err + ">";
  return test::ReadFileText(paths::Join(out.path(), file));
}

TEST(CopySafetyE2E, CopiesAreNeverMixedAndNothingOutsideTheStorageIsTouched) {
  TempDir src, storage, stackStore, linkedStore, outside;
  src.WriteFile("a/data/same.txt", "from a");
  src.WriteFile("b/data/same.txt", "from b");
  src.WriteFile("c/app/x.txt", "from c");
  src.WriteFile("d/app/x.txt", "from d");
  outside.WriteFile("secret.txt", "outside the storage");
  outside.WriteFile("sub/keep.txt", "also outside");
  ASSERT_EQ(::symlink(outside.Sub("sub").c_str(), storage.Sub("lnk").c_str()), 0);
  ASSERT_EQ(::symlink(outside.path().c_str(), linkedStore.Sub("days").c_str()), 0);

  auto dest = [](const std::string& folder) {
    return nlohmann::json{{"kind", "local"}, {"unc_path", folder}};
  };
  auto files = [&](int id, std::vector<std::string> sources, const std::string& folder,
                   const std::string& layout) {
    nlohmann::json runIDs = nlohmann::json::object();
    for (size_t i = 0; i < sources.size(); ++i) runIDs[sources[i]] = id * 10 + int(i);
    return nlohmann::json{{"task_id", id},           {"task_type", "files"},
                          {"run_ids", runIDs},       {"database_names", sources},
                          {"destination", dest(folder)}, {"storage_layout", layout}};
  };
  nlohmann::json twoData = files(1, {src.Sub("a/data"), src.Sub("b/data")}, storage.path(), "");
  // The server lists a path whose text lies inside the storage, but which the kernel walks
  // through the link to the folder outside.
  twoData["rotation_delete"] = {{{"run_id", 77}, {"file_path", storage.path() + "/lnk/../secret.txt"}},
                                {{"run_id", 78}, {"file_path", storage.path() + "/."}}};
  const nlohmann::json tasks = {
      twoData,
      files(2, {src.Sub("c/app")}, storage.path(), ""),
      files(3, {src.Sub("d/app")}, storage.path(), ""),
      files(4, {src.Sub("a/data")}, stackStore.path(), "stack"),
      files(5, {src.Sub("b/data")}, stackStore.path(), "stack"),
      files(6, {src.Sub("c/app")}, linkedStore.path(), "stack"),
  };

  FakeServer fake;
  ASSERT_TRUE(fake.Start());
  fake.Enqueue("/api/agent/checkin",
               FakeAnswer(200, nlohmann::json{{"tasks", tasks}, {"max_concurrent_dumps", 1}}.dump()));
  AgentFolder agent;
  agent.WriteConfig("SERVER_URL=" + fake.BaseURL() + "\nAPI_KEY=k\nCHECKIN_INTERVAL_SEC=60" +
                    "\nSERVER_CERT_FINGERPRINT=" + fake.Fingerprint() + "\nSEVENZIP_PATH=7zz\n");
  auto run = agent.Start();
  // Units: 2 + 1 + 1 + 1 + 1 + 1; rotation reports for the tasks that ran: 1, 2, 3, 4.
  ASSERT_TRUE(WaitUntil([&] { return fake.BodiesTo("/api/agent/report").size() == 11; },
                        std::chrono::seconds(120)))
      << agent.LogText();
  (void)run->Stop();

  std::map<std::string, nlohmann::json> unit;  // "task:source" -> result
  std::map<int64_t, nlohmann::json> rotation;
  for (auto& r : fake.BodiesTo("/api/agent/report")) {
    const int64_t id = r["task_id"];
    if (r["results"].empty()) {
      rotation[id] = r;
      continue;
    }
    const auto& item = r["results"][0];
    unit[std::to_string(id) + ":" + item["database_name"].get<std::string>()] = item;
  }

  // Two sources named data: two archives, each with its own tree.
  const auto& a = unit["1:" + src.Sub("a/data")];
  const auto& b = unit["1:" + src.Sub("b/data")];
  ASSERT_EQ(a["status"], "success") << a;
  ASSERT_EQ(b["status"], "success") << b;
  const std::string pa = a["file_path"], pb = b["file_path"];
  EXPECT_NE(pa, pb);
  EXPECT_EQ(paths::Base(paths::Dir(pa)), "data");
  EXPECT_EQ(paths::Base(paths::Dir(pb)), "data_2");
  EXPECT_EQ(extracted(pa, "data/same.txt"), "from a");
  EXPECT_EQ(extracted(pb, "data/same.txt"), "from b");

  // Two tasks with sources named app: each keeps its own copy.
  const auto& c = unit["2:" + src.Sub("c/app")];
  const auto& d = unit["3:" + src.Sub("d/app")];
  ASSERT_EQ(c["status"], "success") << c;
  ASSERT_EQ(d["status"], "success") << d;
  EXPECT_NE(c["file_path"], d["file_path"]);
  EXPECT_EQ(extracted(c["file_path"], "app/x.txt"), "from c");
  EXPECT_EQ(extracted(d["file_path"], "app/x.txt"), "from d");

  // Rotation: neither the path through the link nor the storage root itself.
  EXPECT_TRUE(rotation[1]["deleted_run_ids"].empty()) << rotation[1];
  EXPECT_EQ(test::ReadFileText(outside.Sub("secret.txt")), "outside the storage");
  EXPECT_TRUE(PathExists(pa));

  // Two stack tasks on one storage: the later one fails, the earlier one's copy stays in
  // generation 1.
  const auto& s4 = unit["4:" + src.Sub("a/data")];
  const auto& s5 = unit["5:" + src.Sub("b/data")];
  EXPECT_EQ(s4["status"], "success") << s4;
  EXPECT_EQ(s5["status"], "failed") << s5;
  EXPECT_NE(s5["error_message"].get<std::string>().find("Another stack task of this run (task 4)"),
            std::string::npos);
  EXPECT_EQ(s4["file_path"], stackStore.Sub("days/1/data.7z"));
  EXPECT_EQ(extracted(stackStore.Sub("days/1/data.7z"), "data/same.txt"), "from a");

  // A days link: the stack is never prepared, shifted or written through it.
  const auto& s6 = unit["6:" + src.Sub("c/app")];
  EXPECT_EQ(s6["status"], "failed") << s6;
  EXPECT_NE(s6["error_message"].get<std::string>().find("symbolic link or junction"),
            std::string::npos)
      << s6;
  EXPECT_FALSE(PathExists(outside.Sub("incoming")));
  EXPECT_FALSE(PathExists(outside.Sub("1")));
  EXPECT_EQ(test::ReadFileText(outside.Sub("sub/keep.txt")), "also outside");
}

int gMovesLeft = 0;

// Dies the way kill -9 kills, after the given number of moves.
Status dyingMove(const DirHandle& root, const std::string& from, const std::string& to) {
  Status st = root.Rename(from, to);
  if (--gMovesLeft == 0) ::_exit(9);
  return st;
}

// A stack shift killed half-way is put back by the agent's start, before any task touches
// the storage, so its generations are what the last report told the server.
TEST(CopySafetyE2E, AStackShiftKilledHalfWayIsPutBackAtStartUp) {
  TempDir store;
  const std::vector<std::string> gens = {"incoming", "1", "2", "3"};
  for (const std::string& g : gens) store.WriteFile("days/" + g + "/marker", g);
  AgentFolder agent;
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setenv("ProgramData", agent.dataDir().c_str(), 1);
    gMovesLeft = 2;
    tasks::stackRenameForTest = dyingMove;
    (void)tasks::StackShift(store.path(), 3);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 9);
  ASSERT_FALSE(PathExists(store.Sub("days/3/marker")) &&
               test::ReadFileText(store.Sub("days/3/marker")) == "3");

  FakeServer fake;
  ASSERT_TRUE(fake.Start());
  agent.WriteConfig("SERVER_URL=" + fake.BaseURL() + "\nAPI_KEY=k\nCHECKIN_INTERVAL_SEC=60" +
                    "\nSERVER_CERT_FINGERPRINT=" + fake.Fingerprint() + "\n");
  auto run = agent.Start();
  ASSERT_TRUE(WaitUntil([&] { return !fake.BodiesTo("/api/agent/checkin").empty(); },
                        std::chrono::seconds(30)));
  run->Stop();
  EXPECT_NE(agent.LogText().find("put back after an interrupted shift"), std::string::npos)
      << agent.LogText();
  for (const std::string& g : gens) {
    EXPECT_EQ(test::ReadFileText(store.Sub("days/" + g + "/marker")), g) << g;
  }
}

}  // namespace
}  // namespace cvagent::e2e
