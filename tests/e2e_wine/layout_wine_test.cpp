// The Windows agent's storage layouts under Wine: the stack's generations over three runs,
// rotation of dated copies, links inside a storage, and shadow copies on a disk that has
// none. Links are Unix symbolic links made from the Linux side: Wine shows them to Windows
// programs as reparse points, while links made through Windows calls come out as nothing.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "e2e_wine/wine_agent.h"

namespace cvagent::wine {
namespace {

using nlohmann::json;
using testing::FakeAnswer;
using testing::FakeServer;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

FakeServer::Options tls12() {
  FakeServer::Options o;
  o.tls12Only = true;
  return o;
}

std::vector<json> reportsOf(const FakeServer& server, int64_t taskID) {
  std::vector<json> out;
  for (const json& b : server.BodiesTo("/api/agent/report")) {
    if (b["task_id"] == taskID) out.push_back(b);
  }
  return out;
}

// The unit results of a task (reports that carry results), oldest first.
std::vector<json> resultsOf(const FakeServer& server, int64_t taskID) {
  std::vector<json> out;
  for (const json& b : reportsOf(server, taskID)) {
    if (b.contains("results") && !b["results"].empty()) out.push_back(b);
  }
  return out;
}

std::vector<int64_t> deletedRunIDs(const FakeServer& server, int64_t taskID) {
  std::vector<int64_t> out;
  for (const json& b : reportsOf(server, taskID)) {
    if (b.contains("deleted_run_ids") && b["deleted_run_ids"].is_array()) {
      for (const json& id : b["deleted_run_ids"]) out.push_back(id.get<int64_t>());
    }
  }
  return out;
}

// True once a check-in that reports nothing in progress came after every report: the
// agent has finished all it was given.
bool agentIdle(const FakeServer& server) {
  const auto requests = server.Requests();
  size_t lastReport = 0;
  for (size_t i = 0; i < requests.size(); ++i) {
    if (requests[i].path != "/api/agent/checkin") lastReport = i;
  }
  for (size_t i = lastReport + 1; i < requests.size(); ++i) {
    if (requests[i].path != "/api/agent/checkin") continue;
    const json body = json::parse(requests[i].body, nullptr, false);
    if (body.is_object() && body["in_progress_run_ids"].empty() &&
        body["in_progress_restore_ids"].empty()) {
      return lastReport > 0;
    }
  }
  return false;
}

json filesTask(int64_t id, int64_t runID, const std::string& source, const std::string& storage,
               json extra = json::object()) {
  json t = {{"task_id", id},
            {"task_type", "files"},
            {"run_ids", {{source, runID}}},
            {"database_names", {source}},
            {"destination", {{"kind", "local"}, {"unc_path", storage}}}};
  t.update(extra);
  return t;
}

// One file of an archive, read with the Linux 7-Zip.
std::string fileInArchive(const std::string& archive, const std::string& name) {
  ProcessResult r = LinuxSevenZip({"e", "-so", archive, name});
  return r.ok() ? r.out : "<" + archive + " does not open>";
}

TEST_F(WineE2E, StackShiftsOverThreeRunsAndRotationDeletesOnlyInsideTheStorage) {
  test::TempDir work;
  const std::string src = work.Sub("Data");
  const std::string stack = work.Sub("stack");
  const std::string dated = work.Sub("dated");
  fs::create_directories(stack);
  const std::string old1 = work.WriteFile("dated/Data/old1.7z", "an old copy");
  work.WriteFile("dated/Data/old1.7z.err.log", "its error log");
  const std::string keep = work.WriteFile("outside/keep.7z", "not the storage's");
  const json candidates = {
      {{"run_id", 90}, {"file_path", WinPath(old1)}},
      {{"run_id", 91}, {"file_path", WinPath(dated) + "\\Data\\gone.7z"}},
      {{"run_id", 92}, {"file_path", WinPath(keep)}},
      {{"run_id", 93}, {"file_path", WinPath(dated) + "\\..\\outside\\keep.7z"}}};

  FakeServer server(tls12());
  ASSERT_TRUE(server.Start()) << server.Error();
  WineAgent agent(server);
  agent.Start();
  for (int run = 1; run <= 3; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    work.WriteFile("Data/gen.txt", "run " + std::to_string(run));
    json tasks = {filesTask(10, 1000 + run, WinPath(src), WinPath(stack),
                            {{"storage_layout", "stack"}, {"retention_days", 2}})};
    if (run == 1) {
      tasks.push_back(
          filesTask(11, 2000, WinPath(src), WinPath(dated), {{"rotation_delete", candidates}}));
    }
    server.Enqueue("/api/agent/checkin", FakeAnswer(200, json({{"tasks", tasks}}).dump()));
    ASSERT_TRUE(agent.WaitFor(
        [&] {
          return reportsOf(server, 10).size() >= 2u * run &&
                 (run > 1 || reportsOf(server, 11).size() >= 2);
        },
        180s))
        << agent.Describe();

    const json held = resultsOf(server, 10).back();
    EXPECT_EQ(held["stack_shifted"], true) << held;
    EXPECT_EQ(held["run_ids"], json({{WinPath(src), 1000 + run}}));
    EXPECT_EQ(held["results"][0]["status"], "success") << held;
    EXPECT_EQ(held["results"][0]["file_path"], WinPath(stack) + "\\days\\1\\Data.7z");
    EXPECT_EQ(fileInArchive(stack + "/days/1/Data.7z", "Data/gen.txt"),
              "run " + std::to_string(run));
    if (run >= 2) {
      EXPECT_EQ(fileInArchive(stack + "/days/2/Data.7z", "Data/gen.txt"),
                "run " + std::to_string(run - 1));
    }
    EXPECT_FALSE(fs::exists(stack + "/days/3"));
    EXPECT_FALSE(fs::exists(stack + "/days/incoming"));
  }
  agent.Stop();

  // Inside the storage: deleted with its error log, and a copy already gone counts as
  // deleted. Outside it, directly or through "..": refused and not reported.
  EXPECT_EQ(deletedRunIDs(server, 11), (std::vector<int64_t>{90, 91})) << agent.LogText();
  EXPECT_FALSE(fs::exists(old1));
  EXPECT_FALSE(fs::exists(old1 + ".err.log"));
  EXPECT_EQ(test::ReadFileText(keep), "not the storage's");
  const auto dates = resultsOf(server, 11);
  ASSERT_EQ(dates.size(), 1u);
  EXPECT_EQ(dates[0]["results"][0]["status"], "success");
}

// Renames a folder away and puts a link to `target` in its place as soon as the first
// entry inside it is deleted, that is, in the middle of a recursive delete.
class SwapOnFirstDelete {
 public:
  SwapOnFirstDelete(std::string dir, std::string movedTo, std::string target)
      : dir_(std::move(dir)), movedTo_(std::move(movedTo)), target_(std::move(target)) {
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ >= 0) inotify_add_watch(fd_, dir_.c_str(), IN_DELETE);
    thread_ = std::thread([this] { watch(); });
  }
  ~SwapOnFirstDelete() {
    stop_ = true;
    thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  bool swapped() const { return swapped_; }
  std::string error() const { return error_; }

 private:
  void watch() {
    while (!stop_ && fd_ >= 0) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      char buf[4096];
      if (read(fd_, buf, sizeof buf) <= 0) continue;
      std::error_code ec;
      fs::rename(dir_, movedTo_, ec);
      if (!ec) fs::create_directory_symlink(target_, dir_, ec);
      if (ec) error_ = ec.message();
      swapped_ = !ec;
      return;
    }
  }

  std::string dir_, movedTo_, target_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<bool> swapped_{false};
  std::string error_;
  std::thread thread_;
};

// Whether Windows programs under this Wine see a Unix link to a folder as a reparse point.
std::string linkSupportProblem(const test::TempDir& work) {
  fs::create_directories(work.Sub("probe-target"));
  fs::create_directory_symlink(work.Sub("probe-target"), work.Sub("probe-link"));
  ProcessSpec spec;
  spec.program = WineTools::Get().wine;
  spec.args = {WineTools::Get().helperExe, "attrs", WinPath(work.Sub("probe-link"))};
  spec.timeout = std::chrono::minutes(2);
  ProcessResult r = RunProcess(spec);
  fs::remove(work.Sub("probe-link"));
  unsigned long attrs = 0;
  if (std::sscanf(r.out.c_str(), "attrs=%lx", &attrs) != 1) {
    return "the attributes of a link could not be read under Wine: " + r.out + r.err;
  }
  constexpr unsigned long kReparsePoint = 0x400;
  if ((attrs & kReparsePoint) == 0) {
    return "this Wine does not show a Unix link as a reparse point (" + r.out + ")";
  }
  return "";
}

// Links are skipped where this Wine cannot show them to the agent.
#define SKIP_WITHOUT_LINKS(work)                                          \
  if (std::string problem = linkSupportProblem(work); !problem.empty()) { \
    GTEST_SKIP() << problem;                                              \
  }

// Under Wine a Windows program that deletes a Unix link deletes what it points to (a file,
// or an empty folder) and never the link itself, so a file link as a candidate, which
// Windows would remove harmlessly, has no outcome to check here.
TEST_F(WineE2E, RotationCandidatesThroughALinkDeleteNothingOutsideTheStorage) {
  test::TempDir work;
  SKIP_WITHOUT_LINKS(work);
  work.WriteFile("Data/file.txt", "source");
  const std::string store = work.Sub("store");
  const std::string out = work.Sub("outside");
  work.WriteFile("outside/linked/victim.7z", "victim");
  work.WriteFile("outside/dirlink/a.dump", "a");
  const std::string old = work.WriteFile("store/Data/old.7z", "an old copy of its own");
  fs::create_directory_symlink(out + "/linked", store + "/linked");
  fs::create_directory_symlink(out + "/dirlink", store + "/dirlink");
  const json candidates = {{{"run_id", 201}, {"file_path", WinPath(store) + "\\linked\\victim.7z"}},
                           {{"run_id", 202}, {"file_path", WinPath(store) + "\\dirlink"}},
                           {{"run_id", 205}, {"file_path", WinPath(old)}}};
  const auto outsideBefore = ReadTree(out);

  FakeServer server(tls12());
  ASSERT_TRUE(server.Start()) << server.Error();
  const json task = filesTask(20, 3000, WinPath(work.Sub("Data")), WinPath(store),
                              {{"rotation_delete", candidates}});
  server.Enqueue("/api/agent/checkin", FakeAnswer(200, json({{"tasks", {task}}}).dump()));
  WineAgent agent(server);
  agent.Start();
  ASSERT_TRUE(agent.WaitFor([&] { return reportsOf(server, 20).size() >= 2; }, 120s))
      << agent.Describe();
  agent.Stop();

  EXPECT_EQ(ReadTree(out), outsideBefore) << agent.LogText();
  const std::vector<int64_t> deleted = deletedRunIDs(server, 20);
  EXPECT_EQ(std::count(deleted.begin(), deleted.end(), 201), 0) << agent.LogText();
  // The storage's own old copy still goes.
  EXPECT_EQ(std::count(deleted.begin(), deleted.end(), 205), 1) << agent.LogText();
  EXPECT_FALSE(fs::exists(old));
}

TEST_F(WineE2E, StackGenerationsBehindALinkAreNeitherWrittenNorDeleted) {
  test::TempDir work;
  SKIP_WITHOUT_LINKS(work);
  work.WriteFile("Data/file.txt", "source");
  const std::string out = work.Sub("outside");
  // The "days" folder is a link; in another storage the oldest generation is one.
  work.WriteFile("outside/days/incoming/stale.7z", "stale");
  work.WriteFile("outside/days/1/Data.7z", "generation 1");
  work.WriteFile("outside/days/2/Data.7z", "generation 2");
  fs::create_directories(work.Sub("stack1"));
  fs::create_directory_symlink(out + "/days", work.Sub("stack1/days"));
  work.WriteFile("stack2/days/1/Data.7z", "generation 1");
  work.WriteFile("outside/gen2/Data.7z", "precious");
  fs::create_directory_symlink(out + "/gen2", work.Sub("stack2/days/2"));
  const auto outsideBefore = ReadTree(out);

  const json stackExtra = {{"storage_layout", "stack"}, {"retention_days", 2}};
  const std::string src = WinPath(work.Sub("Data"));
  const json tasks = {filesTask(21, 3001, src, WinPath(work.Sub("stack1")), stackExtra),
                      filesTask(22, 3002, src, WinPath(work.Sub("stack2")), stackExtra)};
  FakeServer server(tls12());
  ASSERT_TRUE(server.Start()) << server.Error();
  server.Enqueue("/api/agent/checkin", FakeAnswer(200, json({{"tasks", tasks}}).dump()));
  WineAgent agent(server);
  agent.Start();
  ASSERT_TRUE(agent.WaitFor(
      [&] {
        return !reportsOf(server, 21).empty() && !reportsOf(server, 22).empty() &&
               agentIdle(server);
      },
      180s))
      << agent.Describe();
  agent.Stop();

  EXPECT_EQ(ReadTree(out), outsideBefore) << agent.LogText();
  // A copy reported as made is inside its storage.
  for (int64_t id : {21, 22}) {
    for (const json& r : resultsOf(server, id)) {
      const json& item = r["results"][0];
      if (item["status"] != "success") continue;
      const std::string path = LinuxPath(item["file_path"].get<std::string>());
      EXPECT_TRUE(fs::is_regular_file(path)) << item;
      EXPECT_EQ(fs::canonical(path).string().rfind(work.Sub("stack"), 0), 0u) << item;
    }
  }
}

TEST_F(WineE2E, AFolderSwappedForALinkDuringARecursiveDeleteLeavesItsTargetAlone) {
  test::TempDir work;
  SKIP_WITHOUT_LINKS(work);
  work.WriteFile("Data/file.txt", "source");
  const std::string store = work.Sub("store");
  // An old copy (a folder) whose sub-folder becomes a link to a folder holding the same
  // names as soon as the delete has begun inside it.
  work.WriteFile("store/olddump/a.txt", "a");
  for (int i = 0; i < 1500; ++i) {
    const std::string name = fmt::format("f-{:04}", i);
    work.WriteFile("store/olddump/z-sub/" + name, name);
    work.WriteFile("outside/swapped/" + name, name);
  }
  const auto outsideBefore = ReadTree(work.Sub("outside"));
  const json candidates = {{{"run_id", 204}, {"file_path", WinPath(store) + "\\olddump"}}};

  FakeServer server(tls12());
  ASSERT_TRUE(server.Start()) << server.Error();
  const json task = filesTask(23, 3003, WinPath(work.Sub("Data")), WinPath(store),
                              {{"rotation_delete", candidates}});
  server.Enqueue("/api/agent/checkin", FakeAnswer(200, json({{"tasks", {task}}}).dump()));
  WineAgent agent(server);
  SwapOnFirstDelete swap(store + "/olddump/z-sub", store + "/moved-z-sub",
                         work.Sub("outside/swapped"));
  agent.Start();
  ASSERT_TRUE(agent.WaitFor([&] { return reportsOf(server, 23).size() >= 2; }, 120s))
      << agent.Describe();
  agent.Stop();

  ASSERT_TRUE(swap.swapped()) << "the old copy was never deleted: " << swap.error() << "\n"
                              << agent.LogText();
  EXPECT_EQ(ReadTree(work.Sub("outside")), outsideBefore) << agent.LogText();
}

// The source as a network share: Wine serves \\HOST\SHARE from a link in the prefix.
class WineShare {
 public:
  WineShare(const std::string& name, const std::string& folder)
      : host_(WineTools::Get().prefix + "/dosdevices/unc/cvagent-e2e"), link_(host_ + "/" + name) {
    fs::create_directories(host_);
    fs::create_directory_symlink(folder, link_);
  }
  ~WineShare() {
    std::error_code ec;
    fs::remove(link_, ec);
  }
  std::string Unc(const std::string& name) const { return "\\\\cvagent-e2e\\" + name; }

 private:
  std::string host_, link_;
};

// The temp base as a Unix link, which Wine shows as a reparse point: refused with a log line,
// and nothing behind it is removed, locked or written.
TEST_F(WineE2E, ATempBaseThatIsALinkIsRefusedAndNothingBehindItIsTouched) {
  test::TempDir work, victim;
  victim.WriteFile("ssh/keep", "x");
  victim.WriteFile("0123456789abcdef0123456789abcdef/keep", "x");
  const auto before = ReadTree(victim.path());
  work.WriteFile("Data/file.txt", "source");
  fs::create_directories(work.Sub("store"));
  fs::create_directories(work.Sub("temp"));
  fs::create_directory_symlink(victim.path(), work.Sub("temp/cvtemp"));

  FakeServer server(tls12());
  ASSERT_TRUE(server.Start()) << server.Error();
  const json tasks = {filesTask(40, 4100, WinPath(work.Sub("Data")), WinPath(work.Sub("store")))};
  server.Enqueue("/api/agent/checkin", FakeAnswer(200, json({{"tasks", tasks}}).dump()));
  WineAgent agent(server, "TEMP_DIR=" + WinPath(work.Sub("temp")) + "\n");
  agent.Start();
  ASSERT_TRUE(agent.WaitFor([&] { return !resultsOf(server, 40).empty(); }, 120s))
      << agent.Describe();
  agent.Stop();
  EXPECT_EQ(ReadTree(victim.path()), before);
  EXPECT_FALSE(fs::exists(victim.Sub("agent.lock")));
  EXPECT_TRUE(fs::is_symlink(work.Sub("temp/cvtemp")));
  EXPECT_NE(agent.LogText().find("Cannot use the temporary folder " + WinPath(work.Sub("temp")) +
                                 "\\cvtemp: " + WinPath(work.Sub("temp")) +
                                 "\\cvtemp is a symbolic link or junction, not a folder"),
            std::string::npos)
      << agent.Describe();
  const json unit = resultsOf(server, 40)[0]["results"][0];
  EXPECT_EQ(unit["status"], "failed") << unit;
  EXPECT_TRUE(ReadTree(work.Sub("store")).empty());
}

TEST_F(WineE2E, ShadowCopyTasksFailWithThePlainTextAndLeaveNoState) {
  test::TempDir work;
  work.WriteFile("Data/file.txt", "source");
  fs::create_directories(work.Sub("store"));
  const std::string shareName = fs::path(work.path()).filename().string();
  WineShare share(shareName, work.path());

  FakeServer server(tls12());
  ASSERT_TRUE(server.Start()) << server.Error();
  const json vssOn = {{"use_vss", true}};
  // A network folder never has a shadow copy. Wine calls its drive Z: a fixed NTFS disk,
  // but has no shadow copy service: creating one fails there.
  const json tasks = {
      filesTask(30, 4000, share.Unc(shareName) + "\\Data", WinPath(work.Sub("store")), vssOn),
      filesTask(31, 4001, WinPath(work.Sub("Data")), WinPath(work.Sub("store")), vssOn)};
  server.Enqueue("/api/agent/checkin", FakeAnswer(200, json({{"tasks", tasks}}).dump()));
  WineAgent agent(server);
  agent.Start();
  ASSERT_TRUE(agent.WaitFor(
      [&] {
        return !resultsOf(server, 30).empty() && !resultsOf(server, 31).empty() &&
               agentIdle(server);
      },
      120s))
      << agent.Describe();
  agent.Stop();
  const std::string log = agent.LogText();

  const json share30 = resultsOf(server, 30)[0]["results"][0];
  EXPECT_EQ(share30["status"], "failed");
  EXPECT_EQ(share30["error_message"],
            "Shadow copy (VSS) is not available for this path: it is not a local NTFS or ReFS "
            "disk. Network folders and FAT drives are not supported.")
      << log;
  const json fixed31 = resultsOf(server, 31)[0]["results"][0];
  EXPECT_EQ(fixed31["status"], "failed");
  EXPECT_EQ(fixed31["error_message"].get<std::string>().rfind(
                "Shadow copy (VSS) could not be created: ", 0),
            0u)
      << fixed31;
  // Nothing is left: no state file, no link, no archive.
  const std::string vss = AgentDataDir() + "/cvvss";
  EXPECT_FALSE(fs::exists(vss + "/vss-state.json"));
  EXPECT_TRUE(ReadTree(vss).empty()) << log;
  EXPECT_TRUE(ReadTree(work.Sub("store")).empty());
}

TEST_F(WineE2E, AShadowCopyLinkLeftByAnEarlierRunIsUndoneWithoutTouchingItsTarget) {
  test::TempDir work;
  SKIP_WITHOUT_LINKS(work);
  work.WriteFile("snapshot/keep.txt", "the link's target");
  FakeServer server(tls12());
  ASSERT_TRUE(server.Start()) << server.Error();
  WineAgent agent(server);
  // What a run stopped in the middle leaves: a link to a snapshot, listed in the state file.
  const std::string vss = AgentDataDir() + "/cvvss";
  fs::create_directories(vss);
  fs::create_directory_symlink(work.Sub("snapshot"), vss + "/link-0123456789abcdef");
  test::TempDir::WriteFileAt(
      vss + "/vss-state.json",
      R"({"shadows":[],"links":["C:\\ProgramData\\CorvaneAgent\\cvvss\\link-0123456789abcdef"],"services":{}})");
  agent.Start();
  ASSERT_TRUE(agent.WaitFor([&] { return server.BodiesTo("/api/agent/checkin").size() >= 1; }, 60s))
      << agent.Describe();
  agent.Stop();

  EXPECT_NE(agent.LogText().find("VSS: undoing what a copy stopped in the middle left behind"),
            std::string::npos)
      << agent.LogText();
  // The target is untouched and the state file gone. (Wine cannot remove a Unix link from
  // the Windows side, so the link itself may stay.)
  EXPECT_EQ(test::ReadFileText(work.Sub("snapshot/keep.txt")), "the link's target");
  EXPECT_FALSE(fs::exists(vss + "/vss-state.json"));
}

}  // namespace
}  // namespace cvagent::wine
