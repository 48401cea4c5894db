// The real agent and its work area: a temp base planted as a link by another user (nobody) in
// a TEMP_DIR open to everybody, and a second agent whose TEMP_DIR is the first one's temp base.

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "common/fs.h"
#include "common/ownerlock.h"
#include "support/agent_folder.h"
#include "support/fake_server.h"
#include "support/temp_dir.h"

namespace cvagent::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using cvagent::testing::FakeAnswer;
using cvagent::testing::FakeServer;

// Returns the paths of everything below `dir`, relative to it. A folder that can't be opened gives
// an empty list instead of an exception, and a link to a folder is listed but not entered.
std::vector<std::string> namesBelow(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    out.push_back(fs::relative(it->path(), dir).string());
  }
  // Directory order is unspecified; sorting lets two listings be compared with ==.
  std::sort(out.begin(), out.end());
  return out;
}

// `extra` is appended last and must bring its own newline, as in "TEMP_DIR=/x\n"; an empty one
// leaves TEMP_DIR unset.
std::string configFor(const FakeServer& fake, const std::string& extra) {
  return "SERVER_URL=" + fake.BaseURL() + "\nAPI_KEY=k\nCHECKIN_INTERVAL_SEC=60" +
         "\nSERVER_CERT_FINGERPRINT=" + fake.Fingerprint() + "\nSEVENZIP_PATH=7zz\n" + extra;
}

TEST(WorkAreaE2E, ATempBasePlantedAsALinkByAnotherUserIsNeverFollowed) {
  const passwd* pw = ::getpwnam("nobody");
  if (::geteuid() != 0 || pw == nullptr) GTEST_SKIP() << "needs root and the user nobody";
  test::TempDir shared, victim, src, storage;
  // Anyone may create entries here, but the sticky bit lets only an entry's owner, the folder's
  // owner or root remove or rename them.
  ASSERT_EQ(::chmod(shared.path().c_str(), 01777), 0);
  for (const char* d : {"ssh", "systemd", "cron.d"}) victim.WriteFile(std::string(d) + "/k", "x");
  // Gives the mode check at the end a known starting value: a chmod through the link would change
  // it.
  ASSERT_EQ(::chmod(victim.path().c_str(), 0755), 0);
  const std::vector<std::string> before = namesBelow(victim.path());
  const std::string base = shared.Sub("cvtemp");
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The group goes first: once the user is nobody, the process may no longer change its group.
    // The child leaves through _exit, so it runs no destructors and can't delete the temp folders
    // the parent still uses.
    if (::setgid(pw->pw_gid) != 0 || ::setuid(pw->pw_uid) != 0) ::_exit(2);
    ::_exit(::symlink(victim.path().c_str(), base.c_str()) == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  src.WriteFile("a.txt", "data");
  const nlohmann::json task = {{"task_id", 3},
                               {"task_type", "files"},
                               {"run_ids", {{src.path(), 31}}},
                               {"database_names", {src.path()}},
                               {"destination", {{"kind", "local"}, {"unc_path", storage.path()}}}};
  FakeServer fake;
  ASSERT_TRUE(fake.Start());
  fake.Enqueue("/api/agent/checkin", FakeAnswer(200, nlohmann::json{{"tasks", {task}}}.dump()));
  AgentFolder agent;
  agent.WriteConfig(configFor(fake, "TEMP_DIR=" + shared.path() + "\n"));
  auto run = agent.Start();
  ASSERT_TRUE(WaitUntil([&] { return !fake.BodiesTo("/api/agent/report").empty(); }, 60s))
      << agent.LogText();
  (void)run->Stop();

  // An entry created or removed through the link would make the two listings differ.
  EXPECT_EQ(namesBelow(victim.path()), before);
  struct stat st {};
  ASSERT_EQ(::stat(victim.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // is_symlink looks at the entry itself, so this shows that the link was left in place, not
  // replaced by a folder.
  EXPECT_TRUE(fs::is_symlink(base));
  const std::string log = agent.LogText();
  EXPECT_NE(log.find("Cannot use the temporary folder " + base + ": " + base +
                     " is a symbolic link, not a folder; the agent never follows one there - "
                     "remove it"),
            std::string::npos)
      << log;
  const nlohmann::json unit = fake.BodiesTo("/api/agent/report")[0]["results"][0];
  EXPECT_EQ(unit["status"], "failed");
  EXPECT_NE(unit["error_message"].get<std::string>().find(base + " is a symbolic link"),
            std::string::npos)
      << unit;
  // Folders may have been made in the storage before the task failed, but a regular file would be
  // an archive or part of one.
  for (const std::string& n : namesBelow(storage.path())) {
    EXPECT_TRUE(fs::is_directory(storage.Sub(n))) << n;  // no copy, whole or partial
  }
}

TEST(WorkAreaE2E, ANestedAgentKeepsItsLiveWorkAreaWhenTheOuterOneStarts) {
  FakeServer fake;
  ASSERT_TRUE(fake.Start());
  AgentFolder outer, nested;
  const std::string a = outer.dataDir() + "/CorvaneAgent/cvtemp";
  const std::string b = a + "/cvtemp";
  nested.WriteConfig(configFor(fake, "TEMP_DIR=" + a + "\n"));
  auto nestedRun = nested.Start();
  // The held lock shows that the nested agent is running. Planting the folders earlier would risk
  // its own start-up clean-up taking them for leftovers.
  ASSERT_TRUE(WaitUntil([&] { return OwnerLockHeld(b + "/agent.lock"); }, 30s)) << nested.LogText();
  // The nested agent's work in flight, and leftovers of the outer agent's last run.
  test::TempDir::WriteFileAt(b + "/0123456789abcdef0123456789abcdef/part.dump", "half a dump");
  // Named in the same 32-digit form as the nested agent's folder above. This one lies directly in
  // the outer agent's base and must go; the other lies below the locked cvtemp and must stay.
  test::TempDir::WriteFileAt(a + "/fedcba9876543210fedcba9876543210/old.dump", "left");
  test::TempDir::WriteFileAt(a + "/corvane_err_fedcba9876543210fedcba9876543210.log", "left");
  // Not the agent's by name: an operator's folder stays.
  test::TempDir::WriteFileAt(a + "/notes/keep.txt", "mine");

  outer.WriteConfig(configFor(fake, ""));
  auto outerRun = outer.Start();
  // The checks that follow don't wait, so they rely on the work area's clean-up being over by the
  // first successful check-in.
  ASSERT_TRUE(
      WaitUntil([&] { return outer.LogText().find("Checkin OK") != std::string::npos; }, 30s))
      << outer.LogText();
  EXPECT_TRUE(OwnerLockHeld(b + "/agent.lock"));
  EXPECT_TRUE(PathExists(b + "/0123456789abcdef0123456789abcdef/part.dump"));
  EXPECT_FALSE(PathExists(a + "/fedcba9876543210fedcba9876543210"));
  EXPECT_TRUE(PathExists(a + "/notes/keep.txt"));
  EXPECT_FALSE(PathExists(a + "/corvane_err_fedcba9876543210fedcba9876543210.log"));
  const std::string log = outer.LogText();
  // The count covers the fedcba folder alone: cvtemp and notes are folders in the same base, and
  // counting either would give 2 or more.
  EXPECT_NE(log.find("Cleaned up 1 temporary director(ies) left by a previous run"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Cleaned up 1 temporary file(s) left by a previous run"), std::string::npos);
  (void)outerRun->Stop();
  (void)nestedRun->Stop();
}

}  // namespace
}  // namespace cvagent::e2e
