#include "protocol/reportsender.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include "common/fs.h"
#include "common/paths.h"
#include "protocol/reportqueue.h"
#include "protocol/types.h"
#include "support/fake_transport.h"
#include "support/recording_log.h"
#include "support/temp_dir.h"

namespace cvagent::protocol {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FakeTransport;
using ::testing::ElementsAre;

class ReportSenderTest : public ::testing::Test {
 protected:
  ReportSenderTest()
      : env_("ProgramData", dir_.path()),
        transport_(std::make_shared<FakeTransport>()),
        client_("https://srv", "key", transport_) {
    client_.logger = &log_;
  }

  static nlohmann::ordered_json body(int n) { return {{"task_id", n}}; }

  // Task ids of the reports that reached the server, attempts included, in order.
  std::vector<int> sent() {
    std::vector<int> out;
    for (const auto& r : transport_->SentTo("/api/agent/report")) {
      out.push_back(nlohmann::json::parse(*r.body)["task_id"].get<int>());
    }
    return out;
  }
  // Task ids of the queued reports, in the flush's order.
  std::vector<int> queued() {
    std::vector<std::string> names;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(FsPath(pendingReportsDir()), ec)) {
      names.push_back(PathText(e.path()));
    }
    std::sort(names.begin(), names.end());
    std::vector<int> out;
    for (const auto& n : names) {
      auto rec = nlohmann::json::parse(test::ReadFileText(n));
      out.push_back(rec["body"]["task_id"].get<int>());
    }
    return out;
  }

  test::TempDir dir_;
  test::ScopedEnv env_;
  std::shared_ptr<FakeTransport> transport_;
  APIClient client_;
  test::RecordingLog log_;
  FakeClock clock_;
};

// The caller never waits for the server, and reports leave one at a time in the order they
// were handed in, also when handed in from two threads one after another.
TEST_F(ReportSenderTest, CallerNeverWaitsAndOrderIsKept) {
  Event release;
  std::atomic<int> inFlight{0}, maxInFlight{0};
  transport_->SetHandler([&](const test::SentRequest&) -> Result<HttpResponse> {
    const int now = ++inFlight;
    maxInFlight = std::max(maxInFlight.load(), now);
    release.Wait();
    --inFlight;
    return HttpResponse{200, ""};
  });
  ReportSender sender(client_, clock_);
  for (int i = 1; i <= 3; ++i) sender.Send(kReportPath, body(i), nullptr);
  std::thread other([&] {
    for (int i = 4; i <= 6; ++i) sender.Send(kReportPath, body(i), nullptr);
  });
  other.join();
  EXPECT_FALSE(sender.Idle());
  release.Raise();
  sender.Drain();
  EXPECT_THAT(sent(), ElementsAre(1, 2, 3, 4, 5, 6));
  EXPECT_EQ(maxInFlight.load(), 1);
}

// During an outage the first report takes its three attempts and goes to disk; the rest of
// the backlog, and what comes later, queue behind it without an attempt. After the flush the
// server has them all, in order, and reports go out directly again.
TEST_F(ReportSenderTest, OutageQueuesTheBacklogBehindTheFirstReportInOrder) {
  transport_->SetHandler(
      [](const test::SentRequest&) -> Result<HttpResponse> { return Error("connection refused"); });
  std::vector<std::string> lost;
  std::mutex lostMu;
  auto onLost = [&](const Error& e) {
    std::lock_guard<std::mutex> g(lostMu);
    lost.push_back(e.Message());
  };
  ReportSender sender(client_, clock_);
  for (int i = 1; i <= 3; ++i) sender.Send(kReportPath, body(i), onLost);
  for (Duration d : {5s, 15s}) {
    ASSERT_TRUE(clock_.AwaitWaiters(1));
    clock_.Advance(d);
  }
  sender.Drain();
  sender.Send(kReportPath, body(4), onLost);
  sender.Drain();
  EXPECT_THAT(sent(), ElementsAre(1, 1, 1));
  EXPECT_THAT(queued(), ElementsAre(1, 2, 3, 4));
  EXPECT_TRUE(lost.empty());
  EXPECT_TRUE(log_.Contains(
      "  report not delivered (request failed: Post \"https://srv/api/agent/report\": "
      "connection refused) - queued, will be sent again on the next check-in"));

  transport_->SetHandler(nullptr);
  EXPECT_EQ(FlushPendingReports(client_, log_, clock_), 4);
  sender.Send(kReportPath, body(5), onLost);
  sender.Drain();
  EXPECT_THAT(sent(), ElementsAre(1, 1, 1, 1, 2, 3, 4, 5));
  EXPECT_TRUE(queued().empty());
}

// What the sender could neither deliver nor queue reaches the caller's handler; a refusal is
// final, as with deliver().
TEST_F(ReportSenderTest, LostReportsReachTheHandler) {
  transport_->Script("/api/agent/report", HttpResponse{400, "bad"});
  std::vector<std::string> lost;
  ReportSender sender(client_, clock_);
  sender.Send(kReportPath, body(1), [&](const Error& e) { lost.push_back(e.Message()); });
  sender.Drain();
  EXPECT_THAT(lost, ElementsAre("server returned 400: bad"));
  EXPECT_TRUE(queued().empty());
}

// The queue's file names carry the wall time, which can step back. A report queued under the
// earlier time still holds the later ones behind it, although an older file (delivered
// since) had a larger name.
TEST_F(ReportSenderTest, BacklogStaysBehindAfterTheClockSteppedBack) {
  FakeClock later(clock_.WallNow() + std::chrono::hours(24));
  ASSERT_TRUE(queueReport(kReportPath, body(0), later));
  ASSERT_EQ(FlushPendingReports(client_, log_, clock_), 1);

  transport_->SetHandler(
      [](const test::SentRequest&) -> Result<HttpResponse> { return Error("connection refused"); });
  ReportSender sender(client_, clock_);
  sender.Send(kReportPath, body(1), nullptr);
  for (Duration d : {5s, 15s}) {
    ASSERT_TRUE(clock_.AwaitWaiters(1));
    clock_.Advance(d);
  }
  sender.Send(kReportPath, body(2), nullptr);
  // Report 2 must go to disk without an attempt of its own, so no pause holds it.
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (!sender.Idle() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  const bool idle = sender.Idle();
  if (!idle) sender.Spill();  // cuts the pause short, so the test ends
  EXPECT_TRUE(idle) << "report 2 was tried while report 1 waited on disk";
  EXPECT_THAT(sent(), ElementsAre(0, 1, 1, 1));
  EXPECT_THAT(queued(), ElementsAre(1, 2));
}

// A stopping agent: the report in its retry pause and the backlog are on disk at once, in
// order, and nothing is queued twice; later reports go straight to disk.
TEST_F(ReportSenderTest, SpillPutsEveryWaitingReportOnDiskInOrder) {
  transport_->SetHandler(
      [](const test::SentRequest&) -> Result<HttpResponse> { return Error("connection refused"); });
  ReportSender sender(client_, clock_);
  for (int i = 1; i <= 3; ++i) sender.Send(kReportPath, body(i), nullptr);
  ASSERT_TRUE(clock_.AwaitWaiters(1));  // the first report's pause
  SpillReportSenders();
  EXPECT_THAT(queued(), ElementsAre(1, 2, 3));
  sender.Drain();  // no clock advance: the pause was cut short
  sender.Send(kReportPath, body(4), nullptr);
  EXPECT_THAT(queued(), ElementsAre(1, 2, 3, 4));
  EXPECT_THAT(sent(), ElementsAre(1));
  EXPECT_TRUE(log_.Contains("  report not delivered (the agent is stopping) - queued"));
}

}  // namespace
}  // namespace cvagent::protocol
