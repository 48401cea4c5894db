/*
 * Pins down the exact bytes that agent calls put on the wire and the request paths the client
 * refuses. A test makes a call on an APIClient built over a FakeTransport, which records the
 * request instead of sending it, and then compares the recorded body or URL with a literal. Key
 * order, null against {} and empty lists are therefore part of what is checked. The fixture builds
 * the temp folder, transport and client anew for each test, so recorded requests do not carry
 * over.
 */
#include "protocol/messages.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/fake_transport.h"
#include "support/temp_dir.h"

namespace cvagent::protocol {
namespace {

using test::FakeTransport;

class WireBytesTest : public ::testing::Test {
 protected:
  // The transport must exist before the client, which takes it as a constructor argument. The test
  // keeps its own pointer to it to script and read the traffic.
  void SetUp() override {
    test::ScopedEnv::Set("ProgramData", dir_.path());
    transport_ = std::make_shared<FakeTransport>();
    client_ = std::make_shared<APIClient>("https://srv/base", "key", transport_);
  }

  // Gives "" both when nothing went to the path and when the last request had no body, so a
  // comparison with a JSON literal fails instead of reading an empty value.
  std::string lastBody(const std::string& path) {
    auto sent = transport_->SentTo(path);
    if (sent.empty() || !sent.back().body) return "";
    return *sent.back().body;
  }

  test::TempDir dir_;
  std::shared_ptr<FakeTransport> transport_;
  std::shared_ptr<APIClient> client_;
  FakeClock clock_;
};

TEST_F(WireBytesTest, CheckinKeysGoOutInRecordOrder) {
  CheckinRequest req;
  req.PgDumpVersion = "15.6";
  req.OsVersion = "Debian (kernel 6.1)";
  req.CheckinIntervalSec = 60;
  req.AgentVersion = "1.5.4";
  req.CPUCores = 4;
  req.CPUUsagePercent = 7;
  req.MemoryTotalMB = 2048;
  req.MemoryAvailableMB = 1024;
  req.Features = {"stack_after_success", "in_progress_report", "mssql"};
  req.InProgressRunIDs = {3};
  ASSERT_TRUE(Checkin(*client_, req).ok());
  // Compared as text, because parsing both sides would hide a change in key order.
  // InProgressRestoreIDs was never set and still goes out as [].
  EXPECT_EQ(lastBody(kCheckinPath),
            R"x({"pg_dump_version":"15.6","os_version":"Debian (kernel 6.1)",)x"
            R"("checkin_interval_sec":60,"agent_version":"1.5.4","cpu_cores":4,)"
            R"("cpu_usage_percent":7,"memory_total_mb":2048,"memory_available_mb":1024,)"
            R"("features":["stack_after_success","in_progress_report","mssql"],)"
            R"("in_progress_run_ids":[3],"in_progress_restore_ids":[]})");

  // Any record posted with postOrdered keeps its order too (check reports).
  ASSERT_TRUE(client_
                  ->postOrdered(kSourceServerReportPath,
                                ToJson(SourceServerReport{5, false, "down", "15.2", {}}))
                  .ok());
  EXPECT_EQ(lastBody(kSourceServerReportPath),
            R"({"server_id":5,"ok":false,"error":"down","pg_version":"15.2","databases":[]})");
}

TEST_F(WireBytesTest, RunIdsComeBackAsTheyCame) {
  // A task read from an answer: a given {} stays {}, a missing or null mapping is null.
  auto answer = ParseCheckinResponseBody(
      R"({"tasks":[{"task_id":1,"run_ids":{}},{"task_id":2},{"task_id":3,"run_ids":null},)"
      R"({"task_id":4,"run_ids":{"b":2,"a":1}}]})");
  ASSERT_TRUE(answer.ok()) << answer.error().Message();
  // Entry i belongs to the task with id i + 1. The last mapping arrives as b, a and leaves sorted
  // as a, b.
  const char* want[] = {"{}", "null", "null", R"({"a":1,"b":2})"};
  for (size_t i = 0; i < 4; ++i) {
    const Task& t = answer->Tasks[i];
    ASSERT_TRUE(Report(*client_, t.TaskID, t.RunIDs, {}, {}, false, clock_).ok());
    EXPECT_EQ(lastBody(kReportPath), fmt::format(R"({{"task_id":{},"run_ids":{},"results":[],)"
                                                 R"("deleted_run_ids":[]}})",
                                                 t.TaskID, want[i]))
        << i;
  }
  // Reports about a task's former storages say {} on purpose; a sender with nothing, null.
  ASSERT_TRUE(Report(*client_, 9, RunIDMap::Empty(), {}, {}, false, clock_).ok());
  EXPECT_EQ(lastBody(kReportPath), R"({"task_id":9,"run_ids":{},"results":[],"deleted_run_ids":[]})");
  // Empty() and a default RunIDMap both hold no entries, yet they must stay distinguishable: the
  // first is written {}, the second null.
  ASSERT_TRUE(Report(*client_, 9, RunIDMap{}, {}, {}, false, clock_).ok());
  EXPECT_EQ(lastBody(kReportPath),
            R"({"task_id":9,"run_ids":null,"results":[],"deleted_run_ids":[]})");
}

TEST_F(WireBytesTest, RequestPathsThatCouldLeaveTheServerAreRefused) {
  // The path is appended directly to the base URL, so these cases cover a missing leading slash,
  // an @, a backslash and control characters. The NUL case passes its length of 4, since a plain C
  // string would end at "/x", before the character under test.
  const std::string refused[] = {
      "",
      "api/agent/report",
      "@evil.example/x",
      ".evil.example/x",
      ":8443/x",
      "/x@evil.example",
      "/x\\..\\y",
      "/x\r\nHost: evil.example",
      "/x\ty",
      std::string("/x\0y", 4),
      "/x\x7fy",
  };
  for (const auto& path : refused) {
    Status st = client_->postRaw(path, "{}");
    ASSERT_FALSE(st.ok()) << path;
    EXPECT_EQ(st.error().Message().rfind("build request: invalid request path \"", 0), 0u)
        << st.error().Message();
  }
  // The refusal has to come before the transport is reached, so nothing may be recorded here.
  EXPECT_TRUE(transport_->Sent().empty());

  // Ordinary endpoint paths (and a doubled slash, which stays on the server) go out.
  for (const std::string path : {"/api/agent/report", "//api/agent/report", "/a?b=c"}) {
    EXPECT_TRUE(client_->postRaw(path, "{}").ok()) << path;
  }
  auto sent = transport_->Sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].url, "https://srv/base/api/agent/report");
  EXPECT_EQ(sent[1].url, "https://srv/base//api/agent/report");
}

}  // namespace
}  // namespace cvagent::protocol
