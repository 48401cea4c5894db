// The Windows agent's file archives, encryption and file restores, with the real Windows
// 7-Zip under Wine. Archives are opened again with the Linux 7-Zip and compared file by file.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>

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
  o.tls12Only = true;  // all Wine's Schannel speaks
  return o;
}

// The keys are paths below root with forward slashes. The same map can later be compared directly
// with what ReadTree returns.
void writeTree(const std::string& root, const std::map<std::string, std::string>& files) {
  for (const auto& [rel, content] : files) test::TempDir::WriteFileAt(root + "/" + rel, content);
}

// A 32-bit xorshift generator with a fixed seed, so each call gives the same sequence and failures
// repeat. The low byte of each state is used: the first state is 0x2B1F4D63, so the first byte is
// 0x63. The seed must not be zero, as the state would then stay zero. Such data hardly compresses,
// unlike the repeated letters of the other files.
std::string pseudoRandom(size_t n) {
  std::string out(n, '\0');
  uint32_t x = 2463534242u;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x & 0xff);
  }
  return out;
}

// The unit result and the rotation report of each task, by task id.
struct TaskReports {
  json result;
  json rotation;
};
// Splits the reports on whether they carry results: those that do fill result, the others
// rotation. Only the first result is kept, which is enough for tasks with one source. A later
// report of the same sort replaces the earlier one.
std::map<int64_t, TaskReports> reportsByTask(const FakeServer& server) {
  std::map<int64_t, TaskReports> out;
  for (const json& b : server.BodiesTo("/api/agent/report")) {
    TaskReports& t = out[b["task_id"].get<int64_t>()];
    if (b.contains("results") && !b["results"].empty()) {
      t.result = b["results"][0];
    } else {
      t.rotation = b;
    }
  }
  return out;
}

// Keyed by restore id, so the size of the map counts distinct restores and not posts. The waits
// below rely on that.
std::map<int64_t, json> restoreReports(const FakeServer& server) {
  std::map<int64_t, json> out;
  for (const json& b : server.BodiesTo("/api/agent/restore_report")) {
    out[b["restore_id"].get<int64_t>()] = b;
  }
  return out;
}

// The one 7-Zip run whose command line names `marker`.
const CommandLine* runNaming(const std::vector<CommandLine>& runs, const std::string& command,
                             const std::string& marker) {
  // Stays null when no run matches, so callers assert on it before use. The result points into
  // runs, which must outlive it.
  const CommandLine* found = nullptr;
  for (const CommandLine& r : runs) {
    if (r.args.empty() || r.args[0] != command) continue;
    if (r.raw.find(marker) == std::string::npos) continue;
    // A second match fails the test, because the checks that follow would otherwise look at an
    // arbitrary one of the two runs.
    EXPECT_EQ(found, nullptr) << "two runs name " << marker;
    found = &r;
  }
  return found;
}

// Describes one files task with a single source and a local storage. The run id is 100 + id, so
// task 2 has run 102.
json filesTask(int64_t id, const std::string& source, const std::string& storage, json extra) {
  json t = {{"task_id", id},
            {"task_type", "files"},
            {"run_ids", {{source, 100 + id}}},
            {"database_names", {source}},
            {"destination", {{"kind", "local"}, {"unc_path", storage}}}};
  // Keys in extra are added, or replace those set above. An empty object leaves the plain task as
  // it is.
  t.update(extra);
  return t;
}

// Extracts `archive` with the Linux 7-Zip into `into` and returns what is below `folder`.
std::map<std::string, std::string> extractWithLinux7z(const std::string& archive,
                                                      const std::string& into,
                                                      const std::string& password,
                                                      const std::string& folder) {
  // 7-Zip takes the folder joined to -o without a blank. With -y it answers its own questions, so
  // the run cannot stop to wait for input.
  std::vector<std::string> args = {"x", "-y", "-o" + into, archive};
  if (!password.empty()) args.push_back("-p" + password);
  ProcessResult r = LinuxSevenZip(args);
  EXPECT_TRUE(r.ok()) << archive << ":\n" << r.out << r.err;
  // The archive holds the source folder itself as its top entry, so the comparison starts below
  // that name.
  return ReadTree(into + "/" + folder);
}

TEST_F(WineE2E, FileArchivesInEveryFormAreExtractedAndRestoredFileByFile) {
  test::TempDir work;
  const std::string src = work.Sub("Data");
  const std::map<std::string, std::string> all = {
      {"readme.txt", "hello from the source\n"},
      {"docs/report.csv", std::string(20000, 'r') + "\n"},
      {"docs/Überweisung März.txt", "a non-ASCII name with a blank"},
      {"docs/отчёт.txt", "Cyrillic"},
      {"bin/blob.bin", pseudoRandom(65536)},
      {"deep/a/b/c/d.txt", "deep"},
      {"cache/junk.dat", "left out by the folder name"},
      {"notes.tmp", "left out by the pattern"}};
  writeTree(src, all);
  std::map<std::string, std::string> kept = all;
  kept.erase("cache/junk.dat");
  kept.erase("notes.tmp");

  // Printable ASCII (blanks included) may travel on standard input; the other is sent as
  // an argument, which Windows passes as UTF-16 whatever the console's code page.
  const std::string password = "Wine Pass-7z 2024";
  const std::string unicodePassword = "Pässwörd-Ключ";
  const std::map<int64_t, json> forms = {
      {1, json::object()},
      {2,
       {{"encryption_enabled", true},
        {"encryption_password", password},
        {"compression_level", "fast"}}},
      {3, {{"archive_format", "zip"}, {"compression_level", "max"}}},
      {4, {{"exclude_patterns", {" *.tmp ", "", "cache"}}}},
      {5, {{"encryption_enabled", true}, {"encryption_password", unicodePassword}}}};
  json tasks = json::array();
  for (const auto& [id, extra] : forms) {
    fs::create_directories(work.Sub("store" + std::to_string(id)));
    tasks.push_back(
        filesTask(id, WinPath(src), WinPath(work.Sub("store" + std::to_string(id))), extra));
  }

  FakeServer server(tls12());
  ASSERT_TRUE(server.Start()) << server.Error();
  server.Enqueue("/api/agent/checkin",
                 FakeAnswer(200, json({{"tasks", tasks}, {"max_concurrent_dumps", 2}}).dump()));
  WineAgent agent(server);
  agent.Start();
  ASSERT_TRUE(
      agent.WaitFor([&] { return server.BodiesTo("/api/agent/report").size() >= 10; }, 240s))
      << agent.Describe();

  std::map<int64_t, TaskReports> reports = reportsByTask(server);
  std::map<int64_t, std::string> archives;  // Linux paths
  for (const auto& [id, extra] : forms) {
    SCOPED_TRACE("task " + std::to_string(id));
    const json& r = reports[id].result;
    ASSERT_EQ(r["status"], "success") << r << agent.Describe();
    EXPECT_EQ(r["exit_code"], 0);
    const std::string winPath = r["file_path"].get<std::string>();
    const std::string storage = WinPath(work.Sub("store" + std::to_string(id)));
    EXPECT_EQ(winPath.rfind(storage + "\\Data\\", 0), 0u) << winPath;
    EXPECT_EQ(fs::path(winPath).extension() == ".zip", id == 3) << winPath;
    archives[id] = LinuxPath(winPath);
    ASSERT_TRUE(fs::is_regular_file(archives[id])) << winPath;
    EXPECT_EQ(r["file_size_bytes"].get<uint64_t>(), fs::file_size(archives[id]));
    EXPECT_EQ(reports[id].rotation["deleted_run_ids"], json::array());

    const std::string pw = extra.value("encryption_password", "");
    const auto extracted =
        extractWithLinux7z(archives[id], work.Sub("linux-x" + std::to_string(id)), pw, "Data");
    EXPECT_EQ(extracted, id == 4 ? kept : all);
  }
  // With the names encrypted nothing of the archive opens without the password.
  ProcessResult listed = LinuxSevenZip({"l", "-pnot-the-password", archives[2]});
  EXPECT_FALSE(listed.ok());
  EXPECT_EQ(listed.out.find("readme.txt"), std::string::npos) << listed.out;

  // Restores of every archive into new folders, and one with a wrong password.
  json restores = json::array();
  for (const auto& [id, extra] : forms) {
    json job = {
        {"restore_id", 500 + id},
        {"task_type", "files"},
        {"source_file_path", reports[id].result["file_path"]},
        {"destination",
         {{"kind", "local"}, {"unc_path", WinPath(work.Sub("store" + std::to_string(id)))}}},
        {"target_path", WinPath(work.Sub("restored/r" + std::to_string(id)))}};
    if (extra.contains("encryption_password"))
      job["decryption_password"] = extra["encryption_password"];
    restores.push_back(job);
  }
  restores.push_back(
      {{"restore_id", 506},
       {"task_type", "files"},
       {"source_file_path", reports[2].result["file_path"]},
       {"destination", {{"kind", "local"}, {"unc_path", WinPath(work.Sub("store2"))}}},
       {"target_path", WinPath(work.Sub("restored/wrong"))},
       {"decryption_password", "Not-The-Password"}});
  server.Enqueue("/api/agent/checkin", FakeAnswer(200, json({{"restore_jobs", restores}}).dump()));
  ASSERT_TRUE(agent.WaitFor([&] { return restoreReports(server).size() >= 6; }, 240s))
      << agent.Describe();
  agent.Stop();

  std::map<int64_t, json> restored = restoreReports(server);
  for (const auto& [id, extra] : forms) {
    SCOPED_TRACE("restore of task " + std::to_string(id));
    EXPECT_EQ(restored[500 + id], json({{"restore_id", 500 + id}, {"status", "success"}}));
    EXPECT_EQ(ReadTree(work.Sub("restored/r" + std::to_string(id) + "/Data")),
              id == 4 ? kept : all);
  }
  EXPECT_EQ(restored[506]["status"], "failed");
  EXPECT_EQ(restored[506]["error_message"],
            "extraction failed: wrong decryption password (exit status 2)");

  // What the self-test decided, seen in the command lines Windows passed to 7-Zip.
  const std::vector<CommandLine> runs = agent.SevenZipRuns();
  // The self-test works in a folder of its own, on archives named by the password class
  // and the form: "a-arg.7z", "a-in.7z" (ASCII), "u-arg.7z", "u-in.7z" (non-ASCII).
  std::vector<CommandLine> selfTest;
  for (const CommandLine& r : runs) {
    for (const char* name : {"a-arg.7z", "a-in.7z", "u-arg.7z", "u-in.7z"}) {
      if (r.Has(name)) {
        selfTest.push_back(r);
        break;
      }
    }
  }
  int creates = 0;
  bool triedBareP = false, triedNoP = false;
  for (const CommandLine& r : selfTest) {
    if (r.args[0] == "a" && r.Has("a-arg.7z")) ++creates;
    if (r.args[0] == "t" && r.Has("-p")) triedBareP = true;
    if (r.args[0] == "t" && !r.HasArgStartingWith("-p")) triedNoP = true;
  }
  // A settled self-test is never repeated, so a second one means the first could not be
  // started or finished (seen under a heavily loaded Wine). That one use then took the
  // command line, as the agent does whenever its check is unsettled, and this run cannot
  // judge the channels. More than two would be a check that never settles: a failure.
  if (creates == 2) {
    GTEST_SKIP() << "the first 7-Zip self-test could not be finished in this run:\n"
                 << agent.Describe();
  }
  EXPECT_EQ(creates, 1) << "one self-test per 7-Zip path for the whole process";
  EXPECT_TRUE(triedBareP);
  EXPECT_TRUE(triedNoP);

  // Creating: the bare "-p", the password on standard input.
  const CommandLine* enc = runNaming(runs, "a", "store2\\");
  ASSERT_NE(enc, nullptr);
  EXPECT_TRUE(enc->Has("-p") && enc->Has("-mhe=on") && enc->Has("-mx1") && enc->Has("-t7z"))
      << enc->raw;
  // Reading: Windows 7-Zip 21.07 takes the password from standard input only without "-p".
  for (const char* target : {"restored\\r2", "restored\\wrong"}) {
    const CommandLine* x = runNaming(runs, "x", target);
    ASSERT_NE(x, nullptr) << target;
    EXPECT_FALSE(x->HasArgStartingWith("-p")) << x->raw;
  }
  const CommandLine* plain = runNaming(runs, "a", "store1\\");
  ASSERT_NE(plain, nullptr);
  EXPECT_TRUE(plain->Has("-t7z") && plain->Has("-mx5") && plain->Has("-mmt") && plain->Has("-y"))
      << plain->raw;
  EXPECT_FALSE(plain->HasArgStartingWith("-p") || plain->Has("-mhe=on")) << plain->raw;
  const CommandLine* zip = runNaming(runs, "a", "store3\\");
  ASSERT_NE(zip, nullptr);
  EXPECT_TRUE(zip->Has("-tzip") && zip->Has("-mx9") && !zip->Has("-mhe=on")) << zip->raw;
  const CommandLine* excl = runNaming(runs, "a", "store4\\");
  ASSERT_NE(excl, nullptr);
  EXPECT_TRUE(excl->Has("-xr!*.tmp") && excl->Has("-xr!cache")) << excl->raw;
  EXPECT_FALSE(excl->Has("-xr!")) << excl->raw;
  // A password outside printable ASCII goes as one argument, on purpose: Windows 7-Zip
  // would read it from standard input in the console's code page.
  const CommandLine* uni = runNaming(runs, "a", "store5\\");
  ASSERT_NE(uni, nullptr);
  EXPECT_TRUE(uni->Has("-p" + unicodePassword) && uni->Has("-mhe=on")) << uni->raw;

  // The ASCII password never shows on a command line, in the log, the output or a request.
  for (const CommandLine& r : runs) EXPECT_EQ(r.raw.find(password), std::string::npos) << r.raw;
  for (const std::string& where : {agent.LogText(), agent.Output()}) {
    EXPECT_EQ(where.find(password), std::string::npos);
    EXPECT_EQ(where.find(unicodePassword), std::string::npos);
  }
  for (const auto& req : server.Requests()) {
    EXPECT_EQ(req.body.find(password), std::string::npos) << req.path;
    EXPECT_EQ(req.body.find(unicodePassword), std::string::npos) << req.path;
  }
}

// Makes an encrypted copy and restores it where source, storage and target all exceed the classic
// Windows path limit of 260 characters.
TEST_F(WineE2E, PathsLongerThan260CharactersAsSourceStorageAndRestoreTarget) {
  test::TempDir work;
  const std::string longName(120, 'l');
  // Two names of 120 characters bring this part to 253, and the temporary folder's own path lifts
  // it over 260. No single name passes the 255 that Linux file systems commonly allow. The
  // assertions below stop the test if a path turns out too short to prove anything.
  const std::string src = work.Sub("source-" + longName + "/" + longName + "/Data");
  const std::string storage = work.Sub("storage-" + longName + "/" + longName);
  const std::string target = work.Sub("target-" + longName + "/" + longName + "/restored");
  ASSERT_GT(WinPath(src).size(), 260u);
  ASSERT_GT(WinPath(storage).size(), 260u);
  ASSERT_GT(WinPath(target).size(), 260u);
  // The second file adds another 100 characters below the source, so the limit is also exceeded
  // inside the tree.
  const std::map<std::string, std::string> files = {
      {"top.txt", "top"}, {"sub/" + std::string(100, 'f') + ".txt", pseudoRandom(3000)}};
  writeTree(src, files);
  // Only the storage is created beforehand; the restore has to make its long target folder itself.
  fs::create_directories(storage);

  FakeServer server(tls12());
  ASSERT_TRUE(server.Start()) << server.Error();
  const json task =
      filesTask(1, WinPath(src), WinPath(storage),
                {{"encryption_enabled", true}, {"encryption_password", "Long-Path-7z"}});
  server.Enqueue("/api/agent/checkin", FakeAnswer(200, json({{"tasks", {task}}}).dump()));
  WineAgent agent(server);
  agent.Start();
  ASSERT_TRUE(agent.WaitFor([&] { return server.BodiesTo("/api/agent/report").size() >= 2; }, 180s))
      << agent.Describe();
  const json result = reportsByTask(server)[1].result;
  ASSERT_EQ(result["status"], "success") << result << agent.Describe();
  const std::string archive = LinuxPath(result["file_path"].get<std::string>());
  // The archive lies below the long storage path, in a folder named after the source.
  EXPECT_EQ(archive.rfind(storage + "/Data/", 0), 0u) << archive;
  EXPECT_EQ(extractWithLinux7z(archive, work.Sub("x"), "Long-Path-7z", "Data"), files);

  const json restore = {{"restore_id", 9},
                        {"task_type", "files"},
                        {"source_file_path", result["file_path"]},
                        {"destination", {{"kind", "local"}, {"unc_path", WinPath(storage)}}},
                        {"target_path", WinPath(target)},
                        {"decryption_password", "Long-Path-7z"}};
  server.Enqueue("/api/agent/checkin", FakeAnswer(200, json({{"restore_jobs", {restore}}}).dump()));
  ASSERT_TRUE(agent.WaitFor([&] { return restoreReports(server).size() >= 1; }, 120s))
      << agent.Describe();
  agent.Stop();
  EXPECT_EQ(restoreReports(server)[9], json({{"restore_id", 9}, {"status", "success"}}))
      << agent.Describe();
  EXPECT_EQ(ReadTree(target + "/Data"), files);

  // Wine opens long paths in any form; Windows needs the extended-length one, which is what
  // 7-Zip is given.
  const std::vector<CommandLine> runs = agent.SevenZipRuns();
  const CommandLine* a = runNaming(runs, "a", "storage-");
  ASSERT_NE(a, nullptr);
  // The literal stands for the prefix \\?\, which Windows needs to accept a path beyond the limit.
  EXPECT_TRUE(a->Has("\\\\?\\" + WinPath(src))) << a->raw;
  EXPECT_TRUE(a->HasArgStartingWith("\\\\?\\" + WinPath(storage) + "\\Data\\")) << a->raw;
  const CommandLine* x = runNaming(runs, "x", "target-");
  ASSERT_NE(x, nullptr);
  // The prefix follows -o directly, as the switch and its folder form one argument.
  EXPECT_TRUE(x->Has("-o\\\\?\\" + WinPath(target))) << x->raw;
}

// The Windows agent measures the storage's free space with Windows' own call, through the
// opened folder: a source larger than the disk is refused with the folder, its free space
// and the estimate named, and the task's other source is archived.
TEST_F(WineE2E, ASourceLargerThanTheDiskIsRefusedAndTheOtherSourceIsArchived) {
  test::TempDir work;
  const std::string big = work.Sub("Big"), small = work.Sub("Small"), store = work.Sub("store");
  writeTree(small, {{"a.txt", "small source"}});
  writeTree(big, {{"huge.bin", ""}});
  // Sparse: four TiB that take no room, more than this disk has free.
  fs::resize_file(big + "/huge.bin", uintmax_t{4} << 40);
  fs::create_directories(store);
  json task = filesTask(1, WinPath(big), WinPath(store), json::object());
  task["database_names"] = {WinPath(big), WinPath(small)};
  task["run_ids"] = {{WinPath(big), 11}, {WinPath(small), 12}};

  FakeServer server(tls12());
  ASSERT_TRUE(server.Start()) << server.Error();
  server.Enqueue("/api/agent/checkin", FakeAnswer(200, json({{"tasks", {task}}}).dump()));
  WineAgent agent(server);
  agent.Start();
  ASSERT_TRUE(
      agent.WaitFor([&] { return server.BodiesTo("/api/agent/report").size() >= 3; }, 240s))
      << agent.Describe();
  std::map<std::string, json> unit;
  for (const json& b : server.BodiesTo("/api/agent/report")) {
    for (const json& r : b["results"]) unit[r["database_name"].get<std::string>()] = r;
  }
  const json& refused = unit[WinPath(big)];
  EXPECT_EQ(refused["status"], "failed") << refused;
  const std::string text = refused["error_message"].get<std::string>();
  const std::string head =
      "Not enough free space in " + WinPath(store) + " for the archive of " + WinPath(big) + ": ";
  const std::string tail =
      " GiB free, about 4.4 TiB needed (about 4.0 TiB to be written, plus 10% and 64.0 MiB kept "
      "free for other programs)";
  ASSERT_GT(text.size(), head.size() + tail.size()) << text;
  EXPECT_EQ(text.substr(0, head.size()), head) << text;
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;
  // The free space shown is the disk's, as Linux sees it too.
  const double shownGiB = std::stod(text.substr(head.size()));
  const double freeGiB = static_cast<double>(fs::space(store).available) / (1 << 30);
  EXPECT_NEAR(shownGiB, freeGiB, 1.0) << text;
  EXPECT_EQ(unit[WinPath(small)]["status"], "success") << unit[WinPath(small)];
  // Nothing of the refused archive is in the storage.
  EXPECT_FALSE(fs::exists(store + "/Big"));
}

}  // namespace
}  // namespace cvagent::wine
