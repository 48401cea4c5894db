#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "support/fake_mssql.h"

namespace cvagent::test {

std::string FakeMssql::SkipReason() {
  if (::geteuid() != 0) return "needs root: the stand-in SQL Server runs as another account";
  if (::getpwnam("nobody") == nullptr || ::getgrnam(kGroup) == nullptr) {
    return "no account nobody or group daemon";
  }
  if (!HaveProgram("python3") || !HaveProgram("openssl")) {
    return "python3 and openssl are needed for the stand-in SQL Server";
  }
  return "";
}

FakeMssql::FakeMssql(nlohmann::json scenario) : scenario_(std::move(scenario)) {
  const passwd* nobody = ::getpwnam("nobody");
  const group* grp = ::getgrnam(kGroup);
  ::chmod(work_.path().c_str(), 0755);
  // The work folder is open to others so that the server's account can pass through it; the data
  // folder admits only its owner and group.
  dataPath_ = work_.Sub("mssql");
  ::mkdir(dataPath_.c_str(), 0770);
  if (nobody != nullptr && grp != nullptr) {
    ::chown(dataPath_.c_str(), nobody->pw_uid, grp->gr_gid);
    scenario_["run_as"] = {nobody->pw_uid, grp->gr_gid};
  }
  // Paths already in the scenario win over these defaults.
  if (!scenario_.contains("data_path")) scenario_["data_path"] = dataPath_ + "/";
  if (!scenario_.contains("log_path")) scenario_["log_path"] = dataPath_;
  scenarioFile_ = work_.Sub("scenario.json");
  Set(scenario_);
}

std::string FakeMssql::Start() {
  auto started = StartFakeSqlServer(scenarioFile_);
  if (!started.skipReason.empty()) return started.skipReason;
  if (!started.error.empty()) return started.error;
  // Set only on success, so port() needs a successful Start before it.
  peer_ = std::move(started.peer);
  return "";
}

void FakeMssql::Set(const nlohmann::json& scenario) {
  scenario_ = scenario;
  // Rewritten in place: the server holds the file open from before it dropped its rights.
  std::ofstream(scenarioFile_, std::ios::trunc) << scenario_.dump();
}

std::vector<nlohmann::json> FakeMssql::Records() const {
  std::vector<nlohmann::json> out;
  // Empty before Start; afterwards a line that is not valid JSON makes parse throw.
  if (!peer_) return out;
  std::ifstream in(peer_->dir + "/record.jsonl");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  }
  return out;
}

std::vector<std::string> FakeMssql::Statements() const {
  std::vector<std::string> out;
  for (const auto& r : Records()) {
    if (r.contains("batch")) out.push_back(r["batch"]);
  }
  return out;
}

nlohmann::json FakeMssql::Source() const {
  std::string password = "pw";
  // Read from the current scenario, so a password changed through Set shows up in the next call.
  if (scenario_.contains("logins") && scenario_["logins"].contains("sa")) {
    password = scenario_["logins"]["sa"];
  }
  return {{"host", "127.0.0.1"}, {"port", peer_ ? peer_->port : 0},
          {"login", "sa"},       {"password", password},
          {"db_type", "mssql"},  {"auth_mode", "sql"}};
}

}  // namespace cvagent::test
