#include "protocol/types.h"

#include "protocol/jsontext.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace cvagent::protocol {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using ::testing::HasSubstr;

// ---- Writing: which keys appear, in which order, null or [] ----

struct EncodeCase {
  // Names the rule under test and is printed when the case fails.
  std::string name;
  // Must be ordered_json, which keeps keys in the order of insertion. Plain json would sort them
  // and hide a change in field order.
  ordered_json encoded;
  std::string expected;
};

// Builds the table that two tests walk through. A case whose JSON has a task_id key is also parsed
// as an AgentReport by SentRecordsReadBackEqual, so a different record with that key would fail
// there.
std::vector<EncodeCase> EncodeCases() {
  CheckinRequest fullRequest;
  fullRequest.PgDumpVersion = "16.2";
  fullRequest.OsVersion = "Windows Server 2019 Standard (build 17763)";
  fullRequest.CheckinIntervalSec = 30;
  fullRequest.AgentVersion = "1.5.4";
  fullRequest.CPUCores = 8;
  fullRequest.CPUUsagePercent = 0;  // zero is a value, not absence
  fullRequest.MemoryTotalMB = 16384;
  fullRequest.MemoryAvailableMB = 9000;
  fullRequest.Features = {"stack_after_success", "in_progress_report", "mssql"};
  // 9007199254740993 is 2^53 + 1, the first whole number a double cannot hold. Passing through
  // floating point would turn it into ...992.
  fullRequest.InProgressRunIDs = {3, 9007199254740993};
  fullRequest.InProgressRestoreIDs = {7};

  // CPUUsagePercent stays unset here, unlike the 0 above: unset drops the key, while 0 is written
  // as a value.
  CheckinRequest firstRequest;
  firstRequest.OsVersion = "Debian";
  firstRequest.CheckinIntervalSec = 30;

  AgentReport fullReport;
  fullReport.TaskID = 12;
  // Given as b, a but expected as a, b, because the mapping is written in key order. The value of
  // a is the largest int64.
  fullReport.RunIDs = {{"b", 2}, {"a", 9223372036854775807}};
  AgentReportItem ok;
  ok.DatabaseName = "sales";
  ok.Status = kStatusSuccess;
  ok.FilePath = "D:\\backup\\sales.dump";
  ok.FileSizeBytes = 5000000000;  // past 32 bits
  ok.WarningSummary = "";         // given but empty: still written
  ok.ExitCode = 0;
  ok.TargetResults = {{0, kStatusSuccess, "x", std::nullopt}};  // never written
  AgentReportItem bad;
  bad.DatabaseName = "hr";
  bad.Status = kStatusFailed;
  // The message is itself JSON text, so its quotes have to be escaped once more on the way out.
  bad.ErrorMessage = "i18n:{\"key\":\"x\"}";
  bad.ExitCode = 1;
  fullReport.Results = {ok, bad};
  fullReport.DeletedRunIDs = {4, 5};
  fullReport.StackShifted = true;

  // This record writes both avg_mbps and error in every case, with null for the one that does not
  // apply. The other reports here leave out an optional value that is not set.
  DestinationSpeedTestReport speedOk{1, 12.5, std::nullopt};
  DestinationSpeedTestReport speedFailed{2, std::nullopt, "no route"};

  // Only the id and the error are set. The case relies on OK being false by default, and the empty
  // database list must still appear as [].
  SourceServerReport serverFailed;
  serverFailed.ServerID = 3;
  serverFailed.Error = "connection refused";
  SourceServerReport serverOk;
  serverOk.ServerID = 4;
  serverOk.OK = true;
  serverOk.PgVersion = "PostgreSQL 15.6";
  // A database of unknown size keeps its entry but loses the size_bytes key, so a reader can tell
  // unknown from 0.
  serverOk.Databases = {{"big", 7000000000}, {"unknown", std::nullopt}};

  // The OS version uses the raw string delimiter j because its text contains a closing parenthesis
  // followed by a quote, which would end a plain raw string early. In the last case the valid pair
  // C3 A9 stays as it is, while the stray bytes FF and C3 each become one U+FFFD (EF BF BD).
  return {
      {"request of a fresh agent: lists always there, absent facts left out",
       ToJson(CheckinRequest{}), R"({"in_progress_run_ids":[],"in_progress_restore_ids":[]})"},
      {"first check-in: no cpu_usage_percent key", ToJson(firstRequest),
       R"({"os_version":"Debian","checkin_interval_sec":30,)"
       R"("in_progress_run_ids":[],"in_progress_restore_ids":[]})"},
      {"full request in field order", ToJson(fullRequest),
       R"j({"pg_dump_version":"16.2","os_version":"Windows Server 2019 Standard (build 17763)",)j"
       R"("checkin_interval_sec":30,"agent_version":"1.5.4","cpu_cores":8,)"
       R"("cpu_usage_percent":0,"memory_total_mb":16384,"memory_available_mb":9000,)"
       R"("features":["stack_after_success","in_progress_report","mssql"],)"
       R"("in_progress_run_ids":[3,9007199254740993],"in_progress_restore_ids":[7]})"},
      {"empty task report: [] lists, null run_ids, no stack_shifted", ToJson(AgentReport{}),
       R"({"task_id":0,"run_ids":null,"results":[],"deleted_run_ids":[]})"},
      {"full task report", ToJson(fullReport),
       R"({"task_id":12,"run_ids":{"a":9223372036854775807,"b":2},"results":[)"
       R"({"database_name":"sales","status":"success","file_path":"D:\\backup\\sales.dump",)"
       R"("file_size_bytes":5000000000,"warning_summary":"","exit_code":0},)"
       R"({"database_name":"hr","status":"failed",)"
       R"("error_message":"i18n:{\"key\":\"x\"}","exit_code":1}],)"
       R"("deleted_run_ids":[4,5],"stack_shifted":true})"},
      {"heartbeat", ToJson(HeartbeatRequest{"Dumping sales | Archiving C:\\data"}),
       R"({"current_activity":"Dumping sales | Archiving C:\\data"})"},
      {"working storage: no error key", ToJson(DestinationTestReport{5, true, std::nullopt}),
       R"({"destination_id":5,"ok":true})"},
      {"failed storage test", ToJson(DestinationTestReport{5, false, "access denied"}),
       R"({"destination_id":5,"ok":false,"error":"access denied"})"},
      {"size report", ToJson(DestinationSizeReport{6, 9223372036854775807}),
       R"({"destination_id":6,"size_bytes":9223372036854775807})"},
      {"speed test success: error null", ToJson(speedOk),
       R"({"destination_id":1,"avg_mbps":12.5,"error":null})"},
      {"speed test failure: avg_mbps null", ToJson(speedFailed),
       R"({"destination_id":2,"avg_mbps":null,"error":"no route"})"},
      {"failed server check: databases []", ToJson(serverFailed),
       R"({"server_id":3,"ok":false,"error":"connection refused","databases":[]})"},
      {"server check: database without size has no size_bytes", ToJson(serverOk),
       R"({"server_id":4,"ok":true,"pg_version":"PostgreSQL 15.6","databases":[)"
       R"({"name":"big","size_bytes":7000000000},{"name":"unknown"}]})"},
      {"restore success", ToJson(RestoreReport{9, kStatusSuccess, std::nullopt}),
       R"({"restore_id":9,"status":"success"})"},
      {"restore failure", ToJson(RestoreReport{9, kStatusFailed, "target exists"}),
       R"({"restore_id":9,"status":"failed","error_message":"target exists"})"},
      {"target check: db_exists false is a value",
       ToJson(RestoreTargetCheckReport{8, true, std::nullopt, false}),
       R"({"check_id":8,"ok":true,"db_exists":false})"},
      {"target check failure: no db_exists",
       ToJson(RestoreTargetCheckReport{8, false, "timeout", std::nullopt}),
       R"({"check_id":8,"ok":false,"error":"timeout"})"},
      {"text that is not UTF-8 is written with U+FFFD",
       ToJson(HeartbeatRequest{std::string("ok \xC3\xA9 bad \xFF\xC3 end")}),
       "{\"current_activity\":\"ok \xC3\xA9 bad \xEF\xBF\xBD\xEF\xBF\xBD end\"}"},
  };
}

TEST(WireRecordsTest, WritesEachPresenceRule) {
  for (const auto& c : EncodeCases()) {
    EXPECT_EQ(c.encoded.dump(), c.expected) << c.name;
  }
}

// Shows the order of the parts: the id, then the connection fields, then the settings of the check
// itself. Plain fields appear even when empty or false, such as unc_path, while optional ones that
// are unset, such as a user name, are left out.
TEST(WireRecordsTest, CheckOrdersWriteIdFirstThenStorageFields) {
  SpeedTest t;
  t.DestinationID = 4;
  t.Kind = "sftp";
  t.SFTPPort = 22;
  t.FileSizeMB = 10;
  t.RepeatCount = 3;
  EXPECT_EQ(ToJson(t).dump(),
            R"({"destination_id":4,"kind":"sftp","unc_path":"","sftp_port":22,)"
            R"("ftp_use_tls":false,"ftp_skip_cert_verify":false,)"
            R"("webdav_skip_cert_verify":false,"file_size_mb":10,"repeat_count":3})");

  // Login, password and the type fields were never set and still go out as "", and the port as 0.
  // Only the optional instance is missing from the text.
  RestoreTargetCheck c;
  c.CheckID = 2;
  c.Host = "db";
  c.TargetDatabaseName = "verify_1";
  EXPECT_EQ(ToJson(c).dump(),
            R"({"check_id":2,"host":"db","port":0,"login":"","password":"","db_type":"",)"
            R"("auth_mode":"","target_database_name":"verify_1"})");
}

// ---- Reading the check-in answer ----

const char* kFullAnswer = R"({
  "tasks": [{
    "task_id": 9223372036854775807,
    "task_type": "postgres",
    "run_ids": {"main": 9007199254740993, "x": -1},
    "database_names": ["sales", "hr"],
    "storage_layout": "stack",
    "destination": {"kind": "local", "unc_path": "D:\\backup", "ftp_use_tls": null},
    "rotation_delete": [{"run_id": 77, "file_path": "D:\\backup\\old.dump"}],
    "parallel_jobs": 0,
    "dump_format": "custom",
    "source": {"host": "127.0.0.1", "port": 5432, "login": "postgres", "password": "pw",
               "db_type": "", "auth_mode": "", "brand_new_key": [1, 2]},
    "use_vss": true,
    "exclude_patterns": ["*.tmp"],
    "encryption_enabled": true,
    "encryption_password": "",
    "retention_days": null,
    "targets": [{"destination_id": 11, "run_ids": {"t": 5},
                 "destination": {"kind": "s3", "s3_bucket": "b", "s3_access_key_id": "AK"},
                 "rotation_delete": [], "ResolvedPath": "ignored"}],
    "cleanup_targets": null,
    "unknown_object": {"deep": {"deeper": true}}
  }],
  "destination_tests": [{"destination_id": 1, "kind": "smb", "unc_path": "\\\\h\\s",
                         "domain": "", "password": "p"}],
  "size_checks": [{"destination_id": 2, "kind": "webdav", "webdav_url": "https://dav",
                   "webdav_skip_cert_verify": true}],
  "speed_tests": [{"destination_id": 3, "kind": "ftp", "ftp_port": 2121, "ftp_use_tls": true,
                   "file_size_mb": 50, "repeat_count": 2}],
  "server_checks": [{"server_id": 4, "host": "sql", "port": 1433, "db_type": "mssql",
                     "instance": "SQLEXPRESS", "auth_mode": "windows"}],
  "restore_jobs": [{"restore_id": 5, "task_type": "mssql", "source_file_path": "a.bak",
                    "source_is_directory": false, "destination": {"kind": "local"},
                    "decryption_password": "secret", "is_auto_verify": true,
                    "target_source": {"host": "sql", "port": 1433, "db_type": "mssql"}}],
  "target_checks": [{"check_id": 6, "host": "pg", "port": 5432,
                     "target_database_name": ""}],
  "max_concurrent_dumps": 0,
  "enable_local_log": false,
  "server_time": "2024-01-01T00:00:00Z"
})";

// Walks through one answer that uses every list of the response. The sample mixes given, empty,
// null, missing and unknown keys on purpose, and the checks below tell these apart.
TEST(WireRecordsTest, ReadsFullAnswer) {
  auto r = ParseCheckinResponseBody(kFullAnswer);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  const CheckinResponse& a = *r;

  ASSERT_EQ(a.Tasks.size(), 1u);
  const Task& t = a.Tasks[0];
  EXPECT_EQ(t.TaskID, std::numeric_limits<int64_t>::max());
  EXPECT_EQ(t.TaskType, "postgres");
  // Compared as whole mappings, so an extra or lost entry fails too. The value for main lies just
  // past what a double can hold, and the negative one must keep its sign.
  EXPECT_EQ(t.RunIDs, (RunIDMap{{"main", 9007199254740993}, {"x", -1}}));
  EXPECT_EQ(t.DatabaseNames, (std::vector<std::string>{"sales", "hr"}));
  EXPECT_EQ(t.StorageLayout, "stack");
  EXPECT_EQ(t.Destination.Kind, "local");
  EXPECT_EQ(t.Destination.UNCPath, "D:\\backup");
  // The key is present with null, which leaves a plain bool at its default of false.
  EXPECT_FALSE(t.Destination.FTPUseTLS);
  ASSERT_EQ(t.RotationDelete.size(), 1u);
  EXPECT_EQ(t.RotationDelete[0].RunID, 77);
  EXPECT_EQ(t.RotationDelete[0].FilePath, "D:\\backup\\old.dump");
  EXPECT_EQ(t.ParallelJobs, std::optional<int64_t>(0));  // given as 0: not absent
  EXPECT_EQ(t.DumpFormat, "custom");
  ASSERT_TRUE(t.Source.has_value());
  EXPECT_EQ(t.Source->Port, 5432);
  EXPECT_EQ(t.Source->Password, "pw");
  // A missing instance stays without a value, whereas the empty db_type in the same object is an
  // ordinary string. The unknown brand_new_key next to them must not cause an error.
  EXPECT_FALSE(t.Source->Instance.has_value());
  EXPECT_FALSE(t.CompressionLevel.has_value());
  EXPECT_TRUE(t.UseVSS);
  EXPECT_TRUE(t.EncryptionEnabled);
  EXPECT_EQ(t.EncryptionPassword, std::optional<std::string>(""));  // given but empty
  EXPECT_FALSE(t.RetentionDays.has_value());                        // null = absent
  // One entry in targets is enough to make a task multi-target. The assert also guards the
  // Targets[0] accesses that follow.
  ASSERT_TRUE(t.IsMulti());
  EXPECT_EQ(t.Targets[0].DestinationID, 11);
  EXPECT_EQ(t.Targets[0].RunIDs, (RunIDMap{{"t", 5}}));
  EXPECT_EQ(t.Targets[0].Destination.S3Bucket, "b");
  EXPECT_EQ(t.Targets[0].Destination.S3AccessKey, "AK");
  // The answer does contain a ResolvedPath key, but the field is not read from the wire, so the
  // server cannot set it.
  EXPECT_TRUE(t.Targets[0].ResolvedPath.empty());
  // A null list reads as an empty one, the same as a missing list.
  EXPECT_TRUE(t.CleanupTargets.empty());

  ASSERT_EQ(a.DestinationTests.size(), 1u);
  // AsDestination() copies out the storage part of the order, so that storage code can work with a
  // plain Destination.
  Destination smb = a.DestinationTests[0].AsDestination();
  EXPECT_EQ(a.DestinationTests[0].DestinationID, 1);
  EXPECT_EQ(smb.Kind, "smb");
  EXPECT_EQ(smb.UNCPath, "\\\\h\\s");
  // The domain was given as "" and the user name not at all. The conversion must keep that
  // difference.
  EXPECT_EQ(smb.Domain, std::optional<std::string>(""));
  EXPECT_FALSE(smb.Username.has_value());
  EXPECT_EQ(smb.Password, "p");

  ASSERT_EQ(a.SizeChecks.size(), 1u);
  EXPECT_EQ(a.SizeChecks[0].DestinationID, 2);
  EXPECT_EQ(a.SizeChecks[0].AsDestination().WebDAVURL, "https://dav");
  EXPECT_TRUE(a.SizeChecks[0].WebDAVSkipCertVerify);

  ASSERT_EQ(a.SpeedTests.size(), 1u);
  const SpeedTest& s = a.SpeedTests[0];
  EXPECT_EQ(s.FileSizeMB, 50);
  EXPECT_EQ(s.RepeatCount, 2);
  // Only the three fields that the order contains are set, so equality also proves that the
  // remaining fields kept their defaults.
  Destination ftp;
  ftp.Kind = "ftp";
  ftp.FTPPort = 2121;
  ftp.FTPUseTLS = true;
  EXPECT_EQ(s.AsDestination(), ftp);  // id and test settings left behind

  ASSERT_EQ(a.ServerChecks.size(), 1u);
  EXPECT_EQ(a.ServerChecks[0].ServerID, 4);
  EXPECT_EQ(a.ServerChecks[0].DBType, "mssql");
  EXPECT_EQ(a.ServerChecks[0].Instance, "SQLEXPRESS");
  EXPECT_EQ(a.ServerChecks[0].AuthMode, "windows");

  ASSERT_EQ(a.RestoreJobs.size(), 1u);
  const RestoreJob& j = a.RestoreJobs[0];
  EXPECT_EQ(j.RestoreID, 5);
  EXPECT_EQ(j.DecryptionPassword, "secret");
  // Missing in this job, so there is no value. The target check below sends "" for the same field
  // name and must get a value that is empty.
  EXPECT_FALSE(j.TargetDatabaseName.has_value());
  EXPECT_TRUE(j.IsAutoVerify);
  ASSERT_TRUE(j.TargetSource.has_value());
  EXPECT_EQ(j.TargetSource->Host, "sql");
  EXPECT_EQ(j.TargetSource->Port, 1433);

  ASSERT_EQ(a.TargetChecks.size(), 1u);
  EXPECT_EQ(a.TargetChecks[0].CheckID, 6);
  EXPECT_EQ(a.TargetChecks[0].TargetDatabaseName, std::optional<std::string>(""));

  // 0 and false are settings the server gave, which must not be confused with no setting at all.
  EXPECT_EQ(a.MaxConcurrentDumps, std::optional<int64_t>(0));
  EXPECT_EQ(a.EnableLocalLog, std::optional<bool>(false));
}

// An empty body, bare whitespace, {}, null and explicit null members all have to read as the
// default response. The two settings must stay unset rather than become 0 or false.
TEST(WireRecordsTest, EmptyAnswersMeanNoWorkAndNoSettings) {
  for (const char* body :
       {"", "  \r\n", "{}", "null",
        R"({"tasks":null,"max_concurrent_dumps":null,"enable_local_log":null})"}) {
    auto r = ParseCheckinResponseBody(body);
    ASSERT_TRUE(r.ok()) << body << ": " << r.error().Message();
    EXPECT_EQ(*r, CheckinResponse{}) << body;
    EXPECT_FALSE(r->MaxConcurrentDumps.has_value()) << body;
    EXPECT_FALSE(r->EnableLocalLog.has_value()) << body;
  }
}

// The answer is read without building what the agent does not use; what it reads must be
// what the full tree gives, errors included.
TEST(WireRecordsTest, ReadingOnlyKnownKeysGivesTheSameRecords) {
  // The first three bodies are readable and bring unknown nested keys, null entries and a repeated
  // task_id, where the parsed tree keeps the last value, 2. The others put a wrong type at various
  // depths. All must be valid JSON, because json::parse below throws otherwise.
  const char* bodies[] = {
      R"({"tasks":[{"task_id":3,"future":{"deep":[1,{"a":null}]},"run_ids":{"x y":1,"n":null},
          "database_names":["a",null],"destination":{"kind":"s3","new_field":[1,2]},
          "targets":[{"destination_id":2,"run_ids":{},"rotation_delete":[{"run_id":5,
          "file_path":"p","extra":true}]}]}],"max_concurrent_dumps":null,"zzz":[[[]]]})",
      R"({"tasks":[null,{"source":{"host":"h","instance":null}}],
          "restore_jobs":[{"target_source":{"port":5},"target_path":null}]})",
      R"({"tasks":[{"task_id":1,"task_id":2,"run_ids":null}],"enable_local_log":true})",
      R"({"tasks":{"not":"a list"}})",
      R"({"tasks":[{"database_names":{"a":1}}]})",
      R"({"tasks":[{"run_ids":[1,2]}]})",
      R"({"tasks":[{"destination":[{"kind":"x"}]}]})",
      R"({"speed_tests":[{"file_size_mb":[1]}]})",
      R"({"tasks":[{"run_ids":{"a":[1]}}]})",
      R"([{"tasks":[]}])",
      R"(7)",
  };
  for (const char* body : bodies) {
    // This reader works from the raw text and skips unknown keys, while the next line builds the
    // complete tree first. The tree serves as the reference.
    auto shaped = ParseCheckinResponseBody(body);
    auto full = ParseCheckinResponse(json::parse(body));
    // Both must agree on success before either result is opened, since only one of value and error
    // exists.
    ASSERT_EQ(shaped.ok(), full.ok()) << body;
    if (full.ok()) {
      EXPECT_EQ(*shaped, *full) << body;
    } else {
      EXPECT_EQ(shaped.error().Message(), full.error().Message()) << body;
    }
  }
}

// Guards against a small text that grows large in memory. Each further task costs 3 bytes in the
// body (,{}) but a whole Task record once read, so 300001 tasks in 900014 bytes go over the
// budget.
TEST(WireRecordsTest, AnswerWhoseRecordsWouldNotFitIsRefused) {
  std::string body = "{\"tasks\":[{}";
  for (int i = 0; i < 300000; ++i) body += ",{}";
  body += "]}";
  auto r = ParseCheckinResponseBody(body);
  ASSERT_FALSE(r.ok());
  // The limit is computed with the same function the reader uses, so the test checks the message
  // and the refusal without fixing the budget itself.
  EXPECT_EQ(r.error().Message(),
            fmt::format("answer of {} bytes would take more than {} bytes of memory to read",
                        body.size(), CheckinReadBudget(body.size())));
  // The same number of unknown entries costs nothing.
  std::string unknown = "{\"news\":[{}";
  for (int i = 0; i < 300000; ++i) unknown += ",{}";
  unknown += "]}";
  // Entries under an unknown key create no records, so a body of nearly the same size is accepted.
  // The limit therefore follows what would be built, not the length of the text.
  EXPECT_TRUE(ParseCheckinResponseBody(unknown).ok());
}

// A small answer may take many times its size, the text and its records never more than
// the ceiling together; a large one its size plus the slack, as before.
TEST(WireRecordsTest, ReadAllowanceGrowsWithSmallAnswersUpToTheCeiling) {
  constexpr size_t MiB = 1u << 20;
  const std::pair<size_t, size_t> cases[] = {
      {0, 16 * MiB},       {100 * 1024, 16 * MiB + 100 * 1024}, {1 * MiB, 32 * MiB},
      {2 * MiB, 64 * MiB}, {3 * MiB, 77 * MiB},                 {32 * MiB, 48 * MiB},
      {48 * MiB, 64 * MiB}, {60 * MiB, 76 * MiB},                {80 * MiB, 96 * MiB},
  };
  for (const auto& [body, budget] : cases) {
    EXPECT_EQ(CheckinReadBudget(body), budget) << body;
  }
}

// A null inside a list keeps its place as a default element instead of being skipped. Here two
// entries give two tasks, and null database names and run ids become "" and 0.
TEST(WireRecordsTest, NullInsideListsAndMappingsGivesZeroValues) {
  auto r = ParseCheckinResponse(
      json::parse(R"({"tasks":[null,{"run_ids":{"a":null},"database_names":[null,"x"]}]})"));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_EQ(r->Tasks.size(), 2u);
  EXPECT_EQ(r->Tasks[0], Task{});
  EXPECT_EQ(r->Tasks[1].RunIDs, (RunIDMap{{"a", 0}}));
  EXPECT_EQ(r->Tasks[1].DatabaseNames, (std::vector<std::string>{"", "x"}));
}

// One bad value rejects the complete answer, so the agent never works on half of it. The message
// gives the path to the field with indexes from 0, for example tasks[1] for the second task.
TEST(WireRecordsTest, WrongTypeAnywhereFailsTheWholeAnswer) {
  struct Case {
    const char* body;
    const char* message;
  };
  // Integers must be written as integers: even 2.0 and 1e3 are refused, although their values are
  // whole. 9223372036854775808 is one more than int64 holds, so it gets a message of its own. When
  // the top level itself is wrong there is no field to name, and the prefix is missing.
  const Case cases[] = {
      {R"({"tasks":[{"task_id":"5"}]})",
       R"(field "tasks[0].task_id": expected an integer, got a string)"},
      {R"({"tasks":[{"task_id":1.5}]})",
       R"(field "tasks[0].task_id": expected an integer, got the number 1.5)"},
      {R"({"tasks":[{"task_id":2.0}]})",
       R"(field "tasks[0].task_id": expected an integer, got the number 2.0)"},
      {R"({"tasks":[{"task_id":1e3}]})",
       R"(field "tasks[0].task_id": expected an integer, got the number 1000.0)"},
      {R"({"tasks":[{"task_id":9223372036854775808}]})",
       R"(field "tasks[0].task_id": number 9223372036854775808 is out of range)"},
      {R"({"tasks":{}})", R"(field "tasks": expected an array, got an object)"},
      {R"({"tasks":[1]})", R"(field "tasks[0]": expected an object, got a number)"},
      {R"({"tasks":[{},{"run_ids":{"a":"x"}}]})",
       R"(field "tasks[1].run_ids.a": expected an integer, got a string)"},
      {R"({"tasks":[{"run_ids":[1]}]})",
       R"(field "tasks[0].run_ids": expected an object, got an array)"},
      {R"({"tasks":[{"database_names":["a",3]}]})",
       R"(field "tasks[0].database_names[1]": expected a string, got a number)"},
      {R"({"tasks":[{"destination":{"sftp_port":"22"}}]})",
       R"(field "tasks[0].destination.sftp_port": expected an integer, got a string)"},
      {R"({"tasks":[{"use_vss":1}]})",
       R"(field "tasks[0].use_vss": expected a boolean, got a number)"},
      {R"({"tasks":[{"source":"pg"}]})",
       R"(field "tasks[0].source": expected an object, got a string)"},
      {R"({"tasks":[{"targets":[{"destination":{"ftp_use_tls":"yes"}}]}]})",
       R"(field "tasks[0].targets[0].destination.ftp_use_tls": expected a boolean, got a string)"},
      {R"({"speed_tests":[{"file_size_mb":true}]})",
       R"(field "speed_tests[0].file_size_mb": expected an integer, got a boolean)"},
      {R"({"restore_jobs":[{"target_source":{"instance":5}}]})",
       R"(field "restore_jobs[0].target_source.instance": expected a string, got a number)"},
      {R"({"max_concurrent_dumps":"4"})",
       R"(field "max_concurrent_dumps": expected an integer, got a string)"},
      {R"({"enable_local_log":"true"})",
       R"(field "enable_local_log": expected a boolean, got a string)"},
      {R"([])", R"(expected an object, got an array)"},
      {R"("tasks")", R"(expected an object, got a string)"},
  };
  for (const auto& c : cases) {
    // Goes through the text reader, so the paths in these messages come from the same route a
    // server answer takes.
    auto r = ParseCheckinResponseBody(c.body);
    ASSERT_FALSE(r.ok()) << c.body;
    EXPECT_EQ(r.error().Message(), c.message) << c.body;
  }
}

// A syntax error may report the kind of problem and its position, but no piece of the body,
// because an answer carries passwords and the message can end up in a log.
TEST(WireRecordsTest, InvalidJsonFailsWithReasonAndOffsetOnly) {
  struct Case {
    std::string body;
    std::string message;
  };
  // Offsets count from 1 and point at the byte where reading failed. In {"tasks":[} the closing
  // brace is byte 11, and "{" alone fails at byte 2, one past its end. In "{} trailing" the
  // letters t and r still fit the literal true, so the failure is at the a, byte 6.
  const Case cases[] = {
      {"{", "syntax error while parsing object key - unexpected end of input; expected string "
            "literal at byte 2"},
      {"not json", "syntax error while parsing value - invalid literal at byte 2"},
      {R"({"tasks":[})",
       "syntax error while parsing value - unexpected '}'; expected '[', '{', or a literal at "
       "byte 11"},
      {"{} trailing", "syntax error while parsing value - invalid literal at byte 6"},
      {R"({"max_concurrent_dumps":1e999})", "number out of range at byte 29"},
      // The library would quote the token it was reading: here the password itself.
      {R"({"tasks":[{"encryption_password":"Secr3t-Pass, "x":1}]})",
       "syntax error while parsing object - invalid literal at byte 49"},
      {R"({"tasks":[{"encryption_password":Secr3t-Pass}]})",
       "syntax error while parsing value - invalid literal at byte 34"},
      {"{\"tasks\":[{\"encryption_password\":\"Secr3t-Pass\u0001\"}]}",
       "syntax error while parsing value - invalid string: control character U+0001 (SOH) must "
       "be escaped to \\u0001 at byte 46"},
  };
  for (const auto& c : cases) {
    auto r = ParseCheckinResponseBody(c.body);
    ASSERT_FALSE(r.ok()) << c.body;
    EXPECT_EQ(r.error().Message(), c.message) << c.body;
    // Runs for all cases, although only the last three contain the password text.
    EXPECT_THAT(r.error().Message(), ::testing::Not(HasSubstr("Secr3t")));
  }
}

// The reason comes off the library's message only where its framing and the quoted token
// are exactly as expected; otherwise only the kind of failure shows.
TEST(WireRecordsTest, ParseErrorReasonNeverShowsInput) {
  using jsontext_detail::ReasonOf;
  const auto err = [](const std::string& what) {
    return json::parse_error::create(101, 7, what, nullptr);
  };
  EXPECT_EQ(ReasonOf("Secr3t", err("syntax error while parsing value - invalid literal; last "
                                   "read: 'Secr3t'; expected end of input")),
            "syntax error while parsing value - invalid literal");
  // A token other than the one quoted (or a message in another form) gives no text at all.
  EXPECT_EQ(ReasonOf("x", err("syntax error - invalid literal; last read: 'Secr3t'")),
            "syntax error");
  EXPECT_EQ(ReasonOf("", err("syntax error while parsing value - unexpected end of input; "
                             "expected '[', '{', or a literal")),
            "syntax error while parsing value - unexpected end of input; expected '[', '{', or "
            "a literal");
  EXPECT_EQ(ReasonOf("1e999", json::out_of_range::create(406, "number overflow parsing "
                                                              "'1e999'", nullptr)),
            "number out of range");
  EXPECT_EQ(ReasonOf("", json::type_error::create(316, "invalid UTF-8 byte Secr3t", nullptr)),
            "malformed JSON");
}

// Text that is not UTF-8 must not cost the agent the whole answer, unlike a wrong type or broken
// syntax. In the body the literal is split after \xfc because the next letter, c, is a hex digit
// and would otherwise be taken as part of the escape.
TEST(WireRecordsTest, InvalidUtf8InAStringBecomesReplacementCharacters) {
  // A path in a legacy code page (CP1252 "Bücher"), a truncated sequence, an overlong "/" and
  // a lone surrogate: one U+FFFD per bad byte, and the rest of the answer still counts.
  const std::string body = "{\"tasks\":[{\"task_id\":7,\"database_names\":[\"C:\\\\B\xfc"
                           "cher\",\"a\xe2\x82\",\"\xc0\xaf\",\"\xed\xa0\x80\"]}],"
                           "\"max_concurrent_dumps\":3}";
  auto r = ParseCheckinResponseBody(body);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_EQ(r->Tasks.size(), 1u);
  EXPECT_EQ(r->Tasks[0].TaskID, 7);
  // One replacement per bad byte: 1 for FC, 2 for the cut-off E2 82, 2 for C0 AF and 3 for ED A0
  // 80. Decoders that replace a whole bad sequence at once would give fewer.
  EXPECT_EQ(r->Tasks[0].DatabaseNames,
            (std::vector<std::string>{"C:\\B\xef\xbf\xbd" "cher", "a\xef\xbf\xbd\xef\xbf\xbd",
                                      "\xef\xbf\xbd\xef\xbf\xbd",
                                      "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"}));
  // Comes after the damaged strings in the body, so it shows that reading went on past them.
  EXPECT_EQ(r->MaxConcurrentDumps, 3);
}

// The smallest int64 has no positive counterpart, so a reader that parsed the digits first and
// negated afterwards would overflow.
TEST(WireRecordsTest, NegativeAndExtremeIntegersSurvive) {
  auto r = FromJson<RotationCandidate>(
      json::parse(R"({"run_id":-9223372036854775808,"file_path":"x"})"));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->RunID, std::numeric_limits<int64_t>::min());
}

// ---- Records the agent writes are read back unchanged (queue, fake server) ----

TEST(WireRecordsTest, SentRecordsReadBackEqual) {
  for (const auto& c : EncodeCases()) {
    // Through text, as the queue and the server see them.
    json j = json::parse(c.encoded.dump());
    // Picks the task reports out of the table. The other records have no task_id key and are
    // skipped here; some are read back separately below.
    if (j.contains("task_id")) {
      auto r = ParseAgentReport(j);
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().Message();
      // Compares the text and not the records, because the full report carries TargetResults,
      // which are never written and so cannot come back.
      EXPECT_EQ(ToJson(*r).dump(), c.encoded.dump()) << c.name;
    }
  }

  // A CPU load of 0 and the largest int64 are the values most easily lost on the way. Fields left
  // unset here must come back unset for the records to be equal.
  CheckinRequest req;
  req.PgDumpVersion = "15.6";
  req.CPUUsagePercent = 0;
  req.InProgressRunIDs = {std::numeric_limits<int64_t>::max()};
  auto back = FromJson<CheckinRequest>(ToJson(req));
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(*back, req);

  // The missing speed is written as null and has to return as no value rather than 0.
  DestinationSpeedTestReport speed{2, std::nullopt, "down"};
  auto speedBack = FromJson<DestinationSpeedTestReport>(ToJson(speed));
  ASSERT_TRUE(speedBack.ok());
  EXPECT_EQ(*speedBack, speed);

  // An error message that is given but empty must survive as such and not turn into an absent one.
  RestoreReport restore{9, kStatusFailed, ""};
  auto restoreBack = ParseRestoreReport(json::parse(ToJson(restore).dump()));
  ASSERT_TRUE(restoreBack.ok());
  EXPECT_EQ(*restoreBack, restore);

  // A whole answer written by a fake server reads back as it was built.
  auto answer = ParseCheckinResponseBody(kFullAnswer);
  ASSERT_TRUE(answer.ok());
  // The unknown keys of the sample were dropped by the first reading, so the comparison is between
  // two sets of records and not with the original text.
  auto again = ParseCheckinResponse(json::parse(ToJson(*answer).dump()));
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_EQ(*again, *answer);
}

TEST(WireRecordsTest, InProgressViewOfQueuedBodies) {
  AgentReport report;
  report.TaskID = 1;
  report.RunIDs = {{"x", 5}, {"y", 9007199254740993}};
  report.Results = {{"db", kStatusSuccess, {}, {}, {}, {}, {}, {}, {}}};
  auto v = ParseInProgressView(json::parse(ToJson(report).dump()));
  ASSERT_TRUE(v.ok()) << v.error().Message();
  EXPECT_EQ(v->RunIDs, report.RunIDs);
  EXPECT_EQ(v->RestoreID, 0);

  auto restore =
      ParseInProgressView(json::parse(ToJson(RestoreReport{9, kStatusFailed, "e"}).dump()));
  ASSERT_TRUE(restore.ok());
  EXPECT_TRUE(restore->RunIDs.empty());
  EXPECT_EQ(restore->RestoreID, 9);

  // A report without run ids is written with null: it yields nothing, and no failure.
  auto empty = ParseInProgressView(json::parse(ToJson(AgentReport{}).dump()));
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->RunIDs.empty());

  auto other = ParseInProgressView(json::parse(ToJson(DestinationSizeReport{3, 10}).dump()));
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(*other, InProgressView{});

  EXPECT_FALSE(ParseInProgressView(json::parse(R"({"restore_id":"9"})")).ok());
}

}  // namespace
}  // namespace cvagent::protocol
