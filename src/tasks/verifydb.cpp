/*
 * Keeps one sealed file for each verification database, so that a later run can find and drop a
 * database whose restore was cut short. Recording and updating both go through writeRecord;
 * listing goes through readRecord, which marks a record as left over when its run mark is not the
 * current one. Leftovers can be narrowed to one server and database name, then handed to a
 * caller's drop function, and the file goes once that function gives an outcome. All records share
 * one key file in the same folder, so they open only as long as that key is kept.
 */
#include "tasks/verifydb.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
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
constexpr const char* kKeyName = "seal.key";

// Marks the records this process wrote, so that one left by an earlier run can be told apart.
std::mutex markMu;
// Hands out a reference to the mark itself, so the caller must hold markMu for as long as it uses
// it; runMark returns a copy instead.
std::string& runMarkSlot() {
  static std::string mark = randomHex(8);
  return mark;
}
std::string runMark() {
  std::lock_guard<std::mutex> g(markMu);
  return runMarkSlot();
}

std::string keyFile() { return paths::Join(verifyRecordsDir(), kKeyName); }

bool endsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Accepts verify-42-<hex>.json but neither verify-42-<hex>.json.tmp nor the key file, so a
// half-finished write is never listed as a record.
bool isRecordName(const std::string& name) {
  return name.rfind(kPrefix, 0) == 0 && endsWith(name, kSuffix);
}

std::vector<std::string> recordFiles() {
  std::vector<std::string> files;
  (void)WalkTree(verifyRecordsDir(), [&](const TreeEntry& e) {
    if (!e.isDir && !e.isLink && isRecordName(paths::Base(e.path))) files.push_back(e.path);
    return false;
  });
  // The order is that of text, not of numbers: verify-10-... comes before verify-9-...
  std::sort(files.begin(), files.end());
  return files;
}

// The whole record, password included, is sealed; the file's own name is inside too, so a
// record copied to another name does not open either.
Result<std::string> sealedRecordText(const std::string& file, const VerifyDatabase& db) {
  nlohmann::ordered_json j;
  j["file"] = paths::Base(file);
  j["kind"] = db.kind;
  j["restore_id"] = db.restoreID;
  j["database"] = db.database;
  j["host"] = db.server.Host;
  j["port"] = db.server.Port;
  j["instance"] = db.server.Instance ? nlohmann::ordered_json(*db.server.Instance) : nullptr;
  j["auth_mode"] = db.server.AuthMode;
  j["login"] = db.server.Login;
  j["password"] = db.server.Password;
  j["identity"] = db.identity;
  j["run"] = runMark();
  // With the default handler dump throws on bytes that are not valid UTF-8; replace writes U+FFFD
  // for them, so the record still gets written.
  const std::string inner = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // A key is only made anew when no record needs the old one.
  auto sealed = SealSecret(inner, keyFile(), recordFiles().empty());
  if (!sealed) return Wrap("seal the record", sealed.error());
  nlohmann::ordered_json outer;
  outer["sealed"] = *sealed;
  return outer.dump();
}

Status writeRecord(const std::string& file, const VerifyDatabase& db) {
  // Sealing comes before any file is touched, so a failure here leaves an existing record as it
  // was.
  auto text = sealedRecordText(file, db);
  if (!text) return text.error();
  // Whole or not at all: a half-written record would name no database.
  const std::string tmp = file + ".tmp";
  (void)RemoveFile(tmp);
  if (Status st = WritePrivateFile(tmp, *text, true); !st) return st.error();
  // The rename puts the new text in place of an older record of that name. A stop just before it
  // leaves only the .tmp file, which recordFiles skips and RemoveUnfinishedVerifyRecords deletes.
  if (Status st = DurableRename(tmp, file); !st) {
    (void)RemoveFile(tmp);
    return st.error();
  }
  return OkStatus();
}

// Failures are returned inside the record, with its file name set, so that one damaged file does
// not hide the others from a listing. The database fields are filled in only after every check has
// passed.
VerifyRecord readRecord(const std::string& file) {
  VerifyRecord rec;
  rec.file = file;
  auto text = ReadWholeFile(file, 1 << 20);
  if (!text) {
    rec.error = text.error();
    return rec;
  }
  try {
    // The false argument makes a parse failure come back as a discarded value instead of an
    // exception. The at and get calls further down do throw, on a missing key or a wrong type, and
    // the catch turns that into a damaged record.
    nlohmann::json outer = nlohmann::json::parse(*text, nullptr, false);
    if (outer.is_discarded() || !outer.is_object() || !outer.contains("sealed")) {
      // An older agent's record, or one edited by hand: nothing in it can be trusted.
      throw std::runtime_error(
          "it is not sealed (written by an older agent, or edited); check the database it "
          "names by hand, then remove it");
    }
    auto inner = OpenSealedSecret(outer.at("sealed").get<std::string>(), keyFile());
    if (!inner) {
      rec.error = Wrap("the record does not open with this machine's key", inner.error());
      return rec;
    }
    nlohmann::json j = nlohmann::json::parse(*inner, nullptr, false);
    if (j.is_discarded() || !j.is_object()) throw std::runtime_error("not a JSON object");
    // Only the base name is compared, so this check still passes when the whole folder has moved.
    if (j.at("file").get<std::string>() != paths::Base(file)) {
      throw std::runtime_error("it was written under another name");
    }
    VerifyDatabase db;
    db.kind = j.at("kind").get<std::string>();
    db.restoreID = j.at("restore_id").get<int64_t>();
    db.database = j.at("database").get<std::string>();
    db.server.Host = j.at("host").get<std::string>();
    db.server.Port = j.at("port").get<int64_t>();
    // An absent instance is written as null, which is not a string, so it stays unset here too.
    if (j.contains("instance") && j["instance"].is_string()) {
      db.server.Instance = j["instance"].get<std::string>();
    }
    // A record without auth_mode or identity is still accepted, while a field read with at must be
    // there.
    db.server.AuthMode = j.value("auth_mode", "");
    db.server.Login = j.at("login").get<std::string>();
    db.server.Password = j.at("password").get<std::string>();
    db.identity = j.value("identity", "");
    if (db.kind != kVerifyPostgres && db.kind != kVerifyMSSQL) {
      throw std::runtime_error("unknown kind " + db.kind);
    }
    // Any mark but the current one means an earlier run. An update writes the current mark again,
    // so an updated record counts as this run's.
    rec.leftover = j.value("run", "") != runMark();
    rec.db = std::move(db);
  } catch (const std::exception& e) {
    rec.error = Error(fmt::format("damaged record: {}", e.what()));
  }
  return rec;
}

// One lock per record file: a restore that meets its own earlier database and the start-up
// clean-up beside the loop never act on one record at once.
std::shared_ptr<std::mutex> recordLock(const std::string& file) {
  // This mutex guards only the map and is free again before the caller locks the returned one, so
  // a slow drop for one record does not hold up another. Entries stay for the life of the process,
  // and the key is the exact path text.
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<std::mutex>> locks;
  std::lock_guard<std::mutex> g(mu);
  auto& l = locks[file];
  if (!l) l = std::make_shared<std::mutex>();
  return l;
}

}  // namespace

// The folder lies beside the temp base, not in it: a base of /x/cvtemp gives /x/cvverify. The
// clean-up of the temp base therefore does not reach the records.
std::string verifyRecordsDir() { return paths::Join(paths::Dir(tempBase()), "cvverify"); }

Status CheckVerifyRecordsDir() { return prepareVerifyRecordsDir(verifyRecordsDir()); }

// Host db1 with instance SQL and port 1433 gives db1\SQL:1433; without an instance it is db1:1433.
std::string verifyServerText(const VerifyDatabase& db) {
  std::string host = db.server.Host;
  if (db.server.Instance && !db.server.Instance->empty()) host += "\\" + *db.server.Instance;
  return fmt::format("{}:{}", host, db.server.Port);
}

// The returned path is what later updates and removal need. The random part of the name gives two
// databases of one restore a record each.
Result<std::string> RecordVerifyDatabase(const VerifyDatabase& db) {
  if (Status st = CheckVerifyRecordsDir(); !st) return st.error();
  const std::string file = paths::Join(
      verifyRecordsDir(), fmt::format("{}{}-{}{}", kPrefix, db.restoreID, randomHex(8), kSuffix));
  if (Status st = writeRecord(file, db); !st) return st.error();
  return file;
}

// Every field is written anew from `db`, so pass the complete description and not just what
// changed.
Status UpdateVerifyRecord(const std::string& file, const VerifyDatabase& db) {
  if (Status st = CheckVerifyRecordsDir(); !st) return st.error();
  return writeRecord(file, db);
}

void ForgetVerifyDatabase(const std::string& file) { (void)RemoveFile(file); }

// Must not run beside a record write: it would delete the .tmp file that writeRecord is about to
// rename.
void RemoveUnfinishedVerifyRecords() {
  if (!CheckVerifyRecordsDir()) return;
  std::vector<std::string> files;
  const std::string keyTmp = std::string(kKeyName) + ".tmp-";
  (void)WalkTree(verifyRecordsDir(), [&](const TreeEntry& e) {
    const std::string name = paths::Base(e.path);
    if (!e.isDir &&
        ((name.rfind(kPrefix, 0) == 0 && endsWith(name, ".tmp")) || name.rfind(keyTmp, 0) == 0)) {
      files.push_back(e.path);
    }
    return false;
  });
  // Removal waits until the walk is over, so the folder does not change under it.
  for (const std::string& f : files) (void)RemoveFile(f);
}

std::vector<VerifyRecord> ListVerifyDatabases() {
  std::vector<VerifyRecord> out;
  if (!CheckVerifyRecordsDir()) return out;
  for (const std::string& f : recordFiles()) out.push_back(readRecord(f));
  return out;
}

std::vector<VerifyRecord> LeftoverVerifyRecordsFor(const std::string& kind,
                                                   const protocol::Source& server,
                                                   const std::string& database) {
  std::vector<VerifyRecord> out;
  for (VerifyRecord& r : ListVerifyDatabases()) {
    const protocol::Source& s = r.db.server;
    // A damaged record never matches, and a missing instance equals an empty one. Login and
    // password are not compared, so a leftover is found even after the credentials have changed.
    if (r.leftover && !r.error && r.db.kind == kind && r.db.database == database &&
        s.Host == server.Host && s.Port == server.Port &&
        s.Instance.value_or("") == server.Instance.value_or("")) {
      out.push_back(std::move(r));
    }
  }
  return out;
}

// Returns true only when the database is dropped or already gone; after false it may still be on
// the server.
bool DropLeftoverVerifyDatabase(Log& logger, const VerifyRecord& record, const VerifyDropFn& drop) {
  const VerifyDatabase& db = record.db;
  std::shared_ptr<std::mutex> lock = recordLock(record.file);
  std::lock_guard<std::mutex> g(*lock);
  logger.Printf(
      "[restore #{}] verification database {} on {} was left by an earlier run: "
      "dropping it",
      db.restoreID, Quote(db.database), verifyServerText(db));
  // Runs with the record's lock held, so the callback must not come back here for the same record:
  // the mutex is not recursive.
  auto outcome = drop(db);
  if (!outcome) {
    logger.Printf(
        "[restore #{}] WARNING: verification database {} could not be dropped (will be "
        "retried at the next agent start): {}",
        db.restoreID, Quote(db.database), outcome.error().Message());
    return false;
  }
  // Any outcome ends the record, even the two that leave the database alone, so those warnings are
  // not repeated from this record. Only a failed drop, which returned above, keeps the file for
  // another try.
  ForgetVerifyDatabase(record.file);
  switch (*outcome) {
    case VerifyDrop::kDropped:
      logger.Printf("[restore #{}] verification database {} dropped", db.restoreID,
                    Quote(db.database));
      return true;
    case VerifyDrop::kGone:
      logger.Printf("[restore #{}] verification database {} is gone already", db.restoreID,
                    Quote(db.database));
      return true;
    case VerifyDrop::kNotOurs:
      logger.Printf(
          "[restore #{}] WARNING: database {} on {} is not the verification database the agent "
          "made (the server's identity of it differs): left alone",
          db.restoreID, Quote(db.database), verifyServerText(db));
      return false;
    case VerifyDrop::kUnproven:
      logger.Printf(
          "[restore #{}] WARNING: database {} on {} may be the verification database of a "
          "restore that was cut short, but the agent stopped before it could record what the "
          "server calls it, so nothing proves it is the agent's: left alone; drop it by hand "
          "if it is",
          db.restoreID, Quote(db.database), verifyServerText(db));
      return false;
  }
  return false;
}

// Changing the mark makes every record written so far look like an earlier run's, without a new
// process.
void StartNewVerifyRunForTest() {
  std::lock_guard<std::mutex> g(markMu);
  runMarkSlot() = randomHex(8);
}

}  // namespace cvagent::tasks
