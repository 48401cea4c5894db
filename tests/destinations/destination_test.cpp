/*
 * Checks how a storage destination is reached: a local path is returned as it is, while a share is
 * probed, disconnected and connected anew, each step under its own time limit and with one attempt
 * at a time per share. FakeNet stands in for the system's network calls, recording them in order
 * and holding chosen ones open, and FakeClock moves time by hand so that limits pass without real
 * waiting. The timing tests therefore first wait until a call has started and its waiter is on the
 * clock, and only then advance it. The remaining tests cover the lock key, the write probes, the
 * explanations added to error texts and the splitting of UNC paths.
 */
#include "destinations/destination.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "common/fs.h"
#include "destinations/friendlyerror.h"
#include "destinations/shareprobe.h"
#include "support/recording_log.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace cvagent::destinations {
namespace {

using std::chrono::seconds;
namespace fs = std::filesystem;

// Records every network call; calls marked as blocking hang until Release(), like a share
// server that does not answer. The destructor releases them and waits until all are done,
// since the detached calls still use this object.
class FakeNet : public NetworkApi {
 public:
  // These settings are read without mu_, so a test sets them before it starts a call on another
  // thread.
  bool usable = false;
  Status addResult = OkStatus();
  bool blockProbe = false, blockCancel = false, blockAdd = false;

  ~FakeNet() override {
    Release();
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return inFlight_ == 0; });
  }

  bool FolderWritable(const std::string& path) override {
    Enter("probe " + path, blockProbe);
    return Leave(usable);
  }
  // The password is recorded in clear so that tests can compare the exact credentials handed over.
  Status AddConnection(const std::string& path, const std::string& user,
                       const std::string& password) override {
    Enter("add " + path + " user=" + user + " password=" + password, blockAdd);
    return Leave(addResult);
  }
  void CancelConnection(const std::string& path) override {
    Enter("cancel " + path, blockCancel);
    // The value is unused; the call is made to count this one as finished.
    Leave(0);
  }

  // Lasting: released_ is not set back, so calls marked as blocking that start later pass straight
  // through as well.
  void Release() {
    std::lock_guard<std::mutex> g(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // Returns a copy made under the lock, since detached calls may still be adding to the list.
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> g(mu_);
    return calls_;
  }
  // Waits (real time) until at least `n` calls have started.
  bool AwaitCalls(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, seconds(10), [&] { return calls_.size() >= n; });
  }

 private:
  // The call is recorded and announced before it blocks, so AwaitCalls can see a call that is
  // hanging.
  void Enter(std::string call, bool block) {
    std::unique_lock<std::mutex> lock(mu_);
    ++inFlight_;
    calls_.push_back(std::move(call));
    cv_.notify_all();
    if (block) cv_.wait(lock, [&] { return released_; });
  }
  template <class T>
  T Leave(T value) {
    std::lock_guard<std::mutex> g(mu_);
    --inFlight_;
    // Notified while mu_ is held: the destructor's wait cannot return before this thread lets go
    // of the lock, so cv_ still exists here.
    cv_.notify_all();
    return value;
  }

  // mu_ guards calls_, inFlight_ and released_. The one cv_ serves blocked calls, AwaitCalls and
  // the destructor, which wait for different conditions, so each change wakes all of them.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
  int inFlight_ = 0;
  bool released_ = false;
};

// Leaves the credentials unset, which reach AddConnection as an empty user and password.
protocol::Destination Smb(const std::string& path) {
  protocol::Destination d;
  d.Kind = "smb";
  d.UNCPath = path;
  return d;
}

// Waits in real time, not on the FakeClock, so an attempt that never finishes shows up as a failed
// check after 10 s.
template <class T>
bool Ready(std::future<T>& f, std::chrono::milliseconds within = std::chrono::seconds(10)) {
  return f.wait_for(within) == std::future_status::ready;
}

bool FolderEmpty(const std::string& path) { return fs::is_empty(FsPath(path)); }

TEST(ConnectDestinationTest, LocalReturnsThePathWithoutAnyCheck) {
  FakeNet net;
  FakeClock clock;
  protocol::Destination d;
  d.Kind = "local";
  d.UNCPath = "/no/such/folder";
  ConnectResult r = ConnectDestination(d, net, clock);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.path, "/no/such/folder");
  EXPECT_FALSE(r.error.has_value());
  EXPECT_TRUE(net.Calls().empty());
}

TEST(ConnectDestinationTest, UsableShareIsReusedWithoutConnecting) {
  FakeNet net;
  net.usable = true;
  FakeClock clock;
  ConnectResult r = ConnectDestination(Smb(R"(\\srv\backup)"), net, clock);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.path, R"(\\srv\backup)");
  // A single recorded call proves that an existing connection was neither dropped nor made again.
  EXPECT_EQ(net.Calls(), std::vector<std::string>{R"(probe \\srv\backup)"});
}

TEST(ConnectDestinationTest, DropsOldConnectionThenConnectsWithTheStorageCredentials) {
  // The user is domain, backslash, name when a domain is given, and the bare name otherwise. An
  // empty domain counts as none, but a domain without a name still gives "CORP\". A missing
  // password is passed as empty text.
  struct Case {
    std::optional<std::string> domain, username, password;
    std::string wantUser, wantPassword;
  };
  const Case cases[] = {
      {"CORP", "bob", "s3cret", R"(CORP\bob)", "s3cret"},
      {"CORP", std::nullopt, "pw", R"(CORP\)", "pw"},
      {"CORP", "", "pw", R"(CORP\)", "pw"},
      {std::nullopt, "bob", std::nullopt, "bob", ""},
      {"", "bob", "pw", "bob", "pw"},
      {std::nullopt, std::nullopt, std::nullopt, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wantUser);
    // A new FakeNet for each case, so that the list of calls starts empty.
    FakeNet net;
    FakeClock clock;
    protocol::Destination d = Smb(R"(\\srv\backup\daily)");
    d.Domain = c.domain;
    d.Username = c.username;
    d.Password = c.password;
    ConnectResult r = ConnectDestination(d, net, clock);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.path, R"(\\srv\backup\daily)");
    // The order matters: the old connection is dropped before the new one is added. All three
    // calls get the full path with its sub-folder, not just the share root.
    EXPECT_EQ(net.Calls(), (std::vector<std::string>{
                               R"(probe \\srv\backup\daily)",
                               R"(cancel \\srv\backup\daily)",
                               R"(add \\srv\backup\daily user=)" + c.wantUser +
                                   " password=" + c.wantPassword,
                           }));
  }
}

TEST(ConnectDestinationTest, ConnectFailureIsExplainedAndKeepsThePasswordOut) {
  FakeNet net;
  net.addResult = Error("System error 53: The network path was not found.");
  FakeClock clock;
  protocol::Destination d = Smb(R"(\\nohost\backup)");
  d.Username = "bob";
  d.Password = "TopSecret42";
  ConnectResult r = ConnectDestination(d, net, clock);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.path, "");
  ASSERT_TRUE(r.error.has_value());
  // The system's own text stays in front and the explanation for number 53 follows after " -- ".
  EXPECT_EQ(*r.error,
            "System error 53: The network path was not found. -- Network path not found: this "
            "machine cannot reach that host/share at all (DNS, routing, firewall, or the share "
            "server is down). Different from a login problem - check network connectivity from "
            "THIS agent to the storage server.");
  // Stands apart from the exact comparison above, so the password check remains if the wording is
  // changed.
  EXPECT_EQ(r.error->find("TopSecret42"), std::string::npos);
}

TEST(ConnectDestinationTest, UnknownKindAsksForAnUpdate) {
  FakeNet net;
  FakeClock clock;
  // Kinds are compared with their letter case, so "SMB" is refused although "smb" is supported.
  // One FakeNet serves all the kinds, and the check after the loop shows that none of them reached
  // the network.
  for (std::string kind : {"nfs", "s3", "", "SMB"}) {
    protocol::Destination d = Smb(R"(\\srv\share)");
    d.Kind = kind;
    ConnectResult r = ConnectDestination(d, net, clock);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.path, "");
    EXPECT_EQ(r.error.value_or(""),
              "unknown or unsupported destination kind \"" + kind +
                  "\" for this agent version - please update the agent to the latest version");
  }
  EXPECT_TRUE(net.Calls().empty());
}

// A share server that answers nothing: every step gives up after exactly its 30 s.
TEST(ConnectDestinationTest, EveryStepIsBoundedByItsThirtySeconds) {
  FakeNet net;
  net.blockProbe = net.blockCancel = net.blockAdd = true;
  FakeClock clock;
  const TimePoint start = clock.Now();
  // Runs on its own thread because ConnectDestination blocks until this thread advances the clock.
  auto result = std::async(std::launch::async,
                           [&] { return ConnectDestination(Smb(R"(\\dead\share)"), net, clock); });

  ASSERT_TRUE(net.AwaitCalls(1));
  // Time is moved only once the step is waiting on the clock; an advance made earlier could fall
  // before its deadline is set, and the step would then wait for time that never comes.
  ASSERT_TRUE(clock.AwaitWaiters(1));
  clock.Advance(seconds(29));
  // The probe's deadline is still ahead, so its wait goes on.
  ASSERT_EQ(clock.Waiters(), 1) << "the probe gave up before 30 s";
  EXPECT_EQ(net.Calls().size(), 1u) << "the probe gave up before 30 s";
  clock.Advance(seconds(1));  // probe limit: counts as not usable

  // A probe that ran out of time leads on to disconnect and connect, just like one that answered
  // "not usable".
  ASSERT_TRUE(net.AwaitCalls(2));
  EXPECT_EQ(net.Calls()[1], R"(cancel \\dead\share)");
  ASSERT_TRUE(clock.AwaitWaiters(1));
  clock.Advance(seconds(30));  // disconnect limit: its outcome is ignored

  ASSERT_TRUE(net.AwaitCalls(3));
  EXPECT_EQ(net.Calls()[2], R"(add \\dead\share user= password=)");
  ASSERT_TRUE(clock.AwaitWaiters(1));
  // After 60 s on the clock two steps are used up, yet there is no result while the connect still
  // has its own 30 s.
  EXPECT_FALSE(Ready(result, std::chrono::milliseconds(0)));
  clock.Advance(seconds(30));  // connect limit

  ASSERT_TRUE(Ready(result));
  ConnectResult r = result.get();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.path, "");
  EXPECT_EQ(r.error.value_or(""), kConnectTimeoutText);
  // 29 + 1 for the probe, 30 for the disconnect and 30 for the connect make 90 s: the limits add
  // up and are not shared.
  EXPECT_EQ(clock.Now() - start, seconds(90));
}

TEST(ConnectDestinationTest, TimeoutIsKnownByIdentityAndALateAnswerIsDropped) {
  FakeNet net;
  net.blockAdd = true;
  // The late answer is an error of its own, so it could not be mistaken for the timeout if it got
  // through.
  net.addResult = Error("System error 1326: late");
  FakeClock clock;
  auto st = std::async(std::launch::async,
                       [&] { return wnetConnect(net, clock, R"(\\srv\s)", "u", "p", seconds(30)); });
  // The call must be under way before its waiter gives up: `net` waits for the calls it
  // has seen, and a call that began only after the test would find it gone.
  ASSERT_TRUE(net.AwaitCalls(1));
  ASSERT_TRUE(clock.AwaitWaiters(1));
  clock.Advance(seconds(30));
  ASSERT_TRUE(Ready(st));
  Status s = st.get();
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(IsTimeout(s.error()));
  EXPECT_EQ(s.error().Message(), "timeout");
  net.Release();  // the late answer has nowhere to go and must not disturb anything

  // A timeout is still recognised after Wrap has added context, while another error with the same
  // text is not one. Callers have to ask IsTimeout and not compare messages.
  EXPECT_TRUE(IsTimeout(Wrap("connect", errTimeout())));
  EXPECT_FALSE(IsTimeout(Error("timeout")));

  // This call answers at once, so the clock need not move. The system's text comes back without an
  // explanation, which shows that wnetConnect does not add one; ConnectDestination's result
  // carries it.
  FakeNet failing;
  failing.addResult = Error("System error 5: Access is denied.");
  Status other = wnetConnect(failing, clock, R"(\\srv\s)", "u", "p");
  ASSERT_FALSE(other.ok());
  EXPECT_FALSE(IsTimeout(other.error()));
  EXPECT_EQ(other.error().Message(), "System error 5: Access is denied.");
}

TEST(ShareLockTest, PathsDifferingOnlyInCaseShareOneLock) {
  // Addresses are compared because one key must lead to the very same lock object. The Cyrillic
  // and umlaut pair below would fail if only ASCII letters were folded.
  EXPECT_EQ(&shareLock(ShareKey(R"(\\SRV\Share)")), &shareLock(ShareKey(R"(\\srv\share)")));
  EXPECT_EQ(&shareLock(ShareKey("\\\\СЕРВЕР\\Архив\\ÄÖ")),
            &shareLock(ShareKey("\\\\сервер\\архив\\äö")));
  EXPECT_NE(&shareLock(ShareKey(R"(\\srv\share)")), &shareLock(ShareKey(R"(\\srv\share2)")));
}

// While one attempt for a share hangs in its connect, a second one for the same share
// (written differently) waits, so it cannot drop the first one's fresh connection; another
// share goes ahead.
TEST(ShareLockTest, AttemptsOnOneShareAreSerialisedOthersRunInParallel) {
  // The add hangs while the share's lock is held, and the clock is never advanced, so only
  // Release() can end the first attempt.
  FakeNet net;
  net.blockAdd = true;
  FakeClock clock;
  auto first = std::async(std::launch::async,
                          [&] { return ConnectDestination(Smb(R"(\\SRV\Lock)"), net, clock); });
  ASSERT_TRUE(net.AwaitCalls(3));  // probe, cancel, add (hanging)

  auto sameShare = std::async(std::launch::async,
                              [&] { return ConnectDestination(Smb(R"(\\srv\lock)"), net, clock); });
  // A separate FakeNet keeps these calls out of the count on `net`. The attempt runs on this
  // thread, so a single lock for all shares would leave the test stuck here.
  FakeNet other;
  other.usable = true;
  ConnectResult parallel = ConnectDestination(Smb(R"(\\srv\other)"), other, clock);
  EXPECT_TRUE(parallel.ok);
  // Without this wait, three calls could merely mean that the second attempt's thread had not run
  // yet.
  EXPECT_TRUE(test::WaitUntil([] { return shareLockWaitersForTest() == 1; }));
  EXPECT_EQ(net.Calls().size(), 3u) << "the second attempt did not wait for the share lock";

  // Lets the first attempt finish and also keeps the second one's add from blocking.
  net.Release();
  ASSERT_TRUE(Ready(first));
  EXPECT_TRUE(first.get().ok);
  ASSERT_TRUE(Ready(sameShare));
  EXPECT_TRUE(sameShare.get().ok);
  auto calls = net.Calls();
  // Three calls for each attempt: `usable` is false, so the second goes through probe, cancel and
  // add as well. Its probe comes fourth, after the first attempt's add.
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[3], R"(probe \\srv\lock)");
}

TEST(ShareProbeTest, OnlyAWritableFolderIsUsable) {
  test::TempDir dir;
  std::string file = dir.WriteFile("plain.txt", "x");
  EXPECT_TRUE(ProbeFolderWritable(dir.path()));
  EXPECT_FALSE(ProbeFolderWritable(file));
  EXPECT_FALSE(ProbeFolderWritable(dir.Sub("missing")));
  // A path that runs through a plain file cannot be a folder.
  EXPECT_FALSE(ProbeFolderWritable(file + "/below"));
  EXPECT_FALSE(ProbeFolderWritable(""));
  // The system would stop at the NUL and probe the folder before it.
  EXPECT_FALSE(ProbeFolderWritable(dir.path() + std::string(1, '\0') + "x"));
  // Nothing is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(FsPath(dir.path())), fs::directory_iterator()),
            1);

  FakeClock clock;
  // The real system calls are used on a local folder. The FakeClock stands still, so the result
  // comes from the probe's answer and not from its limit.
  EXPECT_TRUE(shareAlreadyUsable(SystemNetworkApi(), clock, dir.path()));
  EXPECT_FALSE(shareAlreadyUsable(SystemNetworkApi(), clock, dir.Sub("missing")));
  FakeNet net;
  // The probe would say yes, so the refusal below can only come from the check for an empty path.
  net.usable = true;
  EXPECT_FALSE(shareAlreadyUsable(net, clock, ""));
  EXPECT_TRUE(net.Calls().empty()) << "an empty path is refused without a probe";
}

TEST(TestDestinationWritableTest, WritesAndRemovesItsTestFile) {
  test::TempDir dir;
  test::RecordingLog log;
  EXPECT_TRUE(TestDestinationWritable(dir.path(), log));
  EXPECT_TRUE(FolderEmpty(dir.path()));
  // Success is silent; a line is logged only when the folder cannot be written.
  EXPECT_TRUE(log.Lines().empty());
}

TEST(TestDestinationWritableTest, UnwritableFolderIsReportedInTheLog) {
  test::TempDir dir;
  std::string file = dir.WriteFile("plain.txt", "x");
  // Root ignores permission bits, so these folders cannot be written for other reasons.
  for (const std::string& path : {file + "/sub", dir.Sub("missing")}) {
    // A new log for each path, so that exactly one line is expected each time.
    test::RecordingLog log;
    EXPECT_FALSE(TestDestinationWritable(path, log));
    ASSERT_EQ(log.Lines().size(), 1u);
    // The reason in brackets depends on the system, so only the text before it and the closing
    // bracket are compared.
    EXPECT_EQ(log.Lines()[0].rfind("Destination not writable: " + path + " (", 0), 0u)
        << log.Lines()[0];
    EXPECT_EQ(log.Lines()[0].back(), ')');
  }
}

TEST(FriendlyNetworkErrorTest, KnownNumbersAreExplained) {
  const std::string login = " -- Login/password for the share is incorrect.";
  const std::string denied =
      " -- Access denied: credentials are recognized but lack permission on this share.";
  const std::string noName =
      " -- Network name not found: the host is reachable, but the share name itself is wrong "
      "or not shared.";
  const std::string twoLogins =
      " -- This account already has a different active connection to the same server with "
      "different credentials. Only one login per server is allowed at a time on Windows.";
  struct Case {
    std::string text, suffix;
  };
  // The word before the number matches in any letter case, in English or Russian, and needs no
  // space, as in "ERROR1219". A number at the end may be followed by one full stop and white
  // space: "67 . \n" is explained, "67.." is not.
  const Case cases[] = {
      {"System error 1326: The user name or password is incorrect.", login},
      {"System error 86: The specified network password is not correct.", login},
      {"System error 5: Access is denied.", denied},
      {"SYSTEM ERROR1219: Multiple connections ...", twoLogins},
      {"Системная ошибка 1326: Неверное имя пользователя или пароль.", login},
      {"ОШИБКА 5: Отказано в доступе", denied},
      {"The network name cannot be found 67.", noName},
      {"The network name cannot be found 67 . \n", noName},
      {"error: access 5", denied},  // no number after the word: the trailing one counts
      // The number after the word wins over a trailing one.
      {"error 87 while trying 5", ""},
      {"System error 053: path", ""},  // compared as text: 053 is not 53
      {"name cannot be found 67..", ""},
      {"System error 1327: Account restrictions.", ""},
      {"nothing numeric here", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    // The original text is kept unchanged, trailing white space included; an unknown number adds
    // nothing.
    EXPECT_EQ(GetFriendlyNetworkError(c.text), c.text + c.suffix) << c.text;
  }
}

TEST(ParseUNCPathTest, SplitsHostShareAndSubPath) {
  struct Case {
    std::string path, host, share, sub;
  };
  // Both kinds of slash separate parts and the leading pair may be missing. The sub-path always
  // comes back with forward slashes, so "\db\daily" gives "db/daily", and a single trailing
  // separator leaves it empty.
  const Case ok[] = {
      {R"(\\srv\backup\db\daily)", "srv", "backup", "db/daily"},
      {R"(\\srv\backup)", "srv", "backup", ""},
      {R"(\\srv\backup\)", "srv", "backup", ""},
      {"//srv/backup/x", "srv", "backup", "x"},
      {R"(srv\share\a/b)", "srv", "share", "a/b"},
  };
  for (const Case& c : ok) {
    auto r = parseUNCPath(c.path);
    ASSERT_TRUE(r.ok()) << c.path << ": " << r.error().Message();
    EXPECT_EQ(r->host, c.host) << c.path;
    EXPECT_EQ(r->share, c.share) << c.path;
    EXPECT_EQ(r->subPath, c.sub) << c.path;
  }
  // The path is quoted with its backslashes escaped, so the two in front appear as four, while the
  // expected form after it is printed plainly.
  EXPECT_EQ(parseUNCPath(R"(\\srv)").error().Message(),
            R"(cannot parse UNC path "\\\\srv" - expected \\host\share[\subpath])");
  // Host and share must both be non-empty: the first path lacks the share, the second has nothing
  // between its leading pair and the next backslash, and the last two have neither.
  for (std::string bad : {R"(\\srv\)", R"(\\\share)", "", "//"}) {
    EXPECT_FALSE(parseUNCPath(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace cvagent::destinations
