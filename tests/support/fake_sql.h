#pragma once
// A scripted SQL Server client: answers and errors keyed by the start of a statement. It
// records every statement with its parameters, can hold a statement until the test lets it
// go (heartbeats, time limits), and can write the file a parameter names, as SQL Server
// would for BACKUP DATABASE.

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <memory>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/fs.h"
#include "sqlserver/sqlclient.h"

namespace cvagent::test {

// Beginnings of the agent's statements that several tests answer.
inline constexpr const char* kProps = "SELECT CAST(SERVERPROPERTY('ProductVersion')";
inline constexpr const char* kCount = "SELECT COUNT(*) FROM sys.databases WHERE name = @p1";

// Holds statements until released. Waiting ends early at the statement's time limit.
class SqlGate {
 public:
  void Release() {
    std::lock_guard<std::mutex> g(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // False when `limit` passed first (real time).
  bool Pass(Duration limit) {
    std::unique_lock<std::mutex> lock(mu_);
    ++entered_;
    cv_.notify_all();
    auto capped = std::min<Duration>(limit, std::chrono::seconds(30));
    return cv_.wait_for(lock, capped, [&] { return released_; });
  }
  // Waits (real time, up to 10 s) until `n` statements reached the gate.
  bool AwaitEntered(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return entered_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  int entered_ = 0;
};

class FakeSqlClient : public sqlserver::SqlClient {
 public:
  struct Rule {
    std::string prefix;
    sqlserver::SqlRows rows;
    std::optional<Error> error;
    std::shared_ptr<SqlGate> gate;
    int writeParam = 0;  // 1-based parameter naming a file to create; 0: none
    std::string fileContent = "backup bytes";
    int readParam = 0;        // 1-based parameter naming a file to read into `seenContent`
    std::string seenContent;  // what that file held when the statement ran
    int times = -1;           // how often the rule applies; -1: always
    bool breaks = false;      // marks a dedicated connection broken, as a lost link does
    // Runs with the statement's parameters, as the server would (say, as another account);
    // an error fails the statement.
    std::function<std::optional<Error>(const sqlserver::SqlParams&)> action;
    // Informational messages sent before the gate, as BACKUP ... WITH STATS sends them.
    std::vector<std::string> info;
  };
  struct Call {
    std::string statement;
    sqlserver::SqlParams params;
    bool dedicated = false;
    Duration limit{};
    bool onBroken = false;  // sent on a dedicated connection already marked broken
  };

  // An error as the client gives it for a failed request: the first number leads.
  static Error ServerError(std::vector<std::pair<int64_t, std::string>> messages) {
    sqlserver::SqlServerError d;
    std::string text;
    for (auto& [n, m] : messages) {
      d.all.push_back({n, m});
      if (!text.empty()) text += " ";
      text += m;
    }
    if (!d.all.empty()) d.number = d.all.front().number;
    return Error(text, d);
  }
  static sqlserver::SqlRow Row(std::vector<std::string> names,
                               std::vector<sqlserver::SqlValue> values) {
    return sqlserver::SqlRow{std::move(names), std::move(values)};
  }

  // Rules added later are tried first, so a test can override a fixture's default.
  Rule& On(std::string prefix) {
    std::lock_guard<std::mutex> g(mu_);
    rules_.insert(rules_.begin(), std::make_shared<Rule>());
    rules_.front()->prefix = std::move(prefix);
    return *rules_.front();
  }
  void Answer(std::string prefix, sqlserver::SqlRows rows) { On(std::move(prefix)).rows = rows; }
  void Fail(std::string prefix, Error e) { On(std::move(prefix)).error = std::move(e); }

  std::optional<Error> openError;
  std::optional<Error> pingError;

  std::vector<Call> Calls() {
    std::lock_guard<std::mutex> g(mu_);
    return calls_;
  }
  std::vector<std::string> Statements() {
    std::vector<std::string> out;
    for (auto& c : Calls()) out.push_back(c.statement);
    return out;
  }
  // The first recorded call whose statement starts with `prefix`.
  std::optional<Call> Find(const std::string& prefix) {
    for (auto& c : Calls()) {
      if (c.statement.rfind(prefix, 0) == 0) return c;
    }
    return std::nullopt;
  }
  int OpenPools() {
    std::lock_guard<std::mutex> g(mu_);
    return open_;
  }
  int OpenedPools() {
    std::lock_guard<std::mutex> g(mu_);
    return opened_;
  }
  int DedicatedOut() {
    std::lock_guard<std::mutex> g(mu_);
    return dedicatedOut_;
  }
  std::optional<sqlserver::ConnSpec> LastSpec() {
    std::lock_guard<std::mutex> g(mu_);
    return spec_;
  }
  int LastMaxConns() {
    std::lock_guard<std::mutex> g(mu_);
    return maxConns_;
  }

  Result<std::unique_ptr<sqlserver::SqlPool>> Open(const sqlserver::ConnSpec& spec,
                                                   int maxConns) override {
    std::lock_guard<std::mutex> g(mu_);
    spec_ = spec;
    maxConns_ = maxConns;
    if (openError) return *openError;
    ++open_;
    ++opened_;
    return std::unique_ptr<sqlserver::SqlPool>(std::make_unique<Pool>(this));
  }

 private:
  // `broken`: the dedicated connection's state, updated as the real client does (a rule that
  // breaks it, or a time-out).
  Result<sqlserver::SqlRows> run(Duration limit, const std::string& statement,
                                 const sqlserver::SqlParams& params, bool dedicated,
                                 bool* broken = nullptr,
                                 const sqlserver::SqlInfoFn* onInfo = nullptr) {
    std::shared_ptr<Rule> rule;
    {
      std::lock_guard<std::mutex> g(mu_);
      const bool onBroken = broken != nullptr && *broken;
      calls_.push_back({statement, params, dedicated, limit, onBroken});
      if (onBroken)
        return Error("sql: the connection is no longer usable after an earlier failure");
      for (auto& r : rules_) {
        if (statement.rfind(r->prefix, 0) == 0 && r->times != 0) {
          if (r->times > 0) --r->times;
          rule = r;
          break;
        }
      }
    }
    if (!rule) return sqlserver::SqlRows{};
    if (onInfo != nullptr && *onInfo) {
      for (const std::string& m : rule->info) (*onInfo)(m);
    }
    if (rule->gate && !rule->gate->Pass(limit)) {
      if (broken != nullptr) *broken = true;
      return sqlserver::sqlTimeoutError(limit);
    }
    if (rule->breaks && broken != nullptr) *broken = true;
    if (rule->writeParam > 0 && rule->writeParam <= static_cast<int>(params.size())) {
      std::ofstream out(FsPath(params[rule->writeParam - 1]), std::ios::binary);
      out << rule->fileContent;
    }
    if (rule->readParam > 0 && rule->readParam <= static_cast<int>(params.size())) {
      std::ifstream in(FsPath(params[rule->readParam - 1]), std::ios::binary);
      std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      std::lock_guard<std::mutex> g(mu_);
      rule->seenContent = std::move(content);
    }
    if (rule->action) {
      if (auto e = rule->action(params)) return *e;
    }
    if (rule->error) return *rule->error;
    return rule->rows;
  }

  class Conn : public sqlserver::SqlConn {
   public:
    explicit Conn(FakeSqlClient* c) : c_(c) {}
    ~Conn() override {
      std::lock_guard<std::mutex> g(c_->mu_);
      --c_->dedicatedOut_;
    }
    Result<sqlserver::SqlRows> Query(Duration limit, const std::string& s,
                                     const sqlserver::SqlParams& p) override {
      return c_->run(limit, s, p, true, &broken_);
    }
    Status Exec(Duration limit, const std::string& s, const sqlserver::SqlParams& p) override {
      auto r = c_->run(limit, s, p, true, &broken_);
      if (!r) return r.error();
      return {};
    }
    bool Broken() const override { return broken_; }

   private:
    FakeSqlClient* c_;
    bool broken_ = false;
  };

  class Pool : public sqlserver::SqlPool {
   public:
    explicit Pool(FakeSqlClient* c) : c_(c) {}
    ~Pool() override { Close(); }
    Status Ping(Duration) override {
      std::lock_guard<std::mutex> g(c_->mu_);
      if (c_->pingError) return *c_->pingError;
      return {};
    }
    Result<std::unique_ptr<sqlserver::SqlConn>> Dedicated(Duration) override {
      std::lock_guard<std::mutex> g(c_->mu_);
      ++c_->dedicatedOut_;
      return std::unique_ptr<sqlserver::SqlConn>(std::make_unique<Conn>(c_));
    }
    Result<sqlserver::SqlRows> Query(Duration limit, const std::string& s,
                                     const sqlserver::SqlParams& p) override {
      return c_->run(limit, s, p, false);
    }
    Status Exec(Duration limit, const std::string& s, const sqlserver::SqlParams& p) override {
      auto r = c_->run(limit, s, p, false);
      if (!r) return r.error();
      return {};
    }
    Status ExecWithInfo(Duration limit, const std::string& s, const sqlserver::SqlParams& p,
                        const sqlserver::SqlInfoFn& onInfo) override {
      auto r = c_->run(limit, s, p, false, nullptr, &onInfo);
      if (!r) return r.error();
      return {};
    }
    void Close() override {
      if (closed_) return;
      closed_ = true;
      std::lock_guard<std::mutex> g(c_->mu_);
      --c_->open_;
    }

   private:
    FakeSqlClient* c_;
    bool closed_ = false;
  };

  std::mutex mu_;
  std::vector<std::shared_ptr<Rule>> rules_;
  std::vector<Call> calls_;
  std::optional<sqlserver::ConnSpec> spec_;
  int maxConns_ = 0;
  int open_ = 0;
  int opened_ = 0;
  int dedicatedOut_ = 0;
};

}  // namespace cvagent::test
