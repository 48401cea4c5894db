/*
 * Drives the sending, queueing and later flushing of reports with a scripted transport, a fake
 * clock and a queue folder inside a temporary directory. deliver() makes up to three attempts with
 * pauses of 5 s and 15 s, and a report that still fails stays behind as a file for
 * FlushPendingReports() to send. The pauses end only when the test advances the clock, so tests
 * that expect them run deliver() on a second thread and wait for it to block before moving time.
 * The remaining tests call the functions directly, where an unexpected pause would hang.
 */
#include "protocol/reportqueue.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "common/fs.h"
#include "common/paths.h"
#include "common/rfc3339.h"
#include "common/stopping.h"
#include "support/fake_transport.h"
#include "support/recording_log.h"
#include "support/temp_dir.h"

namespace cvagent::protocol {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FakeTransport;

HttpResponse status(int code, std::string body = "") { return HttpResponse{code, std::move(body)}; }

class ReportQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The queue folder is derived from ProgramData, so this has to come before anything that
    // touches the queue.
    test::ScopedEnv::Set("ProgramData", dir_.path());
    transport_ = std::make_shared<FakeTransport>();
    client_ = std::make_shared<APIClient>("https://srv", "key", transport_);
    // deliver() takes no log argument. Its messages reach log_ through the client.
    client_->logger = &log_;
  }

  // Lists every entry, including temporary files and folders, so tests also see what a flush
  // leaves behind. With the error code overload a missing folder gives an empty list instead of an
  // exception. Directory order is unspecified, hence the sort.
  std::vector<std::string> queued() {
    std::vector<std::string> names;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(FsPath(pendingReportsDir()), ec)) {
      names.push_back(PathText(e.path().filename()));
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // Ordered JSON keeps the keys as inserted, which lets tests compare dump() with the bytes that
  // were sent.
  nlohmann::ordered_json report(int64_t runID) {
    return nlohmann::ordered_json{{"task_id", 1},
                                  {"run_ids", {{"db", runID}}},
                                  {"results", nlohmann::ordered_json::array()}};
  }

  // Runs deliver() and lets the clock through its 5 s and 15 s pauses.
  Status deliverThroughPauses() {
    // Starts as an error, so a deliver() that never assigned its result cannot pass for a success.
    Status result = Error("not run");
    std::thread t([&] { result = deliver(*client_, "/api/agent/report", report(1), clock_); });
    for (auto d : {5s, 15s}) {
      // The wait has to come before Advance(): time moved before deliver() sleeps would not count
      // towards its pause, and the join would hang. ADD_FAILURE is used because a fatal assertion
      // cannot return from a function with a result and would skip the join.
      if (!clock_.AwaitWaiters(1)) ADD_FAILURE() << "deliver() did not pause";
      clock_.Advance(d);
    }
    t.join();
    return result;
  }

  test::TempDir dir_;
  std::shared_ptr<FakeTransport> transport_;
  std::shared_ptr<APIClient> client_;
  test::RecordingLog log_;
  FakeClock clock_;
};

TEST_F(ReportQueueTest, Retryable) {
  struct Case {
    int code;
    bool want;
  };
  // Server errors, redirects, 408 and 429 may pass with time and are tried again. The other 4xx
  // codes are final.
  for (auto c : {Case{500, true}, Case{502, true}, Case{503, true}, Case{429, true},
                 Case{408, true}, Case{400, false}, Case{401, false}, Case{403, false},
                 Case{404, false}, Case{409, false}, Case{301, true}, Case{302, true},
                 Case{307, true}, Case{308, true}}) {
    // Wrapped once, so retryable() has to find the status inside an outer error.
    Error e = Wrap("x", Error("server returned", httpStatusError{c.code, ""}));
    EXPECT_EQ(retryable(e), c.want) << c.code;
  }
  // An error without a status means that no answer came at all, which counts as temporary.
  EXPECT_TRUE(retryable(Error("request failed: Post \"https://srv\": connection refused")));
}

TEST_F(ReportQueueTest, ThreeFailuresThenQueuedWithPauses) {
  for (int i = 0; i < 3; ++i) transport_->Script("/api/agent/report", status(503, "busy"));
  Status result = Error("not run");
  std::thread t([&] { result = deliver(*client_, "/api/agent/report", report(77), clock_); });
  ASSERT_TRUE(clock_.AwaitWaiters(1));
  EXPECT_EQ(transport_->Sent().size(), 1u);
  // On disk from the first failure on: a kill during the pauses loses nothing.
  EXPECT_EQ(queued().size(), 1u);
  // 4 s and then 1 s test the exact end of the first pause; 14 s and 1 s below do the same for the
  // second.
  clock_.Advance(4s);
  EXPECT_EQ(transport_->Sent().size(), 1u);  // still inside the 5 s pause
  clock_.Advance(1s);
  // Once deliver() waits again, its second attempt is over, so the count on the next line cannot
  // change under the test.
  ASSERT_TRUE(clock_.AwaitWaiters(1));
  EXPECT_EQ(transport_->Sent().size(), 2u);
  clock_.Advance(14s);
  EXPECT_EQ(transport_->Sent().size(), 2u);
  clock_.Advance(1s);
  t.join();
  // A queued report counts as success for the caller, although the server never accepted it.
  ASSERT_TRUE(result.ok()) << result.error().Message();
  EXPECT_EQ(transport_->Sent().size(), 3u);  // no fourth attempt
  EXPECT_TRUE(log_.Contains(
      "  report not delivered (server returned 503: busy) - queued, will be sent again on the "
      "next check-in"));
  auto names = queued();
  ASSERT_EQ(names.size(), 1u);
  // Both numbers have a fixed width with leading zeros, so sorting the names as text also sorts
  // them as numbers. The flush relies on this for its order.
  EXPECT_TRUE(std::regex_match(names[0], std::regex(R"(\d{20}-\d{6}\.json)"))) << names[0];
  const std::string file = paths::Join(pendingReportsDir(), names[0]);
  auto rec = parsePendingReport(test::ReadFileText(file));
  ASSERT_TRUE(rec.ok());
  EXPECT_EQ(rec->Path, "/api/agent/report");
  EXPECT_EQ(rec->Body, report(77));
  EXPECT_TRUE(ParseRFC3339(rec->QueuedAt).ok()) << rec->QueuedAt;
#ifndef _WIN32
  EXPECT_EQ(fs::status(FsPath(file)).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
#endif
}

TEST_F(ReportQueueTest, AStoppingAgentQueuesAtOnceInsteadOfPausing) {
  transport_->Script("/api/agent/report", status(503, "busy"));
  // The stop state is shared by the whole process. It is cleared before the test, and again ahead
  // of the assertions, so that a failure here does not leave later tests with a stopping agent.
  ResetAgentStopForTest();
  BeginAgentStop();
  // The fake clock is never advanced: a pause would hang here.
  Status st = deliver(*client_, "/api/agent/report", report(5), clock_);
  ResetAgentStopForTest();
  ASSERT_TRUE(st.ok()) << st.error().Message();
  EXPECT_EQ(transport_->Sent().size(), 1u);
  EXPECT_EQ(queued().size(), 1u);
}

TEST_F(ReportQueueTest, ClientErrorsAreFinalAndNotQueued) {
  // deliver() runs on the test's own thread, so a retry would block on the clock. Four calls
  // making four requests shows one attempt for each.
  for (int code : {400, 401, 403, 404}) {
    transport_->Script("/api/agent/report", status(code, "no"));
    Status st = deliver(*client_, "/api/agent/report", report(1), clock_);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Message(), fmt::format("server returned {}: no", code));
  }
  EXPECT_EQ(transport_->Sent().size(), 4u);
  EXPECT_TRUE(queued().empty());
}

TEST_F(ReportQueueTest, RetriedCodesThenSuccess) {
  // Only two answers are scripted; the third request gets the fake's default, a success. The file
  // written after the first failure has to be gone by then.
  transport_->Script("/api/agent/report", status(429));
  transport_->Script("/api/agent/report", status(408));
  Status result = deliverThroughPauses();
  EXPECT_TRUE(result.ok());
  EXPECT_EQ(transport_->Sent().size(), 3u);
  EXPECT_TRUE(queued().empty());
}

TEST_F(ReportQueueTest, QueueFolderUnwritable) {
  // A file where the data folder should be makes the queue folder impossible to create.
  test::TempDir other;
  const std::string blocker = other.WriteFile("blocker", "x");
  test::ScopedEnv::Set("ProgramData", blocker);
  // A handler answers every request alike, so all three attempts fail without scripting each one.
  transport_->SetHandler([](const test::SentRequest&) { return FakeTransport::Answer(status(503, "down")); });
  Status result = deliverThroughPauses();
  ASSERT_FALSE(result.ok());
  // rfind with position 0 tests for a prefix, because the rest is the system's own error text.
  // With the report neither delivered nor on disk, deliver() has to return an error, and it names
  // both causes.
  EXPECT_EQ(result.error().Message().rfind("server returned 503: down (and could not queue it: ", 0),
            0u)
      << result.error().Message();
}

TEST_F(ReportQueueTest, FlushDeliversOldestFirstAndStopsWhenTheServerIsStillAway) {
  // The clock stands still between the three calls, so the order has to hold even for reports
  // queued at the same instant.
  for (int id : {1, 2, 3}) ASSERT_TRUE(queueReport("/api/agent/report", report(id), clock_).ok());
  transport_->Script("/api/agent/report", status(200));
  // The first report is delivered and removed, the second meets the 502 and stays, and the third
  // is not tried. That leaves 3 - 1 = 2 files.
  transport_->Script("/api/agent/report", status(502, "bad gateway"));
  EXPECT_EQ(FlushPendingReports(*client_, log_, clock_), 1);
  EXPECT_TRUE(log_.Contains("Queued reports: server still unavailable (server returned 502: bad "
                            "gateway), 2 left"));
  EXPECT_TRUE(log_.Contains("Queued reports delivered: 1"));
  EXPECT_EQ(queued().size(), 2u);
  auto sent = transport_->Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(*sent[0].body, report(1).dump());  // byte for byte as queued
  EXPECT_EQ(*sent[1].body, report(2).dump());

  // Without the clear, the lines of the first flush would still be there to satisfy the checks on
  // the second.
  log_.Clear();
  EXPECT_EQ(FlushPendingReports(*client_, log_, clock_), 2);
  EXPECT_TRUE(log_.Contains("Queued reports delivered: 2"));
  EXPECT_TRUE(queued().empty());
}

TEST_F(ReportQueueTest, FlushDropsOldDamagedAndRefused) {
  const std::string dir = pendingReportsDir();
  // The files are written directly instead of through queueReport(), so the folder has to be made
  // first.
  fs::create_directories(FsPath(dir));
  // Exactly seven days is still sent; eight days is dropped.
  auto atAge = [&](Duration age) { return FormatRFC3339Nano(clock_.WallNow() - age); };
  auto write = [&](const std::string& name, const std::string& content) {
    test::TempDir::WriteFileAt(paths::Join(dir, name), content);
  };
  write("00000000000000000001-000001.json",
        R"({"path":"/api/agent/report","body":{"task_id":1},"queued_at":")" + atAge(192h) + "\"}");
  write("00000000000000000002-000001.json", "{not json");
  // Valid JSON, but without a path there is nowhere to send it, so it counts as damaged.
  write("00000000000000000003-000001.json", R"({"body":{},"queued_at":")" + atAge(1h) + "\"}");
  write("00000000000000000004-000001.json",
        R"({"path":"/api/agent/report","body":{"task_id":4},"queued_at":")" + atAge(168h) + "\"}");
  write("00000000000000000005-000001.json",
        R"({"path":"/api/agent/restore_report","body":{"restore_id":5},"queued_at":")" +
            atAge(1h) + "\"}");
  // Planted files: a path to another host or another endpoint, and one too large to read.
  write("00000000000000000005-000002.json",
        R"({"path":"@evil.example/x","body":{},"queued_at":")" + atAge(1h) + "\"}");
  write("00000000000000000005-000003.json",
        R"({"path":"/api/agent/checkin","body":{},"queued_at":")" + atAge(1h) + "\"}");
  // The padding alone is as long as the limit, so the file as a whole exceeds it although its JSON
  // is valid.
  write("00000000000000000005-000004.json",
        R"({"path":"/api/agent/report","body":{"pad":")" + std::string(kMaxQueueFileBytes, 'x') +
            R"("},"queued_at":")" + atAge(1h) + "\"}");
  // These three entries are not finished queue files: a temporary one, a foreign name, and a
  // folder whose name ends in .json. The flush has to leave them in place.
  write("00000000000000000006-000001.json.tmp", "half");
  write("notes.txt", "x");
  fs::create_directories(FsPath(paths::Join(dir, "sub.json")));
  transport_->Script("/api/agent/report", status(200));
  // 409 is final, so this report is dropped, while a 5xx would have ended the flush and kept the
  // file.
  transport_->Script("/api/agent/restore_report", status(409, "conflict"));

  // The result counts deliveries only; dropped reports are not in it.
  EXPECT_EQ(FlushPendingReports(*client_, log_, clock_), 1);
  EXPECT_TRUE(log_.Contains(
      "Queued report 00000000000000000001-000001.json is older than 168h0m0s - dropped"));
  EXPECT_TRUE(log_.Contains("Queued report 00000000000000000002-000001.json is damaged - dropped"));
  EXPECT_TRUE(log_.Contains("Queued report 00000000000000000003-000001.json is damaged - dropped"));
  EXPECT_TRUE(log_.Contains("Queued report 00000000000000000005-000001.json refused by the server "
                            "(server returned 409: conflict) - dropped"));
  for (const char* name : {"00000000000000000005-000002.json", "00000000000000000005-000003.json",
                           "00000000000000000005-000004.json"}) {
    EXPECT_TRUE(log_.Contains(fmt::format("Queued report {} is damaged - dropped", name)));
  }
  auto sent = transport_->Sent();
  // Of all the files only number 4 and the restore report reach the transport. The others are
  // dropped before a request is made.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(*sent[0].body, R"({"task_id":4})");
  EXPECT_EQ(queued(),
            (std::vector<std::string>{"00000000000000000006-000001.json.tmp", "notes.txt",
                                      "sub.json"}));
}

TEST_F(ReportQueueTest, QueueFolderIsPrivateAndOversizedReportsAreNotQueued) {
  ASSERT_TRUE(queueReport("/api/agent/report", report(1), clock_).ok());
  const auto dir = FsPath(pendingReportsDir());
  // Mode bits say who may enter only on POSIX; Windows uses an access list.
  const bool modeBits = paths::Native() == paths::Flavor::kPosix;
  if (modeBits) {
    EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
  }
  // Opened up by someone else: the next flush closes it again before reading a file.
  if (modeBits) fs::permissions(dir, fs::perms::all);
  transport_->Script("/api/agent/report", status(200));
  EXPECT_EQ(FlushPendingReports(*client_, log_, clock_), 1);
  if (modeBits) {
    EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
  }

  // A report the flush would drop as damaged is refused when queueing.
  auto big = report(2);
  // The padding is 4194304 bytes and the other fields add a little more, which is why the expected
  // message fixes only the first three digits of the size.
  big["pad"] = std::string(kMaxQueueFileBytes, 'x');
  Status st = queueReport("/api/agent/report", big, clock_);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(std::regex_match(
      st.error().Message(),
      std::regex("report of 419[0-9]{4} bytes is larger than the queue takes \\(4194304 bytes\\)")))
      << st.error().Message();
  // The first report went out with the flush above, so an empty folder shows that the refused one
  // left no file behind, not even a temporary one.
  EXPECT_TRUE(queued().empty());
}

TEST_F(ReportQueueTest, FlushWithoutQueueFolderIsSilent) {
  // A missing folder is the normal state of an agent that never had to queue anything, so it is
  // neither an error nor worth a log line.
  EXPECT_EQ(FlushPendingReports(*client_, log_, clock_), 0);
  EXPECT_TRUE(log_.Lines().empty());
  EXPECT_TRUE(transport_->Sent().empty());
}

TEST(RFC3339Test, TimesOutsideTheNanosecondRangeAreRefused) {
  // Found by the queue-file fuzzer: the year 1013 overflowed the nanosecond count.
  for (const char* t : {"1013-12-16T13:52:20Z", "2263-01-01T00:00:00Z", "9999-12-31T23:59:59Z"}) {
    EXPECT_FALSE(ParseRFC3339(t).ok()) << t;
    // Path and body are acceptable here, so the refusal can only come from queued_at.
    auto checked = checkPendingReport(
        std::string(R"({"path":"/api/agent/report","body":{},"queued_at":")") + t + "\"}");
    EXPECT_FALSE(checked.ok()) << t;
  }
  EXPECT_TRUE(ParseRFC3339("1970-01-01T00:00:00Z").ok());
  EXPECT_TRUE(ParseRFC3339("2200-01-01T00:00:00+01:00").ok());
}

}  // namespace
}  // namespace cvagent::protocol
