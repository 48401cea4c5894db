#pragma once
// The stand-in SQL Server (tests/support/fake_tds_server.py) as SQL Server for Linux would
// run next to the agent: as another account (`nobody`) whose only group is the one the
// hand-off folder is opened to (`daemon`), with data and log folders of its own. Tests
// change its scenario (databases, version, logins, scripted failures) between steps.
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/peers.h"
#include "support/temp_dir.h"

namespace cvagent::test {

class FakeMssql {
 public:
  // The group the hand-off folder must be opened to (MSSQL_GROUP) for the server to reach it.
  static constexpr const char* kGroup = "daemon";

  // Why the rig cannot run here (not root, no account nobody or group daemon, no python3);
  // empty when it can.
  static std::string SkipReason();

  // `scenario` is written as given, with "run_as", "data_path" and "log_path" added.
  explicit FakeMssql(nlohmann::json scenario);
  // Starts the server; an error text or empty.
  std::string Start();

  // Rewrites the scenario; the server reads it again before its next statement.
  void Set(const nlohmann::json& scenario);
  nlohmann::json& scenario() { return scenario_; }

  int port() const { return peer_->port; }
  const std::string& dataPath() const { return dataPath_; }
  std::string Log() const { return peer_ ? peer_->Log() : ""; }
  // The statements the server received, in order (logins left out).
  std::vector<std::string> Statements() const;
  // Everything it recorded, logins and statements with their parameters.
  std::vector<nlohmann::json> Records() const;
  // The connection settings as the management server sends them.
  nlohmann::json Source() const;

 private:
  TempDir work_;
  std::string dataPath_, scenarioFile_;
  nlohmann::json scenario_;
  std::unique_ptr<Peer> peer_;
};

}  // namespace cvagent::test
