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
#include "support/wait.h"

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

// The caller never waits for the server. While the first report's attempt is under way,
// the later ones are on disk already (a kill then costs only that one), without a line in
// the log, since nothing failed; once it is answered they follow in the order handed in,
// also when handed in from two threads one after another.
TEST_F(ReportSenderTest, CallerNeverWaitsAndLaterReportsWaitOnDiskInOrder) {
  Event release;
  std::atomic<int> inFlight{0}, maxInFlight{0};
  transport_->SetHandler([&](const test::SentRequest& r) -> Result<HttpResponse> {
    const int now = ++inFlight;
    maxInFlight = std::max(maxInFlight.load(), now);
    if (nlohmann::json::parse(*r.body)["task_id"] == 1) release.Wait();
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
  EXPECT_THAT(queued(), ElementsAre(2, 3, 4, 5, 6));
  // A flush meanwhile (the check-in's) must not send them ahead of the first.
  std::thread flush([&] { EXPECT_EQ(FlushPendingReports(client_, log_, clock_), 0); });
  flush.join();
  release.Raise();
  sender.Drain();
  ASSERT_TRUE(test::WaitUntil([&] { return queued().empty(); }));
  EXPECT_THAT(sent(), ElementsAre(1, 2, 3, 4, 5, 6));
  EXPECT_EQ(maxInFlight.load(), 1);
  EXPECT_FALSE(log_.Contains("report not delivered"));
}

// During an outage the first report goes to disk at its first failed attempt; its retries
// (5 s and 15 s later) go through the disk queue, and the backlog and what comes later
// queue behind it without attempts of their own. After the flush the server has them all,
// in order, and reports go out directly again.
TEST_F(ReportSenderTest, OutageQueuesAtTheFirstFailureAndKeepsTheOrder) {
  transport_->SetHandler(
      [](const test::SentRequest&) -> Result<HttpResponse> { return Error("connection refused"); });
  std::vector<std::string> lost;
  std::mutex lostMu;
  auto onLost = [&](const Error& e) {
    std::lock_guard<std::mutex> g(lostMu);
    lost.push_back(e.Message());
  };
  ReportSender sender(client_, clock_);
  sender.Send(kReportPath, body(1), onLost);
  sender.Drain();
  EXPECT_THAT(queued(), ElementsAre(1));  // no clock advance: on disk after one attempt
  for (int i = 2; i <= 3; ++i) sender.Send(kReportPath, body(i), onLost);
  EXPECT_THAT(queued(), ElementsAre(1, 2, 3));
  for (Duration d : {5s, 15s}) {
    ASSERT_TRUE(clock_.AwaitWaiters(1));
    clock_.Advance(d);
  }
  ASSERT_TRUE(test::WaitUntil([&] { return sent().size() == 3; }));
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

// A short outage (here a maintenance proxy's redirect, which is not followed) heals at the
// first retry, without waiting for a check-in.
TEST_F(ReportSenderTest, TheFirstRetrySendsTheDiskQueueOnceTheServerIsBack) {
  transport_->Script("/api/agent/report", HttpResponse{302, ""});
  ReportSender sender(client_, clock_);
  sender.Send(kReportPath, body(1), nullptr);
  sender.Drain();
  sender.Send(kReportPath, body(2), nullptr);
  EXPECT_THAT(queued(), ElementsAre(1, 2));
  ASSERT_TRUE(clock_.AwaitWaiters(1));
  clock_.Advance(5s);
  ASSERT_TRUE(test::WaitUntil([&] { return queued().empty(); }));
  EXPECT_THAT(sent(), ElementsAre(1, 1, 2));
  EXPECT_TRUE(log_.Contains("Queued reports delivered: 2"));
}

// Reports an earlier run left on disk come first: a new report waits behind them, also when
// nothing failed in this process.
TEST_F(ReportSenderTest, ReportsOfAnEarlierRunStayAhead) {
  ASSERT_TRUE(queueReport(kReportPath, body(0), clock_));
  ReportSender sender(client_, clock_);
  sender.Send(kReportPath, body(1), nullptr);
  sender.Drain();
  ASSERT_TRUE(test::WaitUntil([&] { return queued().empty(); }));
  EXPECT_THAT(sent(), ElementsAre(0, 1));
}

// A heartbeat whose post hangs holds up neither the caller nor the reports; of those given
// meanwhile only the newest is posted.
TEST_F(ReportSenderTest, HeartbeatsNeverWaitAndStaleOnesAreDropped) {
  Event release;
  transport_->SetHandler([&](const test::SentRequest& r) -> Result<HttpResponse> {
    if (r.url.find(kHeartbeatPath) != std::string::npos) release.Wait();
    return HttpResponse{200, ""};
  });
  ReportSender sender(client_, clock_);
  sender.Beat("a");
  ASSERT_TRUE(test::WaitUntil([&] { return transport_->SentTo(kHeartbeatPath).size() == 1; }));
  sender.Beat("b");
  sender.Beat("c");
  sender.Send(kReportPath, body(1), nullptr);
  sender.Drain();
  EXPECT_THAT(sent(), ElementsAre(1));
  release.Raise();
  ASSERT_TRUE(test::WaitUntil([&] { return transport_->SentTo(kHeartbeatPath).size() == 2; }));
  std::vector<std::string> texts;
  for (const auto& r : transport_->SentTo(kHeartbeatPath)) {
    texts.push_back(nlohmann::json::parse(*r.body)["current_activity"]);
  }
  EXPECT_THAT(texts, ElementsAre("a", "c"));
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

// The queue's file names carry the wall time, which can step back. A report queued after
// the step still sorts behind one queued before it.
TEST_F(ReportSenderTest, BacklogStaysBehindAfterTheClockSteppedBack) {
  FakeClock later(clock_.WallNow() + std::chrono::hours(24));
  ASSERT_TRUE(queueReport(kReportPath, body(0), later));
  transport_->SetHandler(
      [](const test::SentRequest&) -> Result<HttpResponse> { return Error("connection refused"); });
  ReportSender sender(client_, clock_);
  sender.Send(kReportPath, body(1), nullptr);
  sender.Drain();
  EXPECT_THAT(queued(), ElementsAre(0, 1));
}

// A stopping agent: the report whose attempt is under way joins the backlog on disk at
// once, in its place, and nothing is queued twice; later reports go straight to disk.
TEST_F(ReportSenderTest, SpillPutsEveryWaitingReportOnDiskInOrder) {
  Event release;
  transport_->SetHandler([&](const test::SentRequest&) -> Result<HttpResponse> {
    release.Wait();
    return Error("connection refused");
  });
  ReportSender sender(client_, clock_);
  for (int i = 1; i <= 3; ++i) sender.Send(kReportPath, body(i), nullptr);
  EXPECT_THAT(queued(), ElementsAre(2, 3));
  ASSERT_TRUE(test::WaitUntil([&] { return transport_->Sent().size() == 1; }));
  SpillReportSenders();
  EXPECT_THAT(queued(), ElementsAre(1, 2, 3));
  release.Raise();
  sender.Drain();
  sender.Send(kReportPath, body(4), nullptr);
  EXPECT_THAT(queued(), ElementsAre(1, 2, 3, 4));
  EXPECT_THAT(sent(), ElementsAre(1));
  EXPECT_TRUE(log_.Contains("  report not delivered (the agent is stopping) - queued"));
}

// A server that takes every request and answers none until released: a post ends only when
// cancelled (counted) or released.
struct SilentServer {
  Event release;
  std::atomic<int> cancelled{0};
  Result<HttpResponse> answer() {
    const RequestCancel* cancel = CurrentRequestCancel();
    test::WaitUntil([&] { return release.IsRaised() || (cancel && cancel->Cancelled()); });
    if (!release.IsRaised()) {
      ++cancelled;
      return RequestCancelledError();
    }
    return HttpResponse{200, ""};
  }
};

// The end of a run: the report whose attempt hangs joins the backlog on disk in its place,
// and that post and the heartbeat under way are cancelled, so the sender ends at once. Once
// the server answers again, the flush sends them all in order (the first once more).
TEST_F(ReportSenderTest, HandOverPutsWhatIsUnderWayOnDiskAndCancelsThePosts) {
  SilentServer silent;
  transport_->SetHandler([&](const test::SentRequest&) { return silent.answer(); });
  {
    ReportSender sender(client_, clock_);
    for (int i = 1; i <= 3; ++i) sender.Send(kReportPath, body(i), nullptr);
    sender.Beat("Dumping db1");
    ASSERT_TRUE(test::WaitUntil([&] { return transport_->Sent().size() == 2; }));
    EXPECT_FALSE(sender.Idle());
    ASSERT_TRUE(sender.HandOver());
    EXPECT_TRUE(sender.Idle());
    EXPECT_THAT(queued(), ElementsAre(1, 2, 3));
    sender.Send(kReportPath, body(4), nullptr);  // after the hand-over: straight to disk
  }
  EXPECT_EQ(silent.cancelled.load(), 2);
  EXPECT_THAT(queued(), ElementsAre(1, 2, 3, 4));
  EXPECT_TRUE(log_.Contains(
      "  report not delivered (no answer from the server yet) - queued, will be sent again on "
      "the next check-in"));
  silent.release.Raise();
  EXPECT_EQ(FlushPendingReports(client_, log_, clock_), 4);
  EXPECT_THAT(sent(), ElementsAre(1, 1, 2, 3, 4));
}

// A report the disk refuses stays with its attempt: the hand-over is refused and changes
// nothing, and the report is delivered once the server answers.
TEST_F(ReportSenderTest, HandOverWaitsForAReportTheDiskRefused) {
  const std::string notAFolder = dir_.WriteFile("file", "x");
  test::ScopedEnv blocked("ProgramData", notAFolder);
  SilentServer silent;
  transport_->SetHandler([&](const test::SentRequest&) { return silent.answer(); });
  std::vector<std::string> lost;
  ReportSender sender(client_, clock_);
  sender.Send(kReportPath, body(1), [&](const Error& e) { lost.push_back(e.Message()); });
  ASSERT_TRUE(test::WaitUntil([&] { return transport_->Sent().size() == 1; }));
  EXPECT_FALSE(sender.HandOver());
  silent.release.Raise();
  sender.Drain();
  EXPECT_THAT(sent(), ElementsAre(1));
  EXPECT_EQ(silent.cancelled.load(), 0);
  EXPECT_TRUE(lost.empty());
}

}  // namespace
}  // namespace cvagent::protocol
