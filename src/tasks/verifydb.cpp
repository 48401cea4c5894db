/*
 * Turns a VerifyDatabase into a private JSON file and back. RecordVerifyDatabase seals the
 * password, writes under a temporary name and renames; ListVerifyDatabases reads the files back
 * through readRecord, and LeftoverVerifyRecordsFor filters that list. DropLeftoverVerifyDatabase
 * runs the caller's drop and forgets the record only afterwards. Writing and reading share two
 * things: the key file, which lies in the same folder as the records, and the run mark, which
 * separates this process's records from older ones.
 */
#include "tasks/verifydb.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "common/crypto.h"
#include "common/fs.h"
#include "common/gotext.h"
#include "common/paths.h"
#include "common/secretseal.h"
#include "tasks/tempdir.h"

namespace cvagent::tasks {

namespace {

constexpr const char* kPrefix = "verify-";
constexpr const char* kSuffix = ".json";

// Marks the records this process wrote, so that one left by an earlier run can be told apart.
const std::string& runMark() {
  // Made once, at the first call, and then fixed for the life of the process, so the mark written
  // into a record and the one readRecord compares with agree.
  static const std::string mark = randomHex(8);
  return mark;
}

std::string keyFile() { return paths::Join(verifyRecordsDir(), "seal.key"); }

Status ensureDir() {
  const std::string dir = verifyRecordsDir();
  std::error_code ec;
  if (std::filesystem::is_directory(FsPath(dir), ec)) return OkStatus();
  if (Status st = CreateDirs(dir); !st) return st;
  std::filesystem::permissions(FsPath(dir), std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace, ec);
  return protectPrivateDir(dir);
}

bool endsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Bad content never escapes as an exception: a missing field, a wrong type or an unknown kind ends
// in rec.error, and db keeps the fields read up to that point. The file path is set first, so even
// a damaged record can be traced to its file.
VerifyRecord readRecord(const std::string& file) {
  VerifyRecord rec;
  rec.file = file;
  auto text = ReadWholeFile(file, 1 << 20);
  if (!text) {
    rec.error = text.error();
    return rec;
  }
  // With exceptions switched off, a syntax error comes back as a discarded value; the check below
  // turns it into the same "damaged record" error as a missing field.
  nlohmann::json j = nlohmann::json::parse(*text, nullptr, false);
  try {
    if (j.is_discarded() || !j.is_object()) throw std::runtime_error("not a JSON object");
    VerifyDatabase& db = rec.db;
    db.kind = j.at("kind").get<std::string>();
    db.restoreID = j.at("restore_id").get<int64_t>();
    db.database = j.at("database").get<std::string>();
    db.server.Host = j.at("host").get<std::string>();
    db.server.Port = j.at("port").get<int64_t>();
    if (j.contains("instance") && j["instance"].is_string()) {
      db.server.Instance = j["instance"].get<std::string>();
    }
    db.server.AuthMode = j.value("auth_mode", "");
    db.server.Login = j.at("login").get<std::string>();
    // Set before the kind check and the unsealing, so a record that fails either still tells
    // whether this process wrote it.
    rec.leftover = j.value("run", "") != runMark();
    if (db.kind != kVerifyPostgres && db.kind != kVerifyMSSQL) {
      throw std::runtime_error("unknown kind " + db.kind);
    }
    // Unsealing comes last: when it fails, db already names the database and server, and lacks
    // only the password.
    auto password = OpenSealedSecret(j.at("password").get<std::string>(), keyFile());
    if (!password) {
      rec.error = Wrap("the password cannot be unsealed", password.error());
      return rec;
    }
    db.server.Password = std::move(*password);
  } catch (const std::exception& e) {
    rec.error = Error(fmt::format("damaged record: {}", e.what()));
  }
  return rec;
}

}  // namespace

std::string verifyRecordsDir() { return paths::Join(paths::Dir(tempBase()), "cvverify"); }

std::string verifyServerText(const VerifyDatabase& db) {
  std::string host = db.server.Host;
  if (db.server.Instance && !db.server.Instance->empty()) host += "\\" + *db.server.Instance;
  return fmt::format("{}:{}", host, db.server.Port);
}

Result<std::string> RecordVerifyDatabase(const VerifyDatabase& db) {
  if (Status st = ensureDir(); !st) return st.error();
  // Sealing precedes any write of the record, so a failure here leaves no file behind.
  auto sealed = SealSecret(db.server.Password, keyFile());
  if (!sealed) return Wrap("seal the password", sealed.error());
  nlohmann::ordered_json j;
  j["kind"] = db.kind;
  j["restore_id"] = db.restoreID;
  j["database"] = db.database;
  j["host"] = db.server.Host;
  j["port"] = db.server.Port;
  j["instance"] = db.server.Instance ? nlohmann::ordered_json(*db.server.Instance) : nullptr;
  j["auth_mode"] = db.server.AuthMode;
  j["login"] = db.server.Login;
  j["password"] = *sealed;
  j["run"] = runMark();
  // By default dump throws on text that is not valid UTF-8; the replace handler writes a
  // substitute character instead.
  const std::string text = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // Restore 42 gives "verify-42-", random hex digits and ".json"; the random part keeps several
  // records of one restore apart.
  const std::string file = paths::Join(
      verifyRecordsDir(), fmt::format("{}{}-{}{}", kPrefix, db.restoreID, randomHex(8), kSuffix));
  // Whole or not at all: a half-written record would name no database.
  const std::string tmp = file + ".tmp";
  if (Status st = WritePrivateFile(tmp, text, true); !st) return st.error();
  // Until this rename the name ends in ".json.tmp", which ListVerifyDatabases passes over and
  // RemoveUnfinishedVerifyRecords looks for.
  if (Status st = DurableRename(tmp, file); !st) {
    (void)RemoveFile(tmp);
    return st.error();
  }
  return file;
}

void ForgetVerifyDatabase(const std::string& file) { (void)RemoveFile(file); }

void RemoveUnfinishedVerifyRecords() {
  // Names are gathered first and removed after the walk, so the folder does not change while it is
  // being read.
  std::vector<std::string> files;
  (void)WalkTree(verifyRecordsDir(), [&](const TreeEntry& e) {
    const std::string name = paths::Base(e.path);
    if (!e.isDir && name.rfind(kPrefix, 0) == 0 && endsWith(name, ".tmp")) files.push_back(e.path);
    return false;
  });
  for (const std::string& f : files) (void)RemoveFile(f);
}

std::vector<VerifyRecord> ListVerifyDatabases() {
  std::vector<std::string> files;
  (void)WalkTree(verifyRecordsDir(), [&](const TreeEntry& e) {
    const std::string name = paths::Base(e.path);
    // Prefix and suffix together keep out the key file, which lives in this folder too.
    if (!e.isDir && !e.isLink && name.rfind(kPrefix, 0) == 0 && endsWith(name, kSuffix)) {
      files.push_back(e.path);
    }
    return false;
  });
  // The order is that of the text, not of the restore numbers: "verify-10-" comes before
  // "verify-9-".
  std::sort(files.begin(), files.end());
  std::vector<VerifyRecord> out;
  for (const std::string& f : files) out.push_back(readRecord(f));
  return out;
}

std::vector<VerifyRecord> LeftoverVerifyRecordsFor(const std::string& kind,
                                                   const protocol::Source& server,
                                                   const std::string& database) {
  std::vector<VerifyRecord> out;
  for (VerifyRecord& r : ListVerifyDatabases()) {
    const protocol::Source& s = r.db.server;
    // Records with an error are passed over, since their db may be incomplete or lack the
    // password. A missing instance and an empty one count as the same server.
    if (r.leftover && !r.error && r.db.kind == kind && r.db.database == database &&
        s.Host == server.Host && s.Port == server.Port &&
        s.Instance.value_or("") == server.Instance.value_or("")) {
      out.push_back(std::move(r));
    }
  }
  return out;
}

bool DropLeftoverVerifyDatabase(Log& logger, const VerifyRecord& record,
                                const std::function<Status(const VerifyDatabase&)>& drop) {
  const VerifyDatabase& db = record.db;
  logger.Printf(
      "[restore #{}] verification database {} on {} was left by an earlier run: "
      "dropping it",
      db.restoreID, Quote(db.database), verifyServerText(db));
  if (Status st = drop(db); !st) {
    logger.Printf(
        "[restore #{}] WARNING: verification database {} could not be dropped (will be "
        "retried at the next agent start): {}",
        db.restoreID, Quote(db.database), st.error().Message());
    return false;
  }
  // Forgetting must follow the drop: if the process stops in between, a record without a database
  // remains, not a database without a record.
  ForgetVerifyDatabase(record.file);
  logger.Printf("[restore #{}] verification database {} dropped", db.restoreID, Quote(db.database));
  return true;
}

}  // namespace cvagent::tasks
