#pragma once
// The records exchanged with the management server and their JSON form.
//
// Reading: keys the agent does not know are ignored; a key that is absent or null leaves
// the field at its zero value (optional fields stay empty); a value of the wrong JSON type
// anywhere fails the whole record with the field's path in the message.
// Writing: keys in field order; optional fields are left out when empty unless noted.

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "protocol/jsontext.h"

namespace cvagent::protocol {

// This agent's version, as the check-in, the start-up line and the packages give it.
inline constexpr const char* kAgentVersion = "1.5.4";

// A heartbeat goes out this often while long work runs.
inline constexpr Duration kHeartbeatInterval = std::chrono::seconds(20);

// Endpoints below the server URL.
inline constexpr const char* kCheckinPath = "/api/agent/checkin";
inline constexpr const char* kReportPath = "/api/agent/report";
inline constexpr const char* kHeartbeatPath = "/api/agent/heartbeat";
inline constexpr const char* kDestinationTestReportPath = "/api/agent/destination_test_report";
inline constexpr const char* kDestinationSizeReportPath = "/api/agent/destination_size_report";
inline constexpr const char* kDestinationSpeedTestReportPath =
    "/api/agent/destination_speed_test_report";
inline constexpr const char* kSourceServerReportPath = "/api/agent/source_server_report";
inline constexpr const char* kRestoreReportPath = "/api/agent/restore_report";
inline constexpr const char* kRestoreTargetCheckReportPath =
    "/api/agent/restore_target_check_report";

inline constexpr const char* kStatusSuccess = "success";
inline constexpr const char* kStatusFailed = "failed";

// The server's run ids, keyed by names the agent never interprets. A mapping that was
// given, even {}, is written back as an object; one that never was (absent or null on the
// wire, or default-constructed here) is written as null.
struct RunIDMap : std::map<std::string, int64_t> {
  using std::map<std::string, int64_t>::map;
  RunIDMap() = default;

  // An empty mapping that is written as {} (reports about a task's former storages).
  static RunIDMap Empty() {
    RunIDMap m;
    m.given = true;
    return m;
  }
  bool IsNull() const { return !given && empty(); }

  bool given = false;  // read from a JSON object, or made by Empty()

  // A non-empty mapping is given whatever the flag says.
  bool operator==(const RunIDMap& o) const {
    return IsNull() == o.IsNull() && static_cast<const std::map<std::string, int64_t>&>(*this) ==
                                         static_cast<const std::map<std::string, int64_t>&>(o);
  }
};

// ---- Check-in ----

struct CheckinRequest {
  std::optional<std::string> PgDumpVersion;
  std::optional<std::string> OsVersion;
  std::optional<int64_t> CheckinIntervalSec;
  std::optional<std::string> AgentVersion;
  std::optional<int64_t> CPUCores;
  std::optional<int64_t> CPUUsagePercent;
  std::optional<int64_t> MemoryTotalMB;
  std::optional<int64_t> MemoryAvailableMB;
  std::vector<std::string> Features;          // left out when empty
  std::vector<int64_t> InProgressRunIDs;      // always written, [] when empty
  std::vector<int64_t> InProgressRestoreIDs;  // always written, [] when empty

  bool operator==(const CheckinRequest&) const = default;
};

// Storages reached through rclone.
inline bool IsRemoteKind(std::string_view kind) {
  return kind == "s3" || kind == "sftp" || kind == "ftp" || kind == "webdav";
}
// Every storage kind this agent can use.
inline bool IsKnownKind(std::string_view kind) {
  return kind == "local" || kind == "smb" || IsRemoteKind(kind);
}

struct Destination {
  std::string Kind;
  std::string UNCPath;
  std::optional<std::string> Domain;
  std::optional<std::string> Username;
  std::optional<std::string> Password;
  std::optional<std::string> S3Endpoint;
  std::optional<std::string> S3Bucket;
  std::optional<std::string> S3AccessKey;
  std::optional<std::string> S3SecretKey;
  std::optional<std::string> S3Region;
  std::optional<std::string> S3PathPrefix;
  std::optional<std::string> SFTPHost;
  std::optional<int64_t> SFTPPort;
  std::optional<std::string> SFTPUsername;
  std::optional<std::string> SFTPPassword;
  std::optional<std::string> SFTPPathPrefix;
  std::optional<std::string> FTPHost;
  std::optional<int64_t> FTPPort;
  std::optional<std::string> FTPUsername;
  std::optional<std::string> FTPPassword;
  std::optional<std::string> FTPPathPrefix;
  bool FTPUseTLS = false;
  bool FTPSkipCertVerify = false;
  std::optional<std::string> WebDAVURL;
  std::optional<std::string> WebDAVUsername;
  std::optional<std::string> WebDAVPassword;
  std::optional<std::string> WebDAVVendor;
  std::optional<std::string> WebDAVPathPrefix;
  bool WebDAVSkipCertVerify = false;

  bool operator==(const Destination&) const = default;
};

struct RotationCandidate {
  int64_t RunID = 0;
  std::string FilePath;

  bool operator==(const RotationCandidate&) const = default;
};

struct Target {
  int64_t DestinationID = 0;
  protocol::Destination Destination;
  RunIDMap RunIDs;
  std::vector<RotationCandidate> RotationDelete;
  // The usable folder of a folder-kind storage, set while preparing it; never on the wire.
  std::string ResolvedPath;

  bool operator==(const Target&) const = default;
};

struct Source {
  std::string Host;
  int64_t Port = 0;
  std::string Login;
  std::string Password;
  std::string DBType;
  std::optional<std::string> Instance;
  std::string AuthMode;

  bool operator==(const Source&) const = default;
};

// Same fields as Source; the server to restore into.
struct RestoreTargetSource : Source {
  bool operator==(const RestoreTargetSource&) const = default;
};

struct Task {
  int64_t TaskID = 0;
  std::string TaskType;
  RunIDMap RunIDs;
  std::vector<std::string> DatabaseNames;
  std::string StorageLayout;
  protocol::Destination Destination;
  std::vector<RotationCandidate> RotationDelete;
  std::optional<int64_t> ParallelJobs;
  std::optional<std::string> DumpFormat;
  std::optional<protocol::Source> Source;
  std::optional<std::string> CompressionLevel;
  std::optional<std::string> ArchiveFormat;
  bool UseVSS = false;
  std::vector<std::string> ExcludePatterns;
  bool EncryptionEnabled = false;
  std::optional<std::string> EncryptionPassword;
  std::optional<int64_t> RetentionDays;
  std::vector<Target> Targets;
  std::vector<Target> CleanupTargets;

  bool IsMulti() const { return !Targets.empty(); }
  // Encryption is asked for and there is a password to encrypt with.
  bool Encrypts() const {
    return EncryptionEnabled && EncryptionPassword && !EncryptionPassword->empty();
  }

  bool operator==(const Task&) const = default;
};

struct RestoreJob {
  int64_t RestoreID = 0;
  std::string TaskType;
  std::string SourceFilePath;
  bool SourceIsDirectory = false;
  protocol::Destination Destination;
  std::optional<std::string> DecryptionPassword;
  std::optional<std::string> TargetDatabaseName;
  std::optional<std::string> TargetPath;
  bool IsAutoVerify = false;
  std::optional<RestoreTargetSource> TargetSource;

  bool operator==(const RestoreJob&) const = default;
};

// Check orders about one storage: on the wire `destination_id` comes first, followed by
// the storage's own fields.
struct DestinationTest : Destination {
  int64_t DestinationID = 0;
  protocol::Destination AsDestination() const { return *this; }

  bool operator==(const DestinationTest&) const = default;
};

struct SizeCheck : Destination {
  int64_t DestinationID = 0;
  protocol::Destination AsDestination() const { return *this; }

  bool operator==(const SizeCheck&) const = default;
};

struct SpeedTest : Destination {
  int64_t DestinationID = 0;
  int64_t FileSizeMB = 0;
  int64_t RepeatCount = 0;
  protocol::Destination AsDestination() const { return *this; }

  bool operator==(const SpeedTest&) const = default;
};

// On the wire `server_id` comes first, followed by the server's fields.
struct ServerCheck : Source {
  int64_t ServerID = 0;

  bool operator==(const ServerCheck&) const = default;
};

// On the wire: `check_id`, the server's fields, `target_database_name`.
struct RestoreTargetCheck : Source {
  int64_t CheckID = 0;
  std::optional<std::string> TargetDatabaseName;

  bool operator==(const RestoreTargetCheck&) const = default;
};

struct CheckinResponse {
  std::vector<Task> Tasks;
  std::vector<DestinationTest> DestinationTests;
  std::vector<SizeCheck> SizeChecks;
  std::vector<SpeedTest> SpeedTests;
  std::vector<ServerCheck> ServerChecks;
  std::vector<RestoreJob> RestoreJobs;
  std::vector<RestoreTargetCheck> TargetChecks;
  std::optional<int64_t> MaxConcurrentDumps;
  std::optional<bool> EnableLocalLog;

  bool operator==(const CheckinResponse&) const = default;
};

// ---- Reports and heartbeats ----

// Outcome of one database on one storage of a multi-storage task; never on the wire.
struct TargetResult {
  int TargetIndex = 0;
  std::string Status;
  std::optional<std::string> FilePath;
  std::optional<std::string> ErrorMessage;

  bool operator==(const TargetResult&) const = default;
};

struct AgentReportItem {
  std::string DatabaseName;
  std::string Status;
  std::optional<std::string> FilePath;
  std::optional<int64_t> FileSizeBytes;
  std::optional<std::string> ErrorMessage;
  std::optional<std::string> WarningSummary;
  std::optional<int64_t> ExitCode;
  // The copy's SHA-256, lower-case hex; only when REPORT_SHA256 turns it on.
  std::optional<std::string> Sha256;
  std::vector<TargetResult> TargetResults;  // never on the wire

  bool operator==(const AgentReportItem&) const = default;
};

struct AgentReport {
  int64_t TaskID = 0;
  RunIDMap RunIDs;                       // always written; null when never given
  std::vector<AgentReportItem> Results;  // always written, [] when empty
  std::vector<int64_t> DeletedRunIDs;    // always written, [] when empty
  bool StackShifted = false;             // written only when true

  bool operator==(const AgentReport&) const = default;
};

struct HeartbeatRequest {
  std::string CurrentActivity;

  bool operator==(const HeartbeatRequest&) const = default;
};

struct DestinationTestReport {
  int64_t DestinationID = 0;
  bool OK = false;
  std::optional<std::string> Error;

  bool operator==(const DestinationTestReport&) const = default;
};

// Sent only on success.
struct DestinationSizeReport {
  int64_t DestinationID = 0;
  int64_t SizeBytes = 0;

  bool operator==(const DestinationSizeReport&) const = default;
};

struct DestinationSpeedTestReport {
  int64_t DestinationID = 0;
  std::optional<double> AvgMbps;     // always written, null on failure
  std::optional<std::string> Error;  // always written, null on success

  bool operator==(const DestinationSpeedTestReport&) const = default;
};

struct SourceServerDatabaseInfo {
  std::string Name;
  std::optional<int64_t> SizeBytes;

  bool operator==(const SourceServerDatabaseInfo&) const = default;
};

struct SourceServerReport {
  int64_t ServerID = 0;
  bool OK = false;
  std::optional<std::string> Error;
  std::optional<std::string> PgVersion;
  std::vector<SourceServerDatabaseInfo> Databases;  // always written, [] when empty

  bool operator==(const SourceServerReport&) const = default;
};

struct RestoreReport {
  int64_t RestoreID = 0;
  std::string Status;
  std::optional<std::string> ErrorMessage;

  bool operator==(const RestoreReport&) const = default;
};

struct RestoreTargetCheckReport {
  int64_t CheckID = 0;
  bool OK = false;
  std::optional<std::string> Error;
  std::optional<bool> DbExists;

  bool operator==(const RestoreTargetCheckReport&) const = default;
};

// What a queued report body says about work in progress: `run_ids` of an AgentReport,
// `restore_id` of a RestoreReport; every other key is ignored.
struct InProgressView {
  RunIDMap RunIDs;
  int64_t RestoreID = 0;

  bool operator==(const InProgressView&) const = default;
};

// ---- Encoding ----
// Every record can be written; the answer records only by tests and fake servers. Texts
// that are not valid UTF-8 are written with U+FFFD in place of the bad bytes.

nlohmann::ordered_json ToJson(const CheckinRequest& r);
nlohmann::ordered_json ToJson(const CheckinResponse& r);
nlohmann::ordered_json ToJson(const Task& r);
nlohmann::ordered_json ToJson(const Destination& r);
nlohmann::ordered_json ToJson(const Target& r);
nlohmann::ordered_json ToJson(const RotationCandidate& r);
nlohmann::ordered_json ToJson(const Source& r);
nlohmann::ordered_json ToJson(const RestoreTargetSource& r);
nlohmann::ordered_json ToJson(const RestoreJob& r);
nlohmann::ordered_json ToJson(const DestinationTest& r);
nlohmann::ordered_json ToJson(const SizeCheck& r);
nlohmann::ordered_json ToJson(const SpeedTest& r);
nlohmann::ordered_json ToJson(const ServerCheck& r);
nlohmann::ordered_json ToJson(const RestoreTargetCheck& r);
nlohmann::ordered_json ToJson(const AgentReport& r);
nlohmann::ordered_json ToJson(const AgentReportItem& r);
nlohmann::ordered_json ToJson(const HeartbeatRequest& r);
nlohmann::ordered_json ToJson(const DestinationTestReport& r);
nlohmann::ordered_json ToJson(const DestinationSizeReport& r);
nlohmann::ordered_json ToJson(const DestinationSpeedTestReport& r);
nlohmann::ordered_json ToJson(const SourceServerReport& r);
nlohmann::ordered_json ToJson(const SourceServerDatabaseInfo& r);
nlohmann::ordered_json ToJson(const RestoreReport& r);
nlohmann::ordered_json ToJson(const RestoreTargetCheckReport& r);

// ---- Decoding ----
// Defined for every record above (and InProgressView). JSON null gives the zero record; any
// other non-object fails. Errors read like
//   field "tasks[0].task_id": expected an integer, got a string

template <class T>
Result<T> FromJson(const nlohmann::json& j);
template <class T>
Result<T> FromJson(const nlohmann::ordered_json& j);

Result<CheckinResponse> ParseCheckinResponse(const nlohmann::json& j);
Result<AgentReport> ParseAgentReport(const nlohmann::json& j);
Result<RestoreReport> ParseRestoreReport(const nlohmann::json& j);
Result<InProgressView> ParseInProgressView(const nlohmann::json& j);

// A check-in answer as received: an empty (or blank) body means no work; text that is not
// JSON fails with the parser's reason. Only the records are built, never what the agent
// does not read, and an answer whose records would take more memory than
// CheckinReadBudget allows is refused. Besides the text and the records, the JSON reader
// keeps the longest run of brackets, commas and blanks it met (up to twice that run).
Result<CheckinResponse> ParseCheckinResponseBody(std::string_view body);

// The memory an answer of `bodyBytes` may take to read. Dense records take up to about 25
// times their text, so a small answer gets kCheckinReadRatio times its size, as long as
// the text and its records stay within kCheckinReadCeiling together; a large one gets its
// size plus kCheckinReadSlack, which bounds a hostile answer near the transport's limit.
inline constexpr size_t kCheckinReadSlack = 16u << 20;
inline constexpr size_t kCheckinReadRatio = 32;
inline constexpr size_t kCheckinReadCeiling = 80u << 20;
size_t CheckinReadBudget(size_t bodyBytes);

}  // namespace cvagent::protocol
