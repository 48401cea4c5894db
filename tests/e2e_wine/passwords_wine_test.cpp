// Passwords and paths as the real Windows 7-Zip (7za.exe 21.07) reads them, which splits
// its command line by rules of its own. Each password of the table encrypts a file archive
// made by the Windows agent under Wine (OEM code page 437 there); every archive must open
// with the Linux 7-Zip given the password as it was configured, and archives made by the
// Linux 7-Zip must restore through the agent. A password 7-Zip cannot be given unchanged
// fails with a plain text, and nothing in a password may act as a switch (-sdel deletes the
// sources).

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>

#include "e2e_wine/wine_agent.h"
#include "support/sevenzip_split.h"

namespace cvagent::wine {
namespace {

using nlohmann::json;
using testing::FakeAnswer;
using testing::FakeServer;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct PasswordCase {
  int id;
  std::string password;
  enum Way { kInput, kArgument, kRefused } way;
};

// Runs the agent (its environment `env`, whose LC_ALL chooses Wine's OEM code page, named
// `codePage`) on one encrypted file task per password (the sources hold a.txt and
// sub/`subName`), then restores what it made and what
// the Linux 7-Zip made with the same passwords, and checks everything.
void runPasswordTable(const std::vector<PasswordCase>& cases,
                      const std::vector<std::pair<std::string, std::string>>& env,
                      const std::string& codePage, const std::string& subName) {
  const std::map<std::string, std::string> files = {{"a.txt", "alpha"}, {"sub/" + subName, "beta"}};
  test::TempDir work;
  json tasks = json::array();
  for (const PasswordCase& c : cases) {
    const std::string n = std::to_string(c.id);
    // Blanks in every path, and the source named with a trailing backslash.
    test::TempDir::WriteFileAt(work.Sub("src " + n + "/My Data/a.txt"), files.at("a.txt"));
    test::TempDir::WriteFileAt(work.Sub("src " + n + "/My Data/sub/" + subName), "beta");
    fs::create_directories(work.Sub("store " + n));
    const std::string source = WinPath(work.Sub("src " + n + "/My Data")) + "\\";
    tasks.push_back(
        {{"task_id", c.id},
         {"task_type", "files"},
         {"run_ids", {{source, 100 + c.id}}},
         {"database_names", {source}},
         {"destination", {{"kind", "local"}, {"unc_path", WinPath(work.Sub("store " + n))}}},
         {"encryption_enabled", true},
         {"encryption_password", c.password}});
  }

  FakeServer::Options options;
  options.tls12Only = true;
  FakeServer server(options);
  ASSERT_TRUE(server.Start()) << server.Error();
  server.Enqueue("/api/agent/checkin",
                 FakeAnswer(200, json({{"tasks", tasks}, {"max_concurrent_dumps", 2}}).dump()));
  WineAgent agent(server);
  agent.env = env;
  agent.Start();
  ASSERT_TRUE(agent.WaitFor(
      [&] { return server.BodiesTo("/api/agent/report").size() >= 2 * cases.size(); }, 300s))
      << agent.Describe();

  std::map<int64_t, json> results;
  for (const json& b : server.BodiesTo("/api/agent/report")) {
    if (b.contains("results") && !b["results"].empty()) {
      results[b["task_id"].get<int64_t>()] = b["results"][0];
    }
  }
  json restores = json::array();
  for (const PasswordCase& c : cases) {
    const std::string n = std::to_string(c.id);
    SCOPED_TRACE("password " + n);
    const json& r = results[c.id];
    // The sources stay, whatever the password held.
    EXPECT_EQ(ReadTree(work.Sub("src " + n + "/My Data")), files);
    if (c.way == PasswordCase::kRefused) {
      EXPECT_EQ(r["status"], "failed") << r;
      EXPECT_EQ(r["error_message"],
                "The archive was not made: the password cannot be given to 7-Zip unchanged: it "
                "holds a double quote (\"), which 7-Zip's command line cannot carry, and it holds "
                "characters that this system's console input (" +
                    codePage + ") cannot write, so it cannot travel on standard input.")
          << r;
      EXPECT_EQ(ReadTree(work.Sub("store " + n)).size(), 0u);
    } else {
      ASSERT_EQ(r["status"], "success") << r << agent.Describe();
      const std::string archive = LinuxPath(r["file_path"].get<std::string>());
      // Opened by another 7-Zip with the password exactly as configured.
      ProcessResult x = LinuxSevenZip(
          {"x", "-y", "-o" + work.Sub("linux " + n), "-p" + c.password, "--", archive});
      EXPECT_TRUE(x.ok()) << x.out << x.err;
      EXPECT_EQ(ReadTree(work.Sub("linux " + n + "/My Data")), files);
      restores.push_back(
          {{"restore_id", 200 + c.id},
           {"task_type", "files"},
           {"source_file_path", r["file_path"]},
           {"destination", {{"kind", "local"}, {"unc_path", WinPath(work.Sub("store " + n))}}},
           {"target_path", WinPath(work.Sub("restored " + n + "/own")) + "\\"},
           {"decryption_password", c.password}});
    }
    // An archive made elsewhere with the right password restores through the agent.
    const std::string foreign = work.Sub("store " + n + "/foreign.7z");
    ProcessResult made = LinuxSevenZip({"a", "-t7z", "-mhe=on", "-p" + c.password, "-spd", "--",
                                        foreign, work.Sub("src " + n + "/My Data")});
    ASSERT_TRUE(made.ok()) << made.out << made.err;
    restores.push_back(
        {{"restore_id", 300 + c.id},
         {"task_type", "files"},
         {"source_file_path", WinPath(foreign)},
         {"destination", {{"kind", "local"}, {"unc_path", WinPath(work.Sub("store " + n))}}},
         {"target_path", WinPath(work.Sub("restored " + n + "/foreign")) + "\\"},
         {"decryption_password", c.password}});
  }
  server.Enqueue("/api/agent/checkin", FakeAnswer(200, json({{"restore_jobs", restores}}).dump()));
  std::map<int64_t, json> restored;
  ASSERT_TRUE(agent.WaitFor(
      [&] {
        restored.clear();
        for (const json& b : server.BodiesTo("/api/agent/restore_report")) {
          restored[b["restore_id"].get<int64_t>()] = b;
        }
        return restored.size() >= restores.size();
      },
      300s))
      << agent.Describe();
  agent.Stop();

  for (const PasswordCase& c : cases) {
    const std::string n = std::to_string(c.id);
    SCOPED_TRACE("restore with password " + n);
    if (c.way == PasswordCase::kRefused) {
      EXPECT_EQ(restored[300 + c.id]["status"], "failed");
      EXPECT_EQ(restored[300 + c.id]["error_message"].get<std::string>().rfind(
                    "extraction failed: the password cannot be given to 7-Zip unchanged: it holds "
                    "a double quote",
                    0),
                0u)
          << restored[300 + c.id];
      EXPECT_FALSE(fs::exists(work.Sub("restored " + n + "/foreign/My Data")));
      continue;
    }
    for (int id : {200 + c.id, 300 + c.id}) {
      EXPECT_EQ(restored[id], json({{"restore_id", id}, {"status", "success"}})) << restored[id];
    }
    EXPECT_EQ(ReadTree(work.Sub("restored " + n + "/own/My Data")), files);
    EXPECT_EQ(ReadTree(work.Sub("restored " + n + "/foreign/My Data")), files);
  }
  // All sources still there after every restore, too.
  for (const PasswordCase& c : cases) {
    EXPECT_EQ(ReadTree(work.Sub("src " + std::to_string(c.id) + "/My Data")), files) << c.id;
  }

  // How each password went, read from the command lines as 7-Zip splits them.
  const std::vector<CommandLine> runs = agent.SevenZipRuns();
  for (const PasswordCase& c : cases) {
    if (c.way == PasswordCase::kRefused) continue;
    SCOPED_TRACE("command lines of password " + std::to_string(c.id));
    const std::string n = std::to_string(c.id);
    int seen = 0;
    for (const CommandLine& run : runs) {
      // Restores unpack a downloaded copy in the work area: they name the target only.
      if (run.raw.find("store " + n + "\\") == std::string::npos &&
          run.raw.find("restored " + n + "\\") == std::string::npos) {
        continue;
      }
      ++seen;
      const std::vector<std::string> words = test::SplitLikeSevenZip(run.raw);
      EXPECT_EQ(std::count(words.begin(), words.end(), "-sdel"), 0) << run.raw;
      const bool asArgument =
          std::find(words.begin(), words.end(), "-p" + c.password) != words.end();
      EXPECT_EQ(asArgument, c.way == PasswordCase::kArgument) << run.raw;
      if (c.way == PasswordCase::kInput) {
        EXPECT_EQ(run.raw.find(c.password), std::string::npos) << run.raw;
      }
      // The paths arrive whole, trailing backslash included.
      if (words.size() > 1 && words[1] == "a") {
        EXPECT_EQ(words.back(), WinPath(work.Sub("src " + n + "/My Data")) + "\\") << run.raw;
      }
      if (words.size() > 1 && words[1] == "x") {
        EXPECT_TRUE(std::any_of(words.begin(), words.end(), [&](const std::string& w) {
          return w.rfind("-o" + WinPath(work.Sub("restored " + n)), 0) == 0 && w.back() == '\\';
        })) << run.raw;
      }
    }
    EXPECT_EQ(seen, 3) << "one archive and two restores";
  }
  for (const PasswordCase& c : cases) {
    for (const std::string& where : {agent.LogText(), agent.Output()}) {
      EXPECT_EQ(where.find(c.password), std::string::npos) << c.id;
    }
  }
}

TEST_F(WineE2E, PasswordsReachWindows7ZipUnchangedOrTheUnitFailsPlainly) {
  runPasswordTable(
      {
          {1,
           "Stra\xc3\x9f"
           "e \"2024\"",
           PasswordCase::kInput},  // ß is in code page 437
          {2,
           "Gr\xc3\xbc\xc3\x9f"
           "e aus C:\\",
           PasswordCase::kInput},
          {3, "\xc3\xbc\" -sdel -x!z\"", PasswordCase::kInput},
          {4, "say \"hi\" -sdel \\\"x\\\\", PasswordCase::kInput},
          {5, "\xd0\x9a\xd0\xbb\xd1\x8e\xd1\x87 C:\\ x\\", PasswordCase::kArgument},  // "Ключ"
          {6, "\xd0\x9a\xd0\xbb\xd1\x8e\xd1\x87\" -sdel \"", PasswordCase::kRefused},
          {7, "\xd0\x9a\xd0\xbb\xd1\x8e\xd1\x87 -sdel", PasswordCase::kArgument},
          {8, " blanks at both ends ", PasswordCase::kInput},
      },
      {}, "OEM code page 437", "b \xc3\xa4.txt");
}

// On a Russian system the OEM code page is 866: Cyrillic goes on standard input there, and
// the German letters have no form.
TEST_F(WineE2E, TheOemCodePageOfTheSystemDecidesWhatStandardInputCarries) {
  runPasswordTable(
      {
          {1, "\xd0\x9a\xd0\xbb\xd1\x8e\xd1\x87 \"2024\" -sdel", PasswordCase::kInput},
          {2,
           "Stra\xc3\x9f"
           "e \"x\" -sdel",
           PasswordCase::kRefused},
          {3,
           "Stra\xc3\x9f"
           "e C:\\",
           PasswordCase::kArgument},
      },
      // Wine then writes Unix file names in another code page: ASCII names only.
      {{"LC_ALL", "ru_RU.UTF-8"}}, "OEM code page 866", "b.txt");
}

// Exclusion patterns come from the server: one with a quote is refused before 7-Zip runs,
// as the runtime's quoting would have handed 7-Zip the -sdel inside it.
TEST_F(WineE2E, AnExclusionPatternWithAQuoteIsRefusedAndTheSourcesStay) {
  test::TempDir work;
  const std::map<std::string, std::string> files = {{"a.txt", "alpha"}, {"b.log", "beta"}};
  for (const auto& [name, content] : files) {
    test::TempDir::WriteFileAt(work.Sub("src/Data/" + name), content);
  }
  fs::create_directories(work.Sub("store"));
  const std::string source = WinPath(work.Sub("src/Data"));
  const json task = {{"task_id", 1},
                     {"task_type", "files"},
                     {"run_ids", {{source, 101}}},
                     {"database_names", {source}},
                     {"destination", {{"kind", "local"}, {"unc_path", WinPath(work.Sub("store"))}}},
                     {"exclude_patterns", {"*.tmp", "x\" -sdel \""}}};
  FakeServer::Options options;
  options.tls12Only = true;
  FakeServer server(options);
  ASSERT_TRUE(server.Start()) << server.Error();
  server.Enqueue("/api/agent/checkin", FakeAnswer(200, json({{"tasks", {task}}}).dump()));
  WineAgent agent(server);
  agent.Start();
  ASSERT_TRUE(agent.WaitFor([&] { return server.BodiesTo("/api/agent/report").size() >= 2; }, 180s))
      << agent.Describe();
  agent.Stop();
  json result;
  for (const json& b : server.BodiesTo("/api/agent/report")) {
    if (b.contains("results") && !b["results"].empty()) result = b["results"][0];
  }
  EXPECT_EQ(result["status"], "failed") << result;
  EXPECT_EQ(result["error_message"],
            "The exclusion pattern \"x\\\" -sdel \\\"\" cannot be given to 7-Zip: it holds a "
            "double quote (\"), which 7-Zip's command line cannot carry. Remove it from the task.")
      << result;
  EXPECT_EQ(ReadTree(work.Sub("src/Data")), files);
  EXPECT_TRUE(ReadTree(work.Sub("store")).empty());
}

}  // namespace
}  // namespace cvagent::wine
