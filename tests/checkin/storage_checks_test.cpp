/*
 * Drives the destination, size and speed checks end to end against stub workers and compares what
 * each puts in the log with what it sends to the server. A test fills in an order struct, swaps
 * the workers it cares about, runs the check through an Env built from the client, log and clock,
 * then reads the request back from the fake transport. The log is shared by all runs within a
 * test, while separate transports keep their requests apart. The timeout tests replace the system
 * clock with a fake one and must see the check waiting on it before they move time forward.
 */
#include "checkin/storage_checks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "checkin/checks.h"
#include "support/fake_transport.h"
#include "support/recording_log.h"
#include "support/test_env.h"
#include "support/wait.h"

namespace cvagent::checkin {
namespace {

using namespace protocol;
using namespace std::chrono_literals;
using test::FakeTransport;

class StorageChecksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    transport_ = std::make_shared<FakeTransport>();
    client_ = std::make_shared<APIClient>("https://srv", "key", transport_);
    // Any worker a test did not expect fails it loudly.
    workers_.rcloneTestWritable = [](const Destination&) -> Status {
      ADD_FAILURE() << "rclone test";
      return OkStatus();
    };
    // From here on the defaults succeed at once, so a test overrides just the step whose failure
    // or delay it needs.
    workers_.connect = [](const Destination& d) {
      return destinations::ConnectResult{d.UNCPath, true, std::nullopt};
    };
    workers_.testWritable = [](const std::string&, Log&) { return true; };
    workers_.rcloneSize = [](const Destination&) -> Result<int64_t> { return int64_t{0}; };
    workers_.dirSize = [](const std::string&) { return tasks::DirSizeResult{1536, std::nullopt}; };
    workers_.speedTest = [](int64_t, int64_t, const Destination&) -> Result<double> {
      return 12.345;
    };
  }

  // Expects exactly one request on the path and returns its parsed body. The expectation is
  // non-fatal, so with no request the caller gets a null JSON value and carries on to its own
  // comparison instead of indexing an empty list.
  nlohmann::json sent(const std::string& path) {
    auto s = transport_->SentTo(path);
    EXPECT_EQ(s.size(), 1u) << path;
    return s.empty() ? nlohmann::json() : nlohmann::json::parse(*s[0].body);
  }

  std::shared_ptr<FakeTransport> transport_;
  std::shared_ptr<APIClient> client_;
  // Reports to `client`, measuring on `clock_`.
  Env env(const APIClient& client) { return test::ClientEnv(client, log_, *clock_); }

  // Never cleared during a test: a Contains check also sees lines from earlier runs in the same
  // test, so the text looked for must be unique to the run in question.
  test::RecordingLog log_;
  // Read each time env() is called, so a test must point it at its own FakeClock before it builds
  // the Env for a check.
  Clock* clock_ = &SystemClock();
  StorageWorkers workers_;
};

TEST_F(StorageChecksTest, AccessTestOutcomes) {
  DestinationTest nfs;
  nfs.DestinationID = 4;
  nfs.Kind = "nfs";
  nfs.UNCPath = "nfs://x";
  // The default connect and write stubs would both succeed, so the failure reported here can come
  // from the kind alone.
  runDestinationTest(nfs, env(*client_), workers_);
  const std::string text =
      "unknown destination kind \"nfs\" - this agent version does not support it, update the "
      "agent";
  EXPECT_EQ(sent(kDestinationTestReportPath),
            nlohmann::json({{"destination_id", 4}, {"ok", false}, {"error", text}}));
  EXPECT_TRUE(log_.Contains("  -> FAILED: " + text));

  // Connects, but refuses writes.
  auto t2 = std::make_shared<FakeTransport>();
  // A transport of its own means Sent()[0] is this run's report and not the one from the nfs case.
  APIClient c2("https://srv", "key", t2);
  workers_.testWritable = [](const std::string&, Log&) { return false; };
  DestinationTest smb;
  smb.DestinationID = 5;
  smb.Kind = "smb";
  smb.UNCPath = R"(\\nas\b)";
  runDestinationTest(smb, env(c2), workers_);
  EXPECT_EQ(nlohmann::json::parse(*t2->Sent()[0].body)["error"],
            "Connected, but write test failed (check share permissions)");

  // A remote error text reaches the report as it is.
  auto t3 = std::make_shared<FakeTransport>();
  APIClient c3("https://srv", "key", t3);
  workers_.rcloneTestWritable = [](const Destination&) -> Status {
    return Error("rclone copyto failed: 403 Forbidden (exit code 1)");
  };
  DestinationTest s3;
  s3.DestinationID = 6;
  s3.Kind = "s3";
  runDestinationTest(s3, env(c3), workers_);
  auto body = nlohmann::json::parse(*t3->Sent()[0].body);
  EXPECT_EQ(body["ok"], false);
  EXPECT_EQ(body["error"], "rclone copyto failed: 403 Forbidden (exit code 1)");
}

TEST_F(StorageChecksTest, SizeCheckSendsOnlyOnSuccess) {
  SizeCheck ok;
  ok.DestinationID = 7;
  ok.Kind = "local";
  ok.UNCPath = "/b";
  runSizeCheck(ok, env(*client_), workers_);
  // Compares the whole object, so an extra field in the report would fail too. The stub's 1536
  // bytes are sent raw, while the log shows 1536 / 1024 = 1.50 KB.
  EXPECT_EQ(sent(kDestinationSizeReportPath),
            nlohmann::json({{"destination_id", 7}, {"size_bytes", 1536}}));
  EXPECT_TRUE(log_.Contains("  -> 1.50 KB"));

  // A partial total comes back together with an error. The error wins: the 10 bytes are neither
  // reported nor treated as a result.
  workers_.dirSize = [](const std::string&) {
    return tasks::DirSizeResult{10, Error("lstat /gone: no such file or directory")};
  };
  auto t2 = std::make_shared<FakeTransport>();
  APIClient c2("https://srv", "key", t2);
  runSizeCheck(ok, env(c2), workers_);
  EXPECT_TRUE(t2->Sent().empty());
  EXPECT_TRUE(log_.Contains("  failed to calculate size: lstat /gone: no such file or directory"));
  SizeCheck odd = ok;
  odd.Kind = "ftp2";
  runSizeCheck(odd, env(c2), workers_);
  EXPECT_TRUE(t2->Sent().empty());
  EXPECT_TRUE(log_.Contains("  failed to calculate size: unknown destination kind \"ftp2\""));
}

TEST_F(StorageChecksTest, SpeedTestLogOrder) {
  // Success: the report goes out before the result line is logged.
  bool reportedBeforeLog = false;
  // The handler runs while the request is being sent, so it captures what the log held at that
  // moment. The opening line says "10 MB," and does not match "MB/s"; the result line alone would.
  transport_->SetHandler([&](const test::SentRequest&) {
    reportedBeforeLog = !log_.Contains("MB/s");
    return FakeTransport::Answer(HttpResponse{200, ""});
  });
  SpeedTest st;
  st.DestinationID = 8;
  st.Kind = "local";
  st.UNCPath = "/b";
  st.FileSizeMB = 10;
  st.RepeatCount = 3;
  runSpeedTestCheck(st, env(*client_), workers_);
  EXPECT_TRUE(reportedBeforeLog);
  EXPECT_TRUE(log_.Contains("Testing speed to destination: /b (file size: 10 MB, repeats: 3)"));
  EXPECT_TRUE(log_.Contains("  -> 12.35 MB/s (average of 3 run(s))"));
  auto body = sent(kDestinationSpeedTestReportPath);
  // The report carries the unrounded average; rounding to 12.35 happens for the log line only.
  EXPECT_DOUBLE_EQ(body["avg_mbps"].get<double>(), 12.345);
  EXPECT_TRUE(body["error"].is_null());

  // Failure: logged first, then reported with a null average.
  auto t2 = std::make_shared<FakeTransport>();
  APIClient c2("https://srv", "key", t2);
  bool loggedBeforeReport = false;
  t2->SetHandler([&](const test::SentRequest&) {
    loggedBeforeReport = log_.Contains("  failed: disk full");
    return FakeTransport::Answer(HttpResponse{200, ""});
  });
  workers_.speedTest = [](int64_t, int64_t, const Destination&) -> Result<double> {
    return Error("disk full");
  };
  runSpeedTestCheck(st, env(c2), workers_);
  EXPECT_TRUE(loggedBeforeReport);
  auto failed = nlohmann::json::parse(*t2->Sent()[0].body);
  EXPECT_TRUE(failed["avg_mbps"].is_null());
  EXPECT_EQ(failed["error"], "disk full");
}

// A share that stops answering during a file step: the check gives up at the step's limit,
// says so, and frees its key so that the next order for the storage runs again.
TEST_F(StorageChecksTest, HungFileStepsEndAtTheirLimitAndFreeTheKey) {
  FakeClock clock;
  clock_ = &clock;
  // Held by shared_ptr and captured by value, because a step that was given up goes on waiting on
  // its own thread and must keep the event alive.
  auto share = std::make_shared<Event>();  // raised when the share answers again
  workers_.testWritable = [share](const std::string&, Log&) {
    share->Wait();
    return true;
  };
  workers_.dirSize = [share](const std::string&) {
    share->Wait();
    return tasks::DirSizeResult{5, std::nullopt};
  };

  DestinationTest dt;
  dt.DestinationID = 5;
  dt.Kind = "smb";
  dt.UNCPath = R"(\\nas\b)";
  // The lambda uses this test's locals by reference, so the check has to be over before they go
  // away; waiting for the key to clear below takes care of that.
  runInBackground(log_, "dt:5", [&] { runDestinationTest(dt, env(*client_), workers_); });
  // Time may move only once the check is waiting. Advanced earlier, the 29 s would pass before the
  // deadline was set, and the limit would then fall at 59 s instead of 30 s.
  ASSERT_TRUE(clock.AwaitWaiters(1));
  clock.Advance(29s);
  // Its deadline still ahead, the step's wait goes on: nothing can have been given up yet.
  ASSERT_EQ(clock.Waiters(), 1) << "the write test gave up before 30 s";
  EXPECT_TRUE(checkRunning("dt:5"));
  EXPECT_TRUE(transport_->Sent().empty());
  // 29 s + 1 s reaches the limit exactly. The check wakes on its own thread, so the key is polled
  // in real time.
  clock.Advance(1s);
  ASSERT_TRUE(test::WaitUntil([] { return !checkRunning("dt:5"); }));
  EXPECT_EQ(sent(kDestinationTestReportPath),
            nlohmann::json({{"destination_id", 5},
                            {"ok", false},
                            {"error",
                             "Connected, but the write test did not finish within 30s (share "
                             "server not answering)"}}));

  SizeCheck sz;
  sz.DestinationID = 5;
  sz.Kind = "smb";
  sz.UNCPath = dt.UNCPath;
  // The write step from above is still hanging here, yet the size check starts under its own key.
  // That old step blocks on the event and not on the clock, so the waiter count is again 1.
  runInBackground(log_, "sz:5", [&] { runSizeCheck(sz, env(*client_), workers_); });
  ASSERT_TRUE(clock.AwaitWaiters(1));
  clock.Advance(14min + 59s);
  ASSERT_EQ(clock.Waiters(), 1) << "the size walk gave up before 15 min";
  EXPECT_TRUE(checkRunning("sz:5"));
  clock.Advance(1s);
  ASSERT_TRUE(test::WaitUntil([] { return !checkRunning("sz:5"); }));
  EXPECT_TRUE(
      log_.Contains("  failed to calculate size: the size calculation did not finish "
                    "within 15m0s"));
  // A timed-out size check leaves its trace in the log alone, whereas a timed-out write test also
  // sends a report.
  EXPECT_TRUE(transport_->SentTo(kDestinationSizeReportPath).empty());

  share->Raise();  // the late answers are dropped
  // The released steps finish on other threads and get a moment of real time in which a wrong late
  // report could show up. The single request counted next is the write test's timeout report.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(transport_->Sent().size(), 1u);
  EXPECT_FALSE(log_.Contains("-> 5 B"));
}

// A share that hangs for good: each write test gives up at its limit and leaves its step
// behind, but only so many. Past that a test waits for one of them within its own limit and
// starts no step; once the share answers again the steps end and tests run as before.
TEST_F(StorageChecksTest, StepsLeftHangingAreBounded) {
  FakeClock clock;
  clock_ = &clock;
  auto share = std::make_shared<Event>();
  std::atomic<int> steps{0};
  workers_.testWritable = [share, &steps](const std::string&, Log&) {
    // Counted before the wait, so a step released later touches just the event it co-owns and not
    // this local counter.
    ++steps;
    share->Wait();
    return true;
  };
  // Runs one test to its limit; a step that is to run has begun by then.
  auto runOne = [&](int64_t id, bool stepRuns) {
    const int stepsBefore = steps;
    DestinationTest dt;
    dt.DestinationID = id;
    dt.Kind = "smb";
    dt.UNCPath = R"(\\nas\b)";
    auto transport = std::make_shared<FakeTransport>();
    APIClient client("https://srv", "key", transport);
    std::thread t([&] { runDestinationTest(dt, env(client), workers_); });
    EXPECT_TRUE(clock.AwaitWaiters(1));
    if (stepRuns) {
      EXPECT_TRUE(test::WaitUntil([&] { return steps == stepsBefore + 1; }));
    }
    clock.Advance(30s);
    t.join();
    auto sent = transport->SentTo(kDestinationTestReportPath);
    return sent.size() == 1 ? nlohmann::json::parse(*sent[0].body)["error"] : nlohmann::json();
  };
  // The count is shared across the process, so steps still stuck from an earlier test take up
  // room. With a bound of 8 and 1 already stuck, for example, the loop would add 7.
  const int before = stuckFileStepsForTest();
  for (int i = before; i < kMaxStuckFileSteps; ++i) {
    EXPECT_EQ(runOne(i, true), kWriteTestTimeoutText);
  }
  EXPECT_EQ(stuckFileStepsForTest(), kMaxStuckFileSteps);
  EXPECT_EQ(steps, kMaxStuckFileSteps - before);
  // With the bound reached, the run spends its 30 s waiting for a free place and reports the same
  // timeout text, but the step counter stays put.
  EXPECT_EQ(runOne(100, false), kWriteTestTimeoutText);
  EXPECT_EQ(steps, kMaxStuckFileSteps - before) << "a step started past the bound";
  EXPECT_EQ(stuckFileStepsForTest(), kMaxStuckFileSteps);

  share->Raise();
  ASSERT_TRUE(test::WaitUntil([] { return stuckFileStepsForTest() == 0; }));
  DestinationTest dt;
  dt.DestinationID = 101;
  dt.Kind = "smb";
  dt.UNCPath = R"(\\nas\b)";
  // Runs on the test's own thread with the fake clock standing still, so it returns because the
  // step really ran and answered, not because a limit passed.
  runDestinationTest(dt, env(*client_), workers_);
  EXPECT_EQ(sent(kDestinationTestReportPath)["ok"], true);
}

TEST_F(StorageChecksTest, EmptyFolderPathIsRefusedNotWrittenToTheWorkingFolder) {
  const std::string text =
      "The storage has no folder path (unc_path is empty) - set the storage's path on the "
      "management server.";
  // The real connect logic takes the place of the stub, which accepts whatever path it is given.
  workers_.connect = [](const Destination& d) {
    return destinations::ConnectDestination(test::QuietEnv(), d);
  };
  workers_.testWritable = [](const std::string&, Log&) {
    ADD_FAILURE() << "write test on an empty path";
    return true;
  };
  workers_.dirSize = [](const std::string&) {
    ADD_FAILURE() << "size walk of an empty path";
    return tasks::DirSizeResult{};
  };
  for (const char* kind : {"local", "smb"}) {
    SCOPED_TRACE(kind);
    auto t = std::make_shared<FakeTransport>();
    APIClient c("https://srv", "key", t);
    DestinationTest dt;
    dt.DestinationID = 3;
    dt.Kind = kind;
    dt.UNCPath = "";
    runDestinationTest(dt, env(c), workers_);
    ASSERT_EQ(t->Sent().size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(*t->Sent()[0].body)["error"], text);

    SizeCheck sz;
    sz.Kind = kind;
    // A path of blanks alone counts as empty, just like "".
    sz.UNCPath = " ";
    runSizeCheck(sz, env(c), workers_);
    // Still the one report from the destination test: the refused size check logs its reason and
    // sends nothing.
    EXPECT_EQ(t->Sent().size(), 1u);
  }
  EXPECT_TRUE(log_.Contains("  -> FAILED: " + text));
  EXPECT_TRUE(log_.Contains("  failed to calculate size: " + text));
}

}  // namespace
}  // namespace cvagent::checkin
