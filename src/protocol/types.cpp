/*
 * Maps the wire records to and from JSON through one field list per record: a VisitFields overload
 * that hands each key and member to a visitor. Encoder writes the members into an ordered_json
 * object, Decoder fills them from a json object, and ShapeCollector notes their types so that the
 * check-in text can be parsed into only what is read. EncodeValue, DecodeValue and MakeShape
 * choose their branch by C++ type at compile time and come back through VisitFields for nested
 * records. Reading carries one optional error down the recursion; once it is set, later fields are
 * skipped and Decode returns it in place of the record.
 */
#include "protocol/types.h"

#include "protocol/jsontext.h"

#include <fmt/format.h>

#include <limits>
#include <type_traits>

#include "common/utf8.h"

namespace cvagent::protocol {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// How a field is written. Reading treats every field alike (absent or null = zero value).
enum class Presence {
  kDefault,         // optional: left out when empty; anything else: always written
  kOmitEmpty,       // list left out when empty
  kOmitFalse,       // boolean written only when true
  kNullWhenAbsent,  // optional written as null when empty
};

// `R` with the constness of `T`, so one field list serves reading and writing.
template <class T, class R>
using Like = std::conditional_t<std::is_const_v<T>, const R, R>;

// Matches exactly R, const or not, and not a type derived from R. A SpeedTest therefore picks its
// own field list and never Destination's, although it inherits from it.
template <class T, class R>
concept RecordOf = std::is_same_v<std::remove_const_t<T>, R>;

// ---- Field lists, in wire order ----

template <class V, RecordOf<CheckinRequest> T>
void VisitFields(V& v, T& r) {
  v("pg_dump_version", r.PgDumpVersion);
  v("os_version", r.OsVersion);
  v("checkin_interval_sec", r.CheckinIntervalSec);
  v("agent_version", r.AgentVersion);
  v("cpu_cores", r.CPUCores);
  v("cpu_usage_percent", r.CPUUsagePercent);
  v("memory_total_mb", r.MemoryTotalMB);
  v("memory_available_mb", r.MemoryAvailableMB);
  v("features", r.Features, Presence::kOmitEmpty);
  v("in_progress_run_ids", r.InProgressRunIDs);
  v("in_progress_restore_ids", r.InProgressRestoreIDs);
}

template <class V, RecordOf<Destination> T>
void VisitFields(V& v, T& r) {
  v("kind", r.Kind);
  v("unc_path", r.UNCPath);
  v("domain", r.Domain);
  v("username", r.Username);
  v("password", r.Password);
  v("s3_endpoint", r.S3Endpoint);
  v("s3_bucket", r.S3Bucket);
  v("s3_access_key_id", r.S3AccessKey);
  v("s3_secret_key", r.S3SecretKey);
  v("s3_region", r.S3Region);
  v("s3_path_prefix", r.S3PathPrefix);
  v("sftp_host", r.SFTPHost);
  v("sftp_port", r.SFTPPort);
  v("sftp_username", r.SFTPUsername);
  v("sftp_password", r.SFTPPassword);
  v("sftp_path_prefix", r.SFTPPathPrefix);
  v("ftp_host", r.FTPHost);
  v("ftp_port", r.FTPPort);
  v("ftp_username", r.FTPUsername);
  v("ftp_password", r.FTPPassword);
  v("ftp_path_prefix", r.FTPPathPrefix);
  v("ftp_use_tls", r.FTPUseTLS);
  v("ftp_skip_cert_verify", r.FTPSkipCertVerify);
  v("webdav_url", r.WebDAVURL);
  v("webdav_username", r.WebDAVUsername);
  v("webdav_password", r.WebDAVPassword);
  v("webdav_vendor", r.WebDAVVendor);
  v("webdav_path_prefix", r.WebDAVPathPrefix);
  v("webdav_skip_cert_verify", r.WebDAVSkipCertVerify);
}

template <class V, RecordOf<RotationCandidate> T>
void VisitFields(V& v, T& r) {
  v("run_id", r.RunID);
  v("file_path", r.FilePath);
}

// ResolvedPath has no key here, so it is lost on writing and empty after reading. As operator==
// does compare it, a Target with a resolved path does not equal its own round trip.
template <class V, RecordOf<Target> T>
void VisitFields(V& v, T& r) {
  v("destination_id", r.DestinationID);
  v("destination", r.Destination);
  v("run_ids", r.RunIDs);
  v("rotation_delete", r.RotationDelete);
}

template <class V, RecordOf<Source> T>
void VisitFields(V& v, T& r) {
  v("host", r.Host);
  v("port", r.Port);
  v("login", r.Login);
  v("password", r.Password);
  v("db_type", r.DBType);
  v("instance", r.Instance);
  v("auth_mode", r.AuthMode);
}

template <class V, RecordOf<RestoreTargetSource> T>
void VisitFields(V& v, T& r) {
  // The cast selects Source's list; passing r itself would pick this same overload again and
  // recurse without end. Like keeps the const of a record being written, which a plain Source&
  // would drop and so not compile.
  VisitFields(v, static_cast<Like<T, Source>&>(r));
}

template <class V, RecordOf<Task> T>
void VisitFields(V& v, T& r) {
  v("task_id", r.TaskID);
  v("task_type", r.TaskType);
  v("run_ids", r.RunIDs);
  v("database_names", r.DatabaseNames);
  v("storage_layout", r.StorageLayout);
  v("destination", r.Destination);
  v("rotation_delete", r.RotationDelete);
  v("parallel_jobs", r.ParallelJobs);
  v("dump_format", r.DumpFormat);
  v("source", r.Source);
  v("compression_level", r.CompressionLevel);
  v("archive_format", r.ArchiveFormat);
  v("use_vss", r.UseVSS);
  v("exclude_patterns", r.ExcludePatterns);
  v("encryption_enabled", r.EncryptionEnabled);
  v("encryption_password", r.EncryptionPassword);
  v("retention_days", r.RetentionDays);
  v("targets", r.Targets);
  v("cleanup_targets", r.CleanupTargets);
}

template <class V, RecordOf<RestoreJob> T>
void VisitFields(V& v, T& r) {
  v("restore_id", r.RestoreID);
  v("task_type", r.TaskType);
  v("source_file_path", r.SourceFilePath);
  v("source_is_directory", r.SourceIsDirectory);
  v("destination", r.Destination);
  v("decryption_password", r.DecryptionPassword);
  v("target_database_name", r.TargetDatabaseName);
  v("target_path", r.TargetPath);
  v("is_auto_verify", r.IsAutoVerify);
  v("target_source", r.TargetSource);
}

template <class V, RecordOf<DestinationTest> T>
void VisitFields(V& v, T& r) {
  v("destination_id", r.DestinationID);
  // The visitor is passed on as it is, so the storage's keys land in the same JSON object, right
  // after destination_id, and not in a nested one.
  VisitFields(v, static_cast<Like<T, Destination>&>(r));
}

template <class V, RecordOf<SizeCheck> T>
void VisitFields(V& v, T& r) {
  v("destination_id", r.DestinationID);
  VisitFields(v, static_cast<Like<T, Destination>&>(r));
}

template <class V, RecordOf<SpeedTest> T>
void VisitFields(V& v, T& r) {
  v("destination_id", r.DestinationID);
  VisitFields(v, static_cast<Like<T, Destination>&>(r));
  v("file_size_mb", r.FileSizeMB);
  v("repeat_count", r.RepeatCount);
}

template <class V, RecordOf<ServerCheck> T>
void VisitFields(V& v, T& r) {
  v("server_id", r.ServerID);
  VisitFields(v, static_cast<Like<T, Source>&>(r));
}

template <class V, RecordOf<RestoreTargetCheck> T>
void VisitFields(V& v, T& r) {
  v("check_id", r.CheckID);
  VisitFields(v, static_cast<Like<T, Source>&>(r));
  v("target_database_name", r.TargetDatabaseName);
}

template <class V, RecordOf<CheckinResponse> T>
void VisitFields(V& v, T& r) {
  v("tasks", r.Tasks);
  v("destination_tests", r.DestinationTests);
  v("size_checks", r.SizeChecks);
  v("speed_tests", r.SpeedTests);
  v("server_checks", r.ServerChecks);
  v("restore_jobs", r.RestoreJobs);
  v("target_checks", r.TargetChecks);
  v("max_concurrent_dumps", r.MaxConcurrentDumps);
  v("enable_local_log", r.EnableLocalLog);
}

// TargetResults has no key here: it is dropped on writing and stays empty on reading.
template <class V, RecordOf<AgentReportItem> T>
void VisitFields(V& v, T& r) {
  v("database_name", r.DatabaseName);
  v("status", r.Status);
  v("file_path", r.FilePath);
  v("file_size_bytes", r.FileSizeBytes);
  v("error_message", r.ErrorMessage);
  v("warning_summary", r.WarningSummary);
  v("exit_code", r.ExitCode);
  v("sha256", r.Sha256);
}

template <class V, RecordOf<AgentReport> T>
void VisitFields(V& v, T& r) {
  v("task_id", r.TaskID);
  v("run_ids", r.RunIDs);
  v("results", r.Results);
  v("deleted_run_ids", r.DeletedRunIDs);
  v("stack_shifted", r.StackShifted, Presence::kOmitFalse);
}

template <class V, RecordOf<HeartbeatRequest> T>
void VisitFields(V& v, T& r) {
  v("current_activity", r.CurrentActivity);
}

template <class V, RecordOf<DestinationTestReport> T>
void VisitFields(V& v, T& r) {
  v("destination_id", r.DestinationID);
  v("ok", r.OK);
  v("error", r.Error);
}

template <class V, RecordOf<DestinationSizeReport> T>
void VisitFields(V& v, T& r) {
  v("destination_id", r.DestinationID);
  v("size_bytes", r.SizeBytes);
}

// Both optionals are written even when empty, so the object has the same three keys after a
// success and after a failure.
template <class V, RecordOf<DestinationSpeedTestReport> T>
void VisitFields(V& v, T& r) {
  v("destination_id", r.DestinationID);
  v("avg_mbps", r.AvgMbps, Presence::kNullWhenAbsent);
  v("error", r.Error, Presence::kNullWhenAbsent);
}

template <class V, RecordOf<SourceServerDatabaseInfo> T>
void VisitFields(V& v, T& r) {
  v("name", r.Name);
  v("size_bytes", r.SizeBytes);
}

template <class V, RecordOf<SourceServerReport> T>
void VisitFields(V& v, T& r) {
  v("server_id", r.ServerID);
  v("ok", r.OK);
  v("error", r.Error);
  v("pg_version", r.PgVersion);
  v("databases", r.Databases);
}

template <class V, RecordOf<RestoreReport> T>
void VisitFields(V& v, T& r) {
  v("restore_id", r.RestoreID);
  v("status", r.Status);
  v("error_message", r.ErrorMessage);
}

template <class V, RecordOf<RestoreTargetCheckReport> T>
void VisitFields(V& v, T& r) {
  v("check_id", r.CheckID);
  v("ok", r.OK);
  v("error", r.Error);
  v("db_exists", r.DbExists);
}

// Made to be read from the body of another record. An AgentReport body leaves RestoreID at 0, and
// a RestoreReport body leaves RunIDs null, since absent keys keep the zero value.
template <class V, RecordOf<InProgressView> T>
void VisitFields(V& v, T& r) {
  v("run_ids", r.RunIDs);
  v("restore_id", r.RestoreID);
}

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

// ---- Shapes: what a reader expects, for building only that ----

template <class T>
const JsonShape& ShapeOf();

// Uses only the static type of each field; the value and the presence are ignored, because reading
// treats every field alike.
class ShapeCollector {
 public:
  explicit ShapeCollector(JsonShape& shape) : shape_(shape) {}
  template <class F>
  void operator()(const char* key, F&, Presence = Presence::kDefault) {
    // Keeps a pointer, which stays valid because ShapeOf returns a static. Fields of one type
    // share a shape: targets and cleanup_targets point to the same one.
    shape_.fields[key] = &ShapeOf<F>();
  }

 private:
  JsonShape& shape_;
};

// Describes T by kind, by its size in memory and, for lists and maps, by the shape of an element.
// The branches mirror those of DecodeValue, so a type handled there in a new way needs its branch
// here as well.
template <class T>
JsonShape MakeShape() {
  JsonShape s;
  s.bytes = sizeof(T);
  if constexpr (IsOptional<T>::value) {
    // An optional has the shape of its content, with the content's size in `bytes` and not that of
    // the optional.
    return MakeShape<typename T::value_type>();
  } else if constexpr (std::is_same_v<T, RunIDMap>) {
    s.kind = JsonShape::Kind::kMap;
    s.elem = &ShapeOf<int64_t>();
  } else if constexpr (IsVector<T>::value) {
    s.kind = JsonShape::Kind::kList;
    s.elem = &ShapeOf<typename T::value_type>();
  } else if constexpr (std::is_arithmetic_v<T> || std::is_same_v<T, std::string>) {
    s.kind = JsonShape::Kind::kValue;
  } else {
    s.kind = JsonShape::Kind::kRecord;
    // Exists only so that VisitFields has members to bind to; its values are never looked at.
    T sample{};
    ShapeCollector c(s);
    VisitFields(c, sample);
  }
  return s;
}

template <class T>
const JsonShape& ShapeOf() {
  // Built once, on first use, and safe against concurrent first calls as a function-local static.
  // Building it asks for the shapes of the fields, so a record that contained itself, even through
  // a list, would re-enter its own initialization, which is undefined.
  static const JsonShape shape = MakeShape<T>();
  return shape;
}

// ---- Writing ----

template <class T>
ordered_json EncodeValue(const T& value);

// Adds one key per visited field. ordered_json keeps insertion order, so the order of the calls in
// VisitFields is the order on the wire.
class Encoder {
 public:
  explicit Encoder(ordered_json& obj) : obj_(obj) {}

  template <class F>
  void operator()(const char* key, const F& field, Presence presence = Presence::kDefault) {
    // An empty optional is left out unless the field list asks for null; the other presences make
    // no difference to it.
    if constexpr (IsOptional<F>::value) {
      if (!field.has_value()) {
        if (presence == Presence::kNullWhenAbsent) obj_[key] = nullptr;
        return;
      }
      obj_[key] = EncodeValue(*field);
    } else {
      // The omit rules apply only to their own type: kOmitEmpty on anything but a list, or
      // kOmitFalse on anything but a bool, has no effect. With no features and no runs in
      // progress, "features" is missing while "in_progress_run_ids" is written as [].
      if constexpr (IsVector<F>::value) {
        if (presence == Presence::kOmitEmpty && field.empty()) return;
      }
      if constexpr (std::is_same_v<F, bool>) {
        if (presence == Presence::kOmitFalse && !field) return;
      }
      obj_[key] = EncodeValue(field);
    }
  }

 private:
  ordered_json& obj_;
};

// Types without a branch of their own are taken for records. A plain int field, for example, ends
// in the last branch and fails to compile for want of a VisitFields; integers on the wire have to
// be int64_t.
template <class T>
ordered_json EncodeValue(const T& value) {
  if constexpr (std::is_same_v<T, std::string>) {
    // nlohmann's dump() throws by default on text that is not valid UTF-8, so a stray byte in,
    // say, an error message has to be replaced before it gets into the document.
    return utf8::Repaired(value);
  } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, bool> ||
                       std::is_same_v<T, double>) {
    return value;
  } else if constexpr (std::is_same_v<T, RunIDMap>) {
    // A mapping the sender does not have travels as null; a given {} stays {}.
    if (value.IsNull()) return nullptr;
    ordered_json obj = ordered_json::object();
    for (const auto& [k, v] : value) obj[utf8::Repaired(k)] = v;
    return obj;
  } else if constexpr (IsVector<T>::value) {
    // A default-constructed ordered_json is null; starting from array() is what makes an empty
    // list come out as [].
    ordered_json arr = ordered_json::array();
    for (const auto& item : value) arr.push_back(EncodeValue(item));
    return arr;
  } else {
    ordered_json obj = ordered_json::object();
    Encoder e(obj);
    VisitFields(e, value);
    return obj;
  }
}

// ---- Reading ----

std::string Describe(const json& j) {
  switch (j.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::object:
      return "an object";
    case json::value_t::array:
      return "an array";
    case json::value_t::string:
      return "a string";
    case json::value_t::boolean:
      return "a boolean";
    case json::value_t::number_float:
      return fmt::format("the number {}", j.dump());
    default:
      return "a number";
  }
}

// The path is empty only for the outermost value, which has no field to name.
Error TypeError(const std::string& path, std::string_view expected, const json& got) {
  if (path.empty()) return Error(fmt::format("expected {}, got {}", expected, Describe(got)));
  return Error(fmt::format("field \"{}\": expected {}, got {}", path, expected, Describe(got)));
}

// "tasks[0]" and "task_id" give "tasks[0].task_id"; at the top level the key stands alone, without
// a leading dot.
std::string Join(const std::string& path, std::string_view key) {
  if (path.empty()) return std::string(key);
  return fmt::format("{}.{}", path, key);
}

template <class T>
void DecodeValue(const json& j, T& out, const std::string& path, std::optional<Error>& err);

// Holds references only, so the object, the path and the error must outlive it; DecodeValue
// creates it on the stack for one VisitFields call. It does not reset fields it finds no value
// for, so the record has to start out at its zero value.
class Decoder {
 public:
  Decoder(const json& obj, const std::string& path, std::optional<Error>& err)
      : obj_(obj), path_(path), err_(err) {}

  template <class F>
  void operator()(const char* key, F& field, Presence = Presence::kDefault) {
    // The first error wins: the remaining calls of the field list still run but do nothing.
    if (err_) return;
    auto it = obj_.find(key);
    // Absent and null both leave the zero value.
    if (it == obj_.end() || it->is_null()) return;
    DecodeValue(*it, field, Join(path_, key), err_);
  }

 private:
  const json& obj_;
  const std::string& path_;
  std::optional<Error>& err_;
};

void DecodeInt(const json& j, int64_t& out, const std::string& path, std::optional<Error>& err) {
  // Must be tested first, because is_number_integer() is true for unsigned values too. nlohmann's
  // parser stores non-negative integers as unsigned: 9223372036854775807 still fits, while
  // 9223372036854775808 is reported as out of range instead of turning negative. Beyond 64 bits
  // the parser falls back to a float, which ends in the type error below.
  if (j.is_number_unsigned()) {
    auto u = j.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      err = Error(fmt::format("field \"{}\": number {} is out of range", path, u));
      return;
    }
    out = static_cast<int64_t>(u);
  } else if (j.is_number_integer()) {
    out = j.get<int64_t>();
  } else {
    // A number with a fraction or an exponent is not an integer, whatever its value.
    err = TypeError(path, "an integer", j);
  }
}

template <class T>
void DecodeValue(const json& j, T& out, const std::string& path, std::optional<Error>& err) {
  if (err) return;
  // Decoder already skips null fields, so this serves the outermost value, list elements and map
  // values: [5, null] read as run ids gives 5 and 0.
  if (j.is_null()) {
    out = T{};
    return;
  }
  if constexpr (IsOptional<T>::value) {
    // Decoded into a local first, so the optional stays as it was when the value has the wrong
    // type.
    typename T::value_type inner{};
    DecodeValue(j, inner, path, err);
    if (!err) out = std::move(inner);
  } else if constexpr (std::is_same_v<T, int64_t>) {
    DecodeInt(j, out, path, err);
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!j.is_boolean()) {
      err = TypeError(path, "a boolean", j);
      return;
    }
    out = j.get<bool>();
  } else if constexpr (std::is_same_v<T, double>) {
    // Any JSON number will do, so 12 is read as 12.0.
    if (!j.is_number()) {
      err = TypeError(path, "a number", j);
      return;
    }
    out = j.get<double>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!j.is_string()) {
      err = TypeError(path, "a string", j);
      return;
    }
    out = j.get<std::string>();
  } else if constexpr (std::is_same_v<T, RunIDMap>) {
    if (!j.is_object()) {
      err = TypeError(path, "an object", j);
      return;
    }
    out.clear();
    // Lets {} be told from null later: without the flag an empty mapping would be written back as
    // null.
    out.given = true;
    for (auto it = j.begin(); it != j.end() && !err; ++it) {
      int64_t v = 0;
      // The map key joins the path like a field name, so a bad id under "sales" is reported as
      // "run_ids.sales".
      DecodeValue(it.value(), v, Join(path, it.key()), err);
      out[it.key()] = v;
    }
  } else if constexpr (IsVector<T>::value) {
    if (!j.is_array()) {
      err = TypeError(path, "an array", j);
      return;
    }
    out.clear();
    // The final count is known, so the list is allocated once, without the moves and spare room of
    // step-by-step growth.
    out.reserve(j.size());
    for (size_t i = 0; i < j.size() && !err; ++i) {
      // The element is created at its zero value and filled in place, as Decoder requires.
      out.emplace_back();
      DecodeValue(j[i], out.back(), fmt::format("{}[{}]", path, i), err);
    }
  } else {
    if (!j.is_object()) {
      err = TypeError(path, "an object", j);
      return;
    }
    Decoder d(j, path, err);
    VisitFields(d, out);
  }
}

// A failure anywhere drops the partly filled record; the caller gets either a whole record or the
// error.
template <class T>
Result<T> Decode(const json& j) {
  T out{};
  std::optional<Error> err;
  DecodeValue(j, out, std::string(), err);
  if (err) return *err;
  return out;
}

}  // namespace

template <class T>
Result<T> FromJson(const json& j) {
  return Decode<T>(j);
}

template <class T>
Result<T> FromJson(const ordered_json& j) {
  // Copies the document into a plain json so that one decoder serves both kinds. The key order
  // lost on the way does not matter, as fields are looked up by name.
  return Decode<T>(json(j));
}

// FromJson is defined only in this source file, so other files can link only against the types
// instantiated here. A new record needs its VisitFields, its ToJson declaration in the header and
// a line below.
#define CV_RECORD(Type)                                         \
  ordered_json ToJson(const Type& r) { return EncodeValue(r); } \
  template Result<Type> FromJson<Type>(const json& j);          \
  template Result<Type> FromJson<Type>(const ordered_json& j);

CV_RECORD(CheckinRequest)
CV_RECORD(CheckinResponse)
CV_RECORD(Task)
CV_RECORD(Destination)
CV_RECORD(Target)
CV_RECORD(RotationCandidate)
CV_RECORD(Source)
CV_RECORD(RestoreTargetSource)
CV_RECORD(RestoreJob)
CV_RECORD(DestinationTest)
CV_RECORD(SizeCheck)
CV_RECORD(SpeedTest)
CV_RECORD(ServerCheck)
CV_RECORD(RestoreTargetCheck)
CV_RECORD(AgentReport)
CV_RECORD(AgentReportItem)
CV_RECORD(HeartbeatRequest)
CV_RECORD(DestinationTestReport)
CV_RECORD(DestinationSizeReport)
CV_RECORD(DestinationSpeedTestReport)
CV_RECORD(SourceServerReport)
CV_RECORD(SourceServerDatabaseInfo)
CV_RECORD(RestoreReport)
CV_RECORD(RestoreTargetCheckReport)

#undef CV_RECORD

template Result<InProgressView> FromJson<InProgressView>(const json& j);
// InProgressView has no ToJson, which CV_RECORD would define, so its two readers are instantiated
// by hand.
template Result<InProgressView> FromJson<InProgressView>(const ordered_json& j);

Result<CheckinResponse> ParseCheckinResponse(const json& j) { return Decode<CheckinResponse>(j); }
Result<AgentReport> ParseAgentReport(const json& j) { return Decode<AgentReport>(j); }
Result<RestoreReport> ParseRestoreReport(const json& j) { return Decode<RestoreReport>(j); }
Result<InProgressView> ParseInProgressView(const json& j) { return Decode<InProgressView>(j); }

Result<CheckinResponse> ParseCheckinResponseBody(std::string_view body) {
  // The four characters JSON counts as blank. An empty text is not valid JSON, so this case has to
  // be settled before the parser sees it.
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return CheckinResponse{};
  auto parsed =
      ParseShapedJsonText(body, ShapeOf<CheckinResponse>(), CheckinReadBudget(body.size()));
  // Syntax and budget errors come from this step; wrong types and missing zero values are left to
  // Decode, which names the field.
  if (!parsed) return parsed.error();
  return Decode<CheckinResponse>(*parsed);
}

// With slack 16 MiB, ratio 32 and ceiling 80 MiB, a 1 MiB body gets max(17, min(32, 79)) = 32 MiB,
// and a 4 MiB body gets max(20, min(128, 76)) = 76 MiB. From 32 MiB on, size plus slack is the
// larger term: 40 MiB gets max(56, 40) = 56 MiB.
size_t CheckinReadBudget(size_t bodyBytes) {
  const size_t plain = bodyBytes + kCheckinReadSlack;
  // Keeps the unsigned subtraction below from wrapping around, and the product within 32 times the
  // ceiling.
  if (bodyBytes >= kCheckinReadCeiling) return plain;
  return std::max(plain,
                  std::min(bodyBytes * kCheckinReadRatio, kCheckinReadCeiling - bodyBytes));
}

}  // namespace cvagent::protocol
