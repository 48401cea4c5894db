// Restores against the real programs: PostgreSQL 15 with psql and pg_restore, 7-Zip, and a
// WebDAV peer for remote downloads.

#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "archives/dumpcopy.h"
#include "common/fs.h"
#include "common/gotext.h"
#include "common/settings.h"
#include "common/stopping.h"
#include "postgres/pg_test_server.h"
#include "postgres/sourcecheck.h"
#include "restore/restore.h"
#include "support/fake_transport.h"
#include "support/peer_destination.h"
#include "support/peers.h"
#include "support/proc_scan.h"
#include "support/recording_log.h"
#include "support/test_env.h"
#include "support/wait.h"
#include "tasks/verifydb.h"

namespace cvagent::restore {
namespace {

using namespace protocol;
using namespace std::chrono_literals;
using test::FakeTransport;
using test::PgTestServer;
namespace fs = std::filesystem;

// A distinctive value, because TearDown searches log lines and request bodies for it; a common
// word could match text that has nothing to do with the password.
const std::string kArchivePassword = "Archive-Marker-c41d";

// Returns an empty string on success and otherwise one line with the program, the start error if
// there is one, and its combined stdout and stderr. Callers can therefore hand the result to
// step() or compare it with "" and get the cause printed.
std::string run(const std::string& program, const std::vector<std::string>& args,
                const std::vector<std::pair<std::string, std::string>>& env = {},
                const std::string& workDir = "") {
  ProcessSpec spec;
  spec.program = program;
  spec.args = args;
  spec.env = env;
  spec.workDir = workDir;
  spec.output = OutputMode::kCombined;
  spec.timeout = 120s;
  ProcessResult r = RunProcess(spec);
  if (r.ok()) return "";
  return fmt::format("{} failed: {} {}", program, r.error ? r.error->Message() : "", r.out);
}

// The server and the store are built once and shared by the suite, while each test gets its own
// temp folder, transport, client, config and hooks. Databases and roles a test leaves on the
// server are still there for the next test, so names must not clash between tests.
class RestoreTest : public ::testing::Test {
 protected:
  // Problems are kept in skip_ and error_ instead of being asserted here; SetUp then turns them
  // into a skip or a failure of each test.
  static void SetUpTestSuite() {
    // The pointer is released into a static, so TearDownTestSuite must delete it. On null, setup
    // ends here and the store is never built.
    server_ = PgTestServer::Start(&skip_, &error_).release();
    if (server_ == nullptr) return;
    if (!test::HaveProgram("7zz")) {
      skip_ = "7-Zip (7zz) is not installed";
      return;
    }
    dir_ = new test::TempDir();
    const std::string store = dir_->Sub("store");
    fs::create_directories(store);
    // Keeps the first error only, since later steps tend to fail as a consequence of it and would
    // hide the cause.
    auto step = [](std::string e) {
      if (!e.empty() && error_.empty()) error_ = e;
    };
    step(server_->Sql("CREATE DATABASE src"));
    // Ids run from 1 to 250, so a complete restore is recognised by rows() returning "250". Tests
    // that prepare a table t of their own use other counts to tell the two apart.
    step(
        server_->Sql("CREATE TABLE t (id int PRIMARY KEY, note text); "
                     "INSERT INTO t SELECT g, 'row ' || g FROM generate_series(1, 250) g",
                     "src"));
    const std::vector<std::pair<std::string, std::string>> pw = {
        {"PGPASSWORD", server_->SuperPassword()}};
    const std::vector<std::string> conn = {
        "-h", "127.0.0.1", "-p", std::to_string(server_->port), "-U", server_->Super().login};
    // The connection options come first and the database name last, because pg_dump takes the name
    // as its positional argument. The password travels in PGPASSWORD.
    auto dump = [&](std::vector<std::string> extra) {
      std::vector<std::string> args = conn;
      args.insert(args.end(), extra.begin(), extra.end());
      args.push_back("src");
      step(run(PgTestServer::PgDump(), args, pw));
    };
    // -Fc writes a single custom-format file and -Fd a folder with one file per table's data; the
    // parallel -j 2 is allowed with the folder format only.
    dump({"-Fc", "-f", store + "/src.backup"});
    dump({"-Fd", "-j", "2", "-f", store + "/src_dir"});
    // Encrypted copies as the dump publishing writes them: the dump inside a 7z archive.
    step(run("7zz", {"a", "-t7z", "-mx0", "-y", "-p" + kArchivePassword, "-mhe=on",
                     store + "/src.backup.7z", store + "/src.backup"}));
    // Run inside the store with a relative name, so the archive holds one top folder src_dir,
    // which the restore has to find after extracting. With -mhe=on the file names are encrypted
    // too, so a wrong password already fails when the archive is opened.
    step(run("7zz",
             {"a", "-t7z", "-mx0", "-y", "-p" + kArchivePassword, "-mhe=on", store + "/src_dir.7z",
              "src_dir"},
             {}, store));
    // PGDMP is the signature of a custom-format dump. pg_restore therefore accepts the file as an
    // archive and fails on what follows, which gives a failure after the target database has been
    // created.
    std::ofstream(store + "/broken.backup") << "PGDMP this is not a dump";
    // A file archive for the files restore.
    test::TempDir::WriteFileAt(dir_->Sub("files/docs/a.txt"), "alpha");
    test::TempDir::WriteFileAt(dir_->Sub("files/docs/sub/b.txt"), "beta");
    // Packed from the files folder, so the entries begin with docs/ and come back under
    // <target>/docs.
    step(run("7zz",
             {"a", "-t7z", "-y", "-p" + kArchivePassword, "-mhe=on", store + "/docs.7z", "docs"},
             {}, dir_->Sub("files")));
    // No password here: FilesRestore clears the job's password before it restores this one.
    step(run("7zz", {"a", "-tzip", "-y", store + "/docs.zip", "docs"}, {}, dir_->Sub("files")));
  }
  // Either pointer can still be null when SetUpTestSuite ended early; delete accepts that.
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    delete dir_;
    dir_ = nullptr;
  }

  void SetUp() override {
    // A skip raised in SetUp prevents the test body but not TearDown, which is why TearDown looks
    // at skip_ again before it uses server_.
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_TRUE(error_.empty()) << error_;
    work_ = std::make_unique<test::TempDir>();
    // Points the agent's temp root at this test's own folder. The verification records live below
    // it, so each test starts with none and cannot see those of another.
    tempDirSetting = work_->path();
    transport_ = std::make_shared<FakeTransport>();
    client_ = std::make_shared<APIClient>("https://srv", "key", transport_);
    config_.SevenZipPath = "7zz";
    config_.PsqlPath = PgTestServer::Psql();
    config_.PgRestorePath = PgTestServer::PgRestore();
    config_.PgAmcheckPath = test::PgCluster::Tool("pg_amcheck");
    deps_ = DefaultRestoreDeps();
    auto staging = deps_.stagingRoot;
    // Wraps the default hook to remember each staging folder it hands out, so TearDown can check
    // that it was removed on success and failure alike. The default is copied first: calling it
    // through deps_ would call this lambda again without end.
    deps_.stagingRoot = [this, staging]() -> Result<std::string> {
      auto s = staging();
      if (s) stagings_.push_back(*s);
      return s;
    };
  }
  // Checks that hold for all tests of the fixture, whatever outcome they provoke. The temp setting
  // is cleared before the skip check, so a skipped test does not leave it set either.
  void TearDown() override {
    tempDirSetting.clear();
    if (!skip_.empty()) return;
    for (const auto& s : stagings_) EXPECT_FALSE(fs::exists(s)) << "staging left: " << s;
    // Secrets never reach the log or a report.
    for (const std::string& secret :
         {server_->SuperPassword(), server_->RolePassword(), kArchivePassword}) {
      for (const auto& l : log_.Lines()) EXPECT_EQ(l.find(secret), std::string::npos) << l;
      for (const auto& r : transport_->Sent()) {
        EXPECT_EQ(r.body.value_or("").find(secret), std::string::npos) << *r.body;
      }
    }
  }

  // Relative source paths such as "src.backup" are looked up in the shared store.
  static Destination localStore() {
    Destination d;
    d.Kind = "local";
    d.UNCPath = dir_->Sub("store");
    return d;
  }

  // A valid job that tests then bend in one or two fields. It logs in with the server's ordinary
  // role instead of the superuser, so the restores also show which rights are enough. IsAutoVerify
  // is left alone, so the restored database stays and its rows can be counted.
  RestoreJob pgJob(int64_t id, const std::string& file, const std::string& db) {
    RestoreJob job;
    job.RestoreID = id;
    job.TaskType = "postgres";
    job.SourceFilePath = file;
    job.Destination = localStore();
    job.TargetDatabaseName = db;
    RestoreTargetSource src;
    src.Host = "127.0.0.1";
    src.Port = server_->port;
    src.Login = server_->Role().login;
    src.Password = server_->RolePassword();
    job.TargetSource = src;
    return job;
  }

  void execute(const RestoreJob& job) {
    ExecuteRestore(test::ClientEnv(*client_, log_, SystemClock(), *runner_), config_, job, deps_);
  }

  // The one report this restore sent.
  nlohmann::json report() {
    // Exactly one report is expected per restore; a missing one yields a null JSON value, so the
    // caller's comparison fails instead of the parse.
    auto s = transport_->SentTo(kRestoreReportPath);
    EXPECT_EQ(s.size(), 1u);
    nlohmann::json j = s.empty() ? nlohmann::json() : nlohmann::json::parse(*s.back().body);
    // A new transport drops the history, so the next call sees only the next restore's report. The
    // client has to be replaced with it, since the old client still sends through the old
    // transport.
    transport_ = std::make_shared<FakeTransport>();
    client_ = std::make_shared<APIClient>("https://srv", "key", transport_);
    return j;
  }
  // The whole report body. Comparing it for equality also shows that no further field is sent,
  // which a check of single fields would miss.
  static nlohmann::json failed(int64_t id, const std::string& text) {
    return {{"restore_id", id}, {"status", "failed"}, {"error_message", text}};
  }
  static nlohmann::json success(int64_t id) { return {{"restore_id", id}, {"status", "success"}}; }

  // On a failed query the server's error text comes back in place of the count, so a failing
  // comparison prints the reason.
  std::string rows(const std::string& db) {
    std::string out;
    std::string e = server_->Sql("SELECT count(*) FROM t", db, &out);
    return e.empty() ? TrimSpace(out) : e;
  }

  // What the server calls the database now; empty when there is none.
  static std::string oidOf(const std::string& db) {
    std::string out;
    // The OID changes when a database is dropped and made again under the same name, so it tells
    // two databases of one name apart. The name goes in as a quoted literal and is matched
    // exactly.
    const std::string e =
        server_->Sql("SELECT oid FROM pg_database WHERE datname = " + postgres::pgStringLiteral(db),
                     "postgres", &out);
    EXPECT_EQ(e, "");
    return TrimSpace(out);
  }

  static PgTestServer* server_;
  static test::TempDir* dir_;
  // skip_ means something the suite needs is not there; error_ means it was there but preparing
  // the sources failed. SetUp looks at skip_ first.
  static std::string skip_, error_;
  std::unique_ptr<test::TempDir> work_;
  std::shared_ptr<FakeTransport> transport_;
  std::shared_ptr<APIClient> client_;
  test::RecordingLog log_;
  Config config_;
  RestoreDeps deps_;
  // Not owned. A test that points it at a local runner points it back before that runner goes out
  // of scope.
  ProcessRunner* runner_ = &RealProcessRunner();  // what the restore runs its tools through
  std::vector<std::string> stagings_;
};
PgTestServer* RestoreTest::server_ = nullptr;
test::TempDir* RestoreTest::dir_ = nullptr;
std::string RestoreTest::skip_;
std::string RestoreTest::error_;

TEST_F(RestoreTest, DumpsOfEveryShapeComeBackUnderTheExactName) {
  struct Case {
    const char* name;
    std::string file;
    // Describes what lies in the store, not what the dump is: the encrypted directory has false
    // because src_dir.7z is a single file, and the folder appears only after decrypting.
    bool isDir;
    bool encrypted;
    // The names hold a single quote, double quotes, a backslash, spaces and a comma, each of which
    // would change meaning if it reached SQL, a connection string or a command line without the
    // right quoting.
    std::string db;
  } cases[] = {
      {"custom file", "src.backup", false, false, "it's a \"copy\""},
      {"directory", "src_dir", true, false, R"(back\slash db)"},
      {"encrypted file", "src.backup.7z", false, true, "enc_file"},
      {"encrypted directory", "src_dir.7z", false, true, "enc,dir"},
  };
  // Incremented before use, so the cases run as restores 101 to 104 in table order. The log checks
  // after the loop rely on that: 103 is the encrypted file and 104 the encrypted directory.
  int64_t id = 100;
  for (const auto& c : cases) {
    RestoreJob job = pgJob(++id, c.file, c.db);
    job.SourceIsDirectory = c.isDir;
    if (c.encrypted) job.DecryptionPassword = kArchivePassword;
    execute(job);
    EXPECT_EQ(report(), success(id)) << c.name;
    EXPECT_TRUE(server_->DatabaseExists(c.db)) << c.name;
    EXPECT_EQ(rows(c.db), "250") << c.name;
    EXPECT_TRUE(
        log_.Contains(fmt::format("[restore #{}] target database {} does not exist yet, "
                                  "creating...",
                                  id, Quote(c.db))))
        << c.name;
  }
  // This line carries the name as it is, while the "target database" lines show it through Quote
  // with its inner quotes escaped.
  EXPECT_TRUE(log_.Contains("[restore #101] starting: src.backup -> it's a \"copy\"@127.0.0.1:"));
  EXPECT_TRUE(log_.Contains("[restore #103] decrypting dump..."));
  EXPECT_TRUE(log_.Contains(fmt::format(
      "[restore #104] running pg_restore into enc,dir@127.0.0.1:{}...", server_->port)));
  EXPECT_TRUE(log_.Contains("[restore #104] completed successfully"));

  // Again into a database that exists now: objects are replaced, nothing is dropped.
  execute(pgJob(105, "src.backup", "it's a \"copy\""));
  EXPECT_EQ(report(), success(105));
  // Still 250: had the old table stayed, creating it again and loading ids 1 to 250 would have run
  // into the existing table and its primary key.
  EXPECT_EQ(rows("it's a \"copy\""), "250");
  EXPECT_TRUE(
      log_.Contains("[restore #105] target database \"it's a \\\"copy\\\"\" already "
                    "exists, restoring into it (--clean --if-exists will drop existing "
                    "objects first)"));
}

TEST_F(RestoreTest, AutoVerifyDropsOnlyWhatItCreated) {
  // A fresh name: restored, then dropped again.
  RestoreJob ok = pgJob(201, "src.backup", "verify_ok");
  ok.IsAutoVerify = true;
  execute(ok);
  EXPECT_EQ(report(), success(201));
  EXPECT_FALSE(server_->DatabaseExists("verify_ok"));
  EXPECT_TRUE(
      log_.Contains("[restore #201] auto-verify cleanup: dropping test database "
                    "\"verify_ok\"..."));

  // pg_restore fails: the failure is reported and the created database still goes.
  RestoreJob broken = pgJob(202, "broken.backup", "verify_broken");
  broken.IsAutoVerify = true;
  execute(broken);
  nlohmann::json j = report();
  EXPECT_EQ(j["status"], "failed");
  const std::string text = j["error_message"];
  // rfind with position 0 can match only at the start, so this is a prefix test. The rest of the
  // text is pg_restore's own output and varies.
  EXPECT_EQ(text.rfind("pg_restore failed: ", 0), 0u) << text;
  EXPECT_NE(text.find("(exit status 1)"), std::string::npos) << text;
  EXPECT_FALSE(server_->DatabaseExists("verify_broken"));

  // The name is taken: refused before pg_restore, and the database keeps its data.
  ASSERT_EQ(server_->Sql("CREATE DATABASE verify_taken"), "");
  // Two rows, not 250, so the count further down shows whether the restore wrote into this table.
  ASSERT_EQ(server_->Sql("CREATE TABLE t (id int); INSERT INTO t VALUES (1), (2)", "verify_taken"),
            "");
  RestoreJob taken = pgJob(203, "src.backup", "verify_taken");
  taken.IsAutoVerify = true;
  execute(taken);
  EXPECT_EQ(report(), failed(203,
                             "auto-verify target database \"verify_taken\" already exists - "
                             "refusing to touch it, this should never happen with a "
                             "randomly generated name"));
  EXPECT_EQ(rows("verify_taken"), "2");
  // The restore number is part of the searched text because log_ collects all restores of the
  // test, and 201 and 202 did log both messages.
  EXPECT_FALSE(log_.Contains("[restore #203] running pg_restore"));
  EXPECT_FALSE(log_.Contains("[restore #203] auto-verify cleanup"));
}

TEST_F(RestoreTest, NamesPostgreSqlWouldShortenAreRefused) {
  // PostgreSQL keeps 63 bytes of a name: a longer target would be the database below.
  const std::string shortened = "long_target_" + std::string(51, 'x');
  // The 12 characters of the prefix plus 51 make 63, the longest name PostgreSQL keeps. One more
  // "y" gives 64 bytes, which the server would cut back to precisely this name.
  ASSERT_EQ(shortened.size(), 63u);
  ASSERT_EQ(server_->Sql("CREATE DATABASE " + shortened), "");
  // Three rows of its own: a restore that landed here through a shortened name would turn the
  // count into 250.
  ASSERT_EQ(server_->Sql("CREATE TABLE t (id int); INSERT INTO t VALUES (7), (8), (9)", shortened),
            "");
  // The last character takes two bytes in UTF-8, so 62 + 2 = 64 bytes. A check that counted
  // characters would see 63 and let the name through.
  const std::string wide = std::string(62, 'w') + "\xC3\xA9";  // 63 characters, 64 bytes
  struct Case {
    int64_t id;
    std::string name;
  } cases[] = {{401, shortened + "y"}, {402, wide}};
  for (const auto& c : cases) {
    execute(pgJob(c.id, "src.backup", c.name));
    EXPECT_EQ(report(), failed(c.id, "refusing target database name " + Quote(c.name) +
                                         ": it is 64 bytes long, and PostgreSQL keeps only the "
                                         "first 63 bytes of a name"));
  }
  EXPECT_EQ(rows(shortened), "3");
  // The name is refused before the download begins, so no transfer is spent on a job that cannot
  // finish.
  EXPECT_FALSE(log_.Contains("downloading from destination"));

  // 63 bytes is restored under exactly that name.
  const std::string exact = std::string(63, 'e');
  // The longest name that is allowed: the limit refuses 64 bytes, not 63.
  execute(pgJob(403, "src.backup", exact));
  EXPECT_EQ(report(), success(403));
  EXPECT_EQ(rows(exact), "250");
}

TEST_F(RestoreTest, FailuresBeforePgRestore) {
  // The jobs fail at successively later stages: the job's own fields, the download, decryption,
  // the existence check on the target server and finally CREATE DATABASE.
  RestoreJob noSource = pgJob(301, "src.backup", "x");
  noSource.TargetSource.reset();
  RestoreJob noName = pgJob(302, "src.backup", "");
  RestoreJob connString = pgJob(303, "src.backup", " host=evil dbname=x");
  RestoreJob uri = pgJob(304, "src.backup", "PostgreSQL://evil/x");
  RestoreJob missing = pgJob(305, "no-such.backup", "x");
  RestoreJob wrongPw = pgJob(306, "src.backup.7z", "wrong_pw");
  wrongPw.DecryptionPassword = "not-the-password";
  RestoreJob badLogin = pgJob(307, "src.backup", "bad_login");
  // The existence check is the first step that logs in to the target, so a wrong password shows up
  // there and not in pg_restore.
  badLogin.TargetSource->Password = "wrong";
  RestoreJob noRights = pgJob(308, "src.backup", "no_rights");
  // The role may log in but has no CREATEDB right, so the existence check passes and CREATE
  // DATABASE is the step that fails.
  ASSERT_EQ(server_->Sql("CREATE ROLE weak LOGIN PASSWORD 'weak-pw'"), "");
  noRights.TargetSource->Login = "weak";
  noRights.TargetSource->Password = "weak-pw";

  struct Case {
    RestoreJob job;
    std::string prefix;  // the report's error_message starts with it
  } cases[] = {
      {noSource, "no target server specified for postgres restore"},
      {noName, "no target database name specified"},
      {connString,
       "refusing target database name \" host=evil dbname=x\": it would be read as a connection "
       "string"},
      {uri,
       "refusing target database name \"PostgreSQL://evil/x\": it would be read as a "
       "connection string"},
      {missing, "failed to download from destination: "},
      {wrongPw, "decryption failed: wrong decryption password (exit status 2)"},
      {badLogin, "failed to check target database: "},
      {noRights, "failed to create target database: "},
  };
  for (const auto& c : cases) {
    execute(c.job);
    nlohmann::json j = report();
    EXPECT_EQ(j["status"], "failed") << c.prefix;
    // value() with a default yields an empty string when the field is missing, so the prefix check
    // fails normally instead of throwing.
    const std::string text = j.value("error_message", "");
    EXPECT_EQ(text.rfind(c.prefix, 0), 0u) << text;
    // The log must carry the same text as the report, after the restore's number.
    EXPECT_TRUE(log_.Contains(fmt::format("[restore #{}] FAILED: {}", c.job.RestoreID, text)));
  }
  EXPECT_FALSE(server_->DatabaseExists("no_rights"));
}

TEST_F(RestoreTest, EmptyArchiveIsRefused) {
  // The real 7-Zip always extracts something from an archive that opens; a stand-in that
  // "succeeds" without writing anything shows the empty extraction folder.
  test::TempDir tools;
  // Exits with 0 at once and touches nothing, so by its exit status alone the extraction looks
  // complete.
  const std::string fake = tools.WriteFile("7z-empty", "#!/bin/sh\nexit 0\n");
  fs::permissions(fake, fs::perms(0755));
  config_.SevenZipPath = fake;
  // Ignores its first argument and returns a fixed form of the password, so the test does not
  // depend on how the default hook would choose one for this script.
  deps_.passwordArg = [](const std::string&, const std::string& pw) {
    return Result<archives::SevenZipPassword>(archives::SevenZipPassword{{}, pw + "\n"});
  };
  RestoreJob job = pgJob(401, "src.backup.7z", "never");
  job.DecryptionPassword = kArchivePassword;
  execute(job);
  EXPECT_EQ(report(), failed(401, "decrypted archive is empty or unreadable"));
  // The job is not an auto-verify one, so nothing would drop a database created too early. Its
  // absence shows that the extracted folder is checked before CREATE DATABASE.
  EXPECT_FALSE(server_->DatabaseExists("never"));
}

TEST_F(RestoreTest, FilesRestore) {
  const std::string target = work_->Sub("restored/here");
  // One job is reused for all four runs and only the fields that matter are changed, so a field
  // set for one run still holds in the next.
  RestoreJob job;
  job.RestoreID = 501;
  job.TaskType = "files";
  job.SourceFilePath = "docs.7z";
  job.Destination = localStore();
  job.TargetPath = target;
  job.DecryptionPassword = kArchivePassword;
  execute(job);
  EXPECT_EQ(report(), success(501));
  EXPECT_EQ(test::ReadFileText(target + "/docs/sub/b.txt"), "beta");
  EXPECT_TRUE(log_.Contains("[restore #501] starting: docs.7z -> " + target));
  EXPECT_TRUE(log_.Contains("[restore #501] extracting to " + target + "..."));

  // A zip under the same download name, over the files that are there now.
  std::ofstream(target + "/docs/a.txt") << "changed";
  job.RestoreID = 502;
  job.SourceFilePath = "docs.zip";
  // The zip is not encrypted, so the password left from the first run has to go.
  job.DecryptionPassword.reset();
  execute(job);
  EXPECT_EQ(report(), success(502));
  // The file was changed just before, so "alpha" shows that extraction overwrites files that are
  // already there.
  EXPECT_EQ(test::ReadFileText(target + "/docs/a.txt"), "alpha");

  job.RestoreID = 503;
  job.SourceFilePath = "docs.7z";
  job.DecryptionPassword = "wrong-one";
  execute(job);
  EXPECT_EQ(report(), failed(503, "extraction failed: wrong decryption password (exit status 2)"));

  bool downloaded = false;
  // The default is copied out first, because the lambda replaces deps_.copyFrom and would
  // otherwise call itself.
  auto copyFrom = deps_.copyFrom;
  // Passes the call on and only notes that it happened. The flag must stay false below, since a
  // missing target path has to be found before anything is fetched.
  deps_.copyFrom = [&](const std::string& a, const std::string& b, const Env& c,
                       const Destination& d) {
    downloaded = true;
    return copyFrom(a, b, c, d);
  };
  job.RestoreID = 504;
  job.TargetPath = "";
  execute(job);
  EXPECT_EQ(report(), failed(504, "no target path specified for files restore"));
  EXPECT_FALSE(downloaded);
}

// The stack layout keeps every database's copy in one folder. 7-Zip must read "w?" and "w*"
// as names there, or encrypting one copy packs its neighbours too, and the restore takes
// the first of them.
TEST_F(RestoreTest, WildcardDatabaseNamesNeverPickANeighboursCopy) {
  const std::string incoming = work_->Sub("days/incoming");
  fs::create_directories(incoming);
  // The copies lie side by side under this suffix, so their names differ only in the one character
  // that "?" or "*" would match.
  const std::string kPart = ".cvpart-00000000-00000000";
  // Each database has its own row count, so the count after the restore tells whose copy was
  // taken. Read as patterns, "w?" and "w*" would each match the files of all three.
  const std::vector<std::pair<std::string, int>> dbs = {{"w2", 2}, {"w?", 5}, {"w*", 7}};
  const std::vector<std::pair<std::string, std::string>> pw = {
      {"PGPASSWORD", server_->SuperPassword()}};
  for (const auto& [name, rows] : dbs) {
    // The databases are not dropped at the end and the server outlives the test, so one that
    // already exists is used with the rows it has.
    if (!server_->DatabaseExists(name)) {
      // Double quotes are required, since "?" and "*" are not allowed in a plain SQL identifier.
      ASSERT_EQ(server_->Sql("CREATE DATABASE \"" + name + "\""), "");
      ASSERT_EQ(server_->Sql(fmt::format("CREATE TABLE t (id int); INSERT INTO t SELECT "
                                         "generate_series(1, {})",
                                         rows),
                             name),
                "");
    }
    // The arguments go to pg_dump as a list without a shell, so nothing expands the wildcard
    // characters on the way.
    ASSERT_EQ(
        run(PgTestServer::PgDump(),
            {"-h", "127.0.0.1", "-p", std::to_string(server_->port), "-U", server_->Super().login,
             "-Fc", "-f", incoming + "/" + name + ".backup" + kPart, name},
            pw),
        "");
  }
  int64_t id = 700;
  // "w2" is left out on purpose: it is only the neighbour that a wildcard would catch, and its
  // copy must still lie there afterwards.
  for (const std::string name : {"w?", "w*"}) {
    SCOPED_TRACE(name);
    archives::PublishDumpArgs a;
    a.databaseName = name;
    // As the engine writes it: under a temporary name that "w?" would match for "w2".
    a.plan.relPath = a.remoteSubPath = "days/incoming/" + name + ".backup";
    // finalPath is the name the copy is to have and writePath where it lies now, with the part
    // suffix. The archive is expected at finalPath plus ".7z".
    a.plan.finalPath = incoming + "/" + name + ".backup";
    a.plan.writePath = a.localPath = a.plan.finalPath + kPart;
    a.plan.direct = true;
    a.isFile = true;
    a.size = 1;
    a.exitCode = 0;
    a.task.EncryptionEnabled = true;
    a.task.EncryptionPassword = kArchivePassword;
    a.task.Destination.Kind = "local";
    a.sevenZipPath = "7zz";
    // Stores without compressing; the dump is already compressed and only the encryption matters
    // here.
    a.compressionSwitch = "-mx0";
    protocol::AgentReportItem item =
        archives::publishDump(test::QuietEnv(RealProcessRunner(), SystemClock(), log_), a);
    ASSERT_EQ(item.Status, "success") << item.ErrorMessage.value_or("");
    ASSERT_EQ(item.FilePath, a.plan.finalPath + ".7z");
    EXPECT_TRUE(fs::exists(incoming + "/w2.backup" + kPart))
        << "a neighbour was moved into the archive";

    const std::string target = "restored " + name;
    RestoreJob job = pgJob(++id, *item.FilePath, target);
    job.DecryptionPassword = kArchivePassword;
    execute(job);
    EXPECT_EQ(report(), success(id));
    // These are the counts from the table above; 2 would mean that the copy of "w2" had been
    // restored.
    const int want = name == "w?" ? 5 : 7;
    EXPECT_EQ(rows(target), std::to_string(want)) << "restored another database's copy";
  }
}

TEST_F(RestoreTest, RemoteDownloadOverWebDAV) {
  if (!test::HaveProgram("rclone")) GTEST_SKIP() << "rclone is not installed";
  test::PeerStart started = test::StartWebDAVPeer(false);
  // A reason to skip means the peer cannot run on this machine. With no reason given, a missing
  // peer is a failure of the test.
  if (!started.skipReason.empty()) GTEST_SKIP() << started.skipReason;
  ASSERT_TRUE(started.peer) << started.error;
  const test::Peer& p = *started.peer;
  const std::string store = dir_->Sub("store");
  // The files are put straight into the peer's folder on disk. The jobs ask for "db/...", so that
  // path is resolved below the peer's store folder.
  fs::create_directories(p.dir + "/store/db");
  fs::copy(store + "/src.backup.7z", p.dir + "/store/db/src.backup.7z");
  fs::copy(store + "/src_dir", p.dir + "/store/db/src_dir", fs::copy_options::recursive);
  const Destination d = test::PeerDestination("webdav", p);

  RestoreJob enc = pgJob(701, "db/src.backup.7z", "from_webdav");
  enc.Destination = d;
  enc.DecryptionPassword = kArchivePassword;
  enc.IsAutoVerify = true;
  execute(enc);
  EXPECT_EQ(report(), success(701));
  // Dropped because this job is an auto-verify one. The next job is not, so its database stays and
  // its rows can be counted.
  EXPECT_FALSE(server_->DatabaseExists("from_webdav"));

  RestoreJob dir = pgJob(702, "db/src_dir", "from_webdav_dir");
  dir.Destination = d;
  // The remote path is a folder of dump files, so it has to be fetched with its contents and not
  // as one file.
  dir.SourceIsDirectory = true;
  execute(dir);
  EXPECT_EQ(report(), success(702));
  EXPECT_EQ(rows("from_webdav_dir"), "250");
  // TearDown does not know the peer's password, so the log is searched for it here.
  for (const auto& l : log_.Lines()) EXPECT_EQ(l.find(p.password), std::string::npos) << l;
}

TEST_F(RestoreTest, PgRestoreGetsThePasswordOnlyThroughItsEnvironment) {
  // The target never answers, so pg_restore stays up long enough to be looked at; psql's
  // existence check is answered by a stand-in.
  test::SilentServer silent;
  // Answers with exit status 0 and the output "1", as the existence check's query does for a
  // database that is there. The restore then goes on to pg_restore without trying to create
  // anything.
  struct Exists : ProcessRunner {
    ProcessResult Run(const ProcessSpec&) override {
      ProcessResult r;
      r.started = true;
      r.exitCode = 0;
      r.out = "1\n";
      return r;
    }
  } exists;
  test::RoutingRunner psqlAnswered("psql", exists);
  runner_ = &psqlAnswered;
  deps_.toolLimit = 3s;
  RestoreJob job = pgJob(801, "src.backup", "hung");
  job.TargetSource->Port = silent.port();
  // A marker used by this test alone, so a hit can only come from this job. TearDown does not
  // search for it, hence the log check at the end.
  job.TargetSource->Password = "Restore-Cmdline-Marker";
  std::atomic<bool> found{false};
  std::string cmdline, environ;
  // Started before execute(), which returns only after pg_restore has ended. The silent server's
  // port is part of the match, so another pg_restore on the machine is not mistaken for this one.
  // The two strings are read only after join(), so they need no lock.
  std::thread watcher([&] {
    if (auto seen = test::WatchForProcess({"pg_restore", std::to_string(silent.port())}, 5s)) {
      cmdline = seen->cmdline;
      environ = seen->environ;
      found = true;
    }
  });
  execute(job);
  watcher.join();
  runner_ = &RealProcessRunner();
  nlohmann::json j = report();
  EXPECT_EQ(j["status"], "failed");
  EXPECT_NE(j.value("error_message", "").find("(exit status 1)"), std::string::npos) << j;
  ASSERT_TRUE(found) << "pg_restore was not seen running";
  // On Linux other users can read the command line of a process but not its environment, which is
  // why the password may appear only in the latter.
  EXPECT_EQ(cmdline.find("Restore-Cmdline-Marker"), std::string::npos);
  EXPECT_NE(environ.find("PGPASSWORD=Restore-Cmdline-Marker"), std::string::npos);
  for (const auto& l : log_.Lines()) EXPECT_EQ(l.find("Restore-Cmdline-Marker"), std::string::npos);
}

// A shell script made executable.
std::string script(const test::TempDir& dir, const std::string& name, const std::string& body) {
  // The interpreter line is added here, so callers pass only the body. They splice paths in
  // between quotes, so those paths must not contain a quote character themselves.
  const std::string path = dir.WriteFile(name, "#!/bin/sh\n" + body);
  fs::permissions(path, fs::perms(0755));
  return path;
}

// Paths of the records that can be read now. An empty list shows that no verification database
// still waits to be dropped.
std::vector<std::string> recordFiles() {
  std::vector<std::string> out;
  for (const auto& r : tasks::ListVerifyDatabases()) out.push_back(r.file);
  return out;
}

// The order matters: record, CREATE DATABASE, restore, DROP DATABASE, then removal of the record.
// An interruption at any point after the first step leaves a file that names what may have to be
// dropped.
TEST_F(RestoreTest, VerificationDatabaseIsOnRecordFromBeforeItIsCreatedUntilItIsDropped) {
  test::TempDir tools;
  // listing is written by the psql script below; refuse is a switch whose mere existence makes
  // that script reject DROP DATABASE.
  const std::string listing = tools.Sub("listing"), refuse = tools.Sub("refuse-drop");
  // psql as it is, but it notes the records when CREATE DATABASE runs and refuses DROP
  // DATABASE while the test asks it to.
  config_.PsqlPath = script(tools, "psql",
                            "for a in \"$@\"; do case \"$a\" in\n"
                            "  \"CREATE DATABASE\"*) ls '" +
                                tasks::verifyRecordsDir() + "' > '" + listing +
                                "';;\n"
                                "  \"DROP DATABASE\"*) if [ -e '" +
                                refuse +
                                "' ]; then echo 'ERROR:  refused by the test' >&2; exit 1; fi;;\n"
                                "esac; done\n"
                                "exec '" +
                                PgTestServer::Psql() + "' \"$@\"\n");
  RestoreJob job = pgJob(901, "src.backup", "verify_rec");
  job.IsAutoVerify = true;
  execute(job);
  EXPECT_EQ(report(), success(901));
  // The listing was taken when psql was asked to create the database, so finding the record in it
  // proves that it was written earlier. The trailing "-" keeps longer numbers from matching.
  EXPECT_NE(test::ReadFileText(listing).find("verify-901-"), std::string::npos)
      << test::ReadFileText(listing);
  EXPECT_FALSE(server_->DatabaseExists("verify_rec"));
  EXPECT_TRUE(recordFiles().empty());

  // The drop fails: the record stays, and the next start drops the database.
  std::ofstream(refuse) << "";
  job.RestoreID = 902;
  execute(job);
  // The restore itself worked, so a failed drop is only a warning in the log and does not change
  // the report.
  EXPECT_EQ(report(), success(902));
  EXPECT_TRUE(server_->DatabaseExists("verify_rec"));
  EXPECT_TRUE(
      log_.Contains("[restore #902] WARNING: failed to drop test database \"verify_rec\" "
                    "after verification: ERROR:  refused by the test"));
  ASSERT_EQ(recordFiles().size(), 1u);
  fs::remove(refuse);
  // One more record, of a server that does not answer: it stays.
  tasks::VerifyDatabase gone{tasks::kVerifyPostgres, 903, "verify_gone", {}, "1"};
  gone.server.Host = "127.0.0.1";
  // Nothing normally listens on port 1, so the connection is refused at once and the test need not
  // wait for a timeout.
  gone.server.Port = 1;
  gone.server.Login = "nobody";
  // The call returns the path of the new record, which is kept to identify the one that must
  // survive.
  const std::string unreachable = *tasks::RecordVerifyDatabase(gone);
  tasks::StartNewVerifyRunForTest();  // as after a restart
  DropLeftoverVerificationDatabases(test::QuietEnv(RealProcessRunner(), SystemClock(), log_),
                                    config_);
  EXPECT_FALSE(server_->DatabaseExists("verify_rec"));
  // Exactly the unreachable record is left: one server that does not answer must not keep the
  // other databases from being dropped.
  EXPECT_EQ(recordFiles(), std::vector<std::string>{unreachable});
  EXPECT_TRUE(
      log_.Contains(fmt::format("[restore #902] verification database \"verify_rec\" on "
                                "127.0.0.1:{} was left by an earlier run: dropping it",
                                server_->port)));
  EXPECT_TRUE(log_.Contains("[restore #902] verification database \"verify_rec\" dropped"));
  EXPECT_TRUE(
      log_.Contains("[restore #903] WARNING: verification database \"verify_gone\" could "
                    "not be dropped (will be retried at the next agent start): "));
}

TEST_F(RestoreTest, AReSentVerificationFindsTheEarlierRunsDatabaseGone) {
  // What a crash during a verification leaves: the database and the record naming it.
  ASSERT_EQ(server_->Sql("CREATE DATABASE verify_again OWNER " + server_->Role().login), "");
  RestoreJob job = pgJob(1001, "src.backup", "verify_again");
  job.IsAutoVerify = true;
  // The last field is the database's OID. It matches the one just created, which proves to the
  // cleanup that this database is the agent's own.
  tasks::VerifyDatabase left{tasks::kVerifyPostgres, 1001, "verify_again", *job.TargetSource,
                             oidOf("verify_again")};
  (void)*tasks::RecordVerifyDatabase(left);
  tasks::StartNewVerifyRunForTest();

  // The cleanup is not called by the test, so execute() has to deal with the leftover itself.
  // Otherwise the job would be refused, because an auto-verify target must not exist yet.
  execute(job);
  EXPECT_EQ(report(), success(1001));
  EXPECT_FALSE(server_->DatabaseExists("verify_again"));
  EXPECT_TRUE(recordFiles().empty());
  EXPECT_TRUE(log_.Contains("[restore #1001] verification database \"verify_again\" on "));
  EXPECT_TRUE(log_.Contains("[restore #1001] running pg_restore into verify_again@"));
}

TEST_F(RestoreTest, AStopDuringPgRestoreStillDropsTheVerificationDatabase) {
  test::TempDir tools;
  const std::string running = tools.Sub("running");
  // Creates the marker file and then sleeps far longer than the test allows. exec makes the sleep
  // take over the script's process, so ending that process leaves no child behind.
  config_.PgRestorePath = script(tools, "pg_restore", "touch '" + running + "'\nexec sleep 120\n");
  RestoreJob job = pgJob(1101, "src.backup", "verify_stop");
  job.IsAutoVerify = true;
  // Runs on its own thread because execute() blocks, and the stop has to arrive while pg_restore
  // is still running.
  std::thread restore([&] { execute(job); });
  bool started = false;
  // At most 3000 waits of 10 ms, about 30 seconds, for the marker that shows pg_restore has
  // started.
  for (int i = 0; i < 3000 && !started; ++i) {
    started = fs::exists(running);
    if (!started) std::this_thread::sleep_for(10ms);
  }
  // EXPECT and not ASSERT: returning here would destroy a thread that was not joined, and that
  // ends the whole program.
  EXPECT_TRUE(started);
  EXPECT_TRUE(server_->DatabaseExists("verify_stop"));
  EXPECT_EQ(recordFiles().size(), 1u);
  const auto stopAt = std::chrono::steady_clock::now();
  BeginAgentStop();
  // Waits until the restore has finished its cleanup, not just until the stop was announced; the
  // drop needs a server connection after pg_restore has ended.
  EXPECT_TRUE(WaitForStopCleanup(SystemClock(), 30s));
  const auto took = std::chrono::steady_clock::now() - stopAt;
  restore.join();
  // The stop state is global to the process, so later tests would run into it if it were not
  // reset.
  ResetAgentStopForTest();
  EXPECT_LT(took, 20s);
  EXPECT_FALSE(server_->DatabaseExists("verify_stop"));
  EXPECT_TRUE(recordFiles().empty());
  // A stopped restore sends no verdict. The transport is asked directly because report() expects
  // exactly one report.
  EXPECT_TRUE(transport_->SentTo(kRestoreReportPath).empty());
  EXPECT_TRUE(log_.Contains("[restore #1101] stopped with the agent (pg_restore failed: "));
  EXPECT_TRUE(
      log_.Contains("[restore #1101] auto-verify cleanup: dropping test database "
                    "\"verify_stop\"..."));
}

// A psql that runs the real one but refuses DROP DATABASE while `refuse` exists, as a server
// that keeps the test database busy would.
std::string refusingPsql(const test::TempDir& tools, const std::string& refuse) {
  // The script compares each argument with the start of the statement and otherwise hands all of
  // them to the real psql unchanged; the quoted "$@" keeps names with spaces whole. The switch
  // file is looked up on every run, so a test can allow the drop later without writing a new
  // script.
  return script(tools, "psql",
                "for a in \"$@\"; do case \"$a\" in\n"
                "  \"DROP DATABASE\"*) if [ -e '" +
                    refuse +
                    "' ]; then echo 'ERROR:  refused by the test' >&2; exit 1; fi;;\n"
                    "esac; done\n"
                    "exec '" +
                    PgTestServer::Psql() + "' \"$@\"\n");
}

TEST_F(RestoreTest, RecordsEditedOnDiskOrOutlivedNeverDropAnotherDatabase) {
  // Owned by the same role the records log in with, so the server itself would permit the drop.
  // Only the agent's own checks keep this database.
  ASSERT_EQ(server_->Sql("CREATE DATABASE victim_db OWNER " + server_->Role().login), "");
  ASSERT_EQ(server_->Sql("CREATE TABLE t (id int); INSERT INTO t VALUES (1)", "victim_db"), "");
  test::TempDir tools;
  const std::string refuse = tools.Sub("refuse-drop");
  std::ofstream(refuse) << "";
  config_.PsqlPath = refusingPsql(tools, refuse);
  // Makes a genuine leftover: the verification succeeds, its drop is refused, and the database
  // stays together with its record. The refuse file must exist when this is called.
  auto leaveBehind = [&](int64_t id, const std::string& db) {
    RestoreJob job = pgJob(id, "src.backup", db);
    job.IsAutoVerify = true;
    execute(job);
    EXPECT_EQ(report(), success(id));
    EXPECT_TRUE(server_->DatabaseExists(db));
  };
  // What an agent start does with records: they now belong to an earlier run and the cleanup goes
  // through them.
  auto restart = [&] {
    tasks::StartNewVerifyRunForTest();
    DropLeftoverVerificationDatabases(test::QuietEnv(RealProcessRunner(), SystemClock(), log_),
                                      config_);
  };

  // The attack as it was found: the record left behind is rewritten to name another
  // database, in the form the agent once wrote (everything but the password in the clear).
  leaveBehind(1201, "verify_edit");
  ASSERT_EQ(recordFiles().size(), 1u);
  const std::string file = recordFiles()[0];
  const std::string oid = oidOf("verify_edit");
  // The record holds the server's OID for the database, read back after CREATE, and not just the
  // name.
  EXPECT_EQ(tasks::ListVerifyDatabases()[0].db.identity, oid);
  // Names victim_db in the clear and carries the sealed text of the genuine record as its
  // password, so real sealed content stands next to a changed database name.
  nlohmann::json forged = {{"kind", "postgres"},
                           {"restore_id", 1201},
                           {"database", "victim_db"},
                           {"host", "127.0.0.1"},
                           {"port", server_->port},
                           {"login", server_->Role().login},
                           {"password", nlohmann::json::parse(test::ReadFileText(file))["sealed"]},
                           {"run", "earlier"}};
  // The genuine text is kept so that it can be written back unchanged after the edited record has
  // been tried.
  const std::string sealed = test::ReadFileText(file);
  ASSERT_TRUE(WritePrivateFile(file, forged.dump()).ok());
  // From here psql would carry out a DROP, so a database that survives does so because the agent
  // never asked for it.
  fs::remove(refuse);
  restart();
  EXPECT_TRUE(server_->DatabaseExists("victim_db"));
  EXPECT_EQ(rows("victim_db"), "1");
  EXPECT_TRUE(log_.Contains("Verification database record " + file +
                            " cannot be used (kept for the next start): damaged record: "));
  // Put back as the agent wrote it, the record drops its own database, and only that.
  ASSERT_TRUE(WritePrivateFile(file, sealed).ok());
  restart();
  EXPECT_FALSE(server_->DatabaseExists("verify_edit"));
  EXPECT_TRUE(server_->DatabaseExists("victim_db"));
  EXPECT_TRUE(recordFiles().empty());

  // The database the record names was dropped by someone else and the name given to a new
  // one: that one is not the agent's to drop.
  std::ofstream(refuse) << "";
  leaveBehind(1202, "verify_reused");
  const std::string before = oidOf("verify_reused");
  ASSERT_EQ(server_->Sql("DROP DATABASE verify_reused"), "");
  ASSERT_EQ(server_->Sql("CREATE DATABASE verify_reused"), "");
  // The case depends on the new database having another OID, so this is asserted before the
  // cleanup is judged.
  ASSERT_NE(oidOf("verify_reused"), before);
  fs::remove(refuse);
  restart();
  EXPECT_TRUE(server_->DatabaseExists("verify_reused"));
  // The record goes although nothing was dropped: its own database no longer exists, so there is
  // nothing to try again.
  EXPECT_TRUE(recordFiles().empty());
  EXPECT_TRUE(log_.Contains(fmt::format(
      "[restore #1202] WARNING: database \"verify_reused\" on 127.0.0.1:{} is not the "
      "verification database the agent made (the server's identity of it differs): left alone",
      server_->port)));

  // Cut short between the record and CREATE: without an identity nothing proves whose a
  // database of that name is. It is left and named in the log; one that is not there just
  // lets its record go.
  for (const char* name : {"verify_unproven", "verify_never"}) {
    // The empty last field stands for a record written before CREATE had returned an identity.
    // pgJob is called only for the connection data it fills in.
    tasks::VerifyDatabase v{tasks::kVerifyPostgres, 1203, name, *pgJob(0, "", "").TargetSource, ""};
    ASSERT_TRUE(tasks::RecordVerifyDatabase(v).ok());
  }
  ASSERT_EQ(server_->Sql("CREATE DATABASE verify_unproven"), "");
  restart();
  EXPECT_TRUE(server_->DatabaseExists("verify_unproven"));
  // Both records are gone, also the one whose database was left in place; the warning in the log
  // is what remains of it.
  EXPECT_TRUE(recordFiles().empty());
  EXPECT_TRUE(log_.Contains("[restore #1203] WARNING: database \"verify_unproven\" on "));
  EXPECT_TRUE(
      log_.Contains("[restore #1203] verification database \"verify_never\" is gone "
                    "already"));
  // The databases the agent rightly left alone are removed here, since the server is shared with
  // the other tests.
  for (const char* db : {"victim_db", "verify_reused", "verify_unproven"}) {
    EXPECT_EQ(server_->Sql(std::string("DROP DATABASE ") + db), "");
  }
}

// The record may be removed only when the server itself said that CREATE DATABASE failed. When
// psql ends without such an answer the database may exist, so the record has to stay.
TEST_F(RestoreTest, AnUnknownCreateOutcomeKeepsTheRecord) {
  test::TempDir tools;
  // CREATE DATABASE runs for real; then psql ends as the case says.
  struct Case {
    // Serves as the database name and as part of the script's file name.
    const char* name;
    const char* after;  // shell run after the real psql
    // True when the ending leaves the outcome open: psql killed by a signal, or exit status 2, its
    // code for a lost connection. An ERROR with exit status 1 counts as the server's own answer.
    bool kept;
  } cases[] = {
      {"verify_killed_psql", "kill -9 $$", true},
      {"verify_lost_link", "echo 'server closed the connection unexpectedly' >&2; exit 2", true},
      {"verify_refused", "echo 'ERROR:  permission denied to create database' >&2; exit 1", false},
  };
  int64_t id = 1301;
  for (const Case& c : cases) {
    // For CREATE DATABASE the real psql runs first with its output discarded, and then the case's
    // ending takes over, so the exec line is never reached. Other statements fall through to it
    // and behave normally.
    config_.PsqlPath = script(tools, std::string("psql-") + c.name,
                              "for a in \"$@\"; do case \"$a\" in\n"
                              "  \"CREATE DATABASE\"*) '" +
                                  PgTestServer::Psql() + "' \"$@\" >/dev/null; " + c.after +
                                  ";;\n"
                                  "esac; done\n"
                                  "exec '" +
                                  PgTestServer::Psql() + "' \"$@\"\n");
    RestoreJob job = pgJob(id, "src.backup", c.name);
    job.IsAutoVerify = true;
    execute(job);
    const nlohmann::json r = report();
    EXPECT_EQ(r["status"], "failed") << c.name;
    EXPECT_NE(r.value("error_message", "").find("failed to create target database: "),
              std::string::npos)
        << r;
    EXPECT_EQ(recordFiles().size(), c.kept ? 1u : 0u) << c.name;
    EXPECT_EQ(log_.Contains(fmt::format("[restore #{}] whether CREATE DATABASE \"{}\" took "
                                        "effect is unknown: its record is kept for the next "
                                        "start",
                                        id, c.name)),
              c.kept)
        << c.name;
    // The next start finds the database, but no identity to prove it is the agent's.
    tasks::StartNewVerifyRunForTest();
    // The real psql is put back first, because the cleanup has to look the database up.
    config_.PsqlPath = PgTestServer::Psql();
    DropLeftoverVerificationDatabases(test::QuietEnv(RealProcessRunner(), SystemClock(), log_),
                                      config_);
    // Empty in all cases: a kept record is let go once the database has been named in the log, and
    // the refused case had none left.
    EXPECT_TRUE(recordFiles().empty());
    EXPECT_EQ(log_.Contains(fmt::format("[restore #{}] WARNING: database \"{}\" on 127.0.0.1:{} "
                                        "may be the verification database",
                                        id, c.name, server_->port)),
              c.kept)
        << c.name;
    // An empty result also proves that the database was there, so CREATE had taken effect whatever
    // psql's ending suggested.
    EXPECT_EQ(server_->Sql(std::string("DROP DATABASE ") + c.name), "");
    ++id;
  }
}

TEST_F(RestoreTest, LeftoverCleanupRunsBesideTheLoopWithAConnectTimeout) {
  ASSERT_EQ(server_->Sql("CREATE DATABASE verify_beside OWNER " + server_->Role().login), "");
  tasks::VerifyDatabase v{tasks::kVerifyPostgres, 1401, "verify_beside",
                          *pgJob(0, "", "").TargetSource, oidOf("verify_beside")};
  ASSERT_TRUE(tasks::RecordVerifyDatabase(v).ok());
  // A temporary file like one left by a record write that was cut short. The cleanup removes it
  // before it returns to the caller, while the drop goes on in the background.
  const std::string cut = work_->WriteFile("cvverify/verify-1402-ab.json.tmp", "{");
  tasks::StartNewVerifyRunForTest();
  test::TempDir tools;
  // The script writes to a side file and renames it to seen, so once seen exists its content is
  // complete. It then waits for release, at most 3000 times 0.02 seconds or about a minute, so a
  // failed test does not leave it hanging for good.
  const std::string seen = tools.Sub("seen"), release = tools.Sub("release");
  // A psql that notes its connect timeout and then hangs as a dead server would, until the
  // test lets it go.
  config_.PsqlPath =
      script(tools, "psql",
             "echo \"$PGCONNECT_TIMEOUT\" > '" + seen + ".x'; mv '" + seen + ".x' '" + seen +
                 "'\n"
                 "i=0; while [ ! -e '" +
                 release +
                 "' ] && [ $i -lt 3000 ]; do sleep 0.02; i=$((i+1)); done\n"
                 "exec '" +
                 PgTestServer::Psql() + "' \"$@\"\n");
  StartLeftoverVerificationCleanup(test::QuietEnv(RealProcessRunner(), SystemClock(), log_),
                                   config_);
  // Back while the server still hangs: the first check-in is not held.
  EXPECT_FALSE(PathExists(cut));
  ASSERT_TRUE(test::WaitUntil([&] { return PathExists(seen); }));
  // psql is still held by the script, so the drop cannot have happened yet.
  EXPECT_TRUE(server_->DatabaseExists("verify_beside"));
  // PGCONNECT_TIMEOUT is libpq's limit in seconds for making a connection. It keeps a dead server
  // from holding the cleanup indefinitely.
  EXPECT_EQ(TrimSpace(test::ReadFileText(seen)), "15");
  std::ofstream(release) << "";
  // The drop finishes on another thread, so its log line is polled for. Waiting also keeps the
  // test's objects alive while that work still uses them.
  EXPECT_TRUE(test::WaitUntil([&] {
    return log_.Contains(
        "[restore #1401] verification database \"verify_beside\" "
        "dropped");
  }));
  EXPECT_FALSE(server_->DatabaseExists("verify_beside"));
  EXPECT_TRUE(recordFiles().empty());
}

TEST_F(RestoreTest, ARecordsFolderOpenToOthersIsRefusedWithALogLine) {
  const std::string records = tasks::verifyRecordsDir();
  fs::create_directories(records);
  // Set after the folder was made, because the mode given at creation is narrowed by the umask.
  fs::permissions(records, fs::perms::all);
  RestoreJob job = pgJob(1501, "src.backup", "verify_open");
  job.IsAutoVerify = true;
  execute(job);
  // Without a record a crash would leave a database nobody knows of, so the job fails before
  // CREATE DATABASE instead of going on unrecorded.
  EXPECT_EQ(report(), failed(1501,
                             "cannot record the verification database before creating "
                             "it: the records folder " +
                                 records +
                                 " is open to other users (mode 0777): refused; check "
                                 "what it holds, then make it private (chmod 700) or "
                                 "remove it"));
  EXPECT_FALSE(server_->DatabaseExists("verify_open"));
  // The same folder is refused for reading as well, so records that others could have placed there
  // lead to no drop.
  DropLeftoverVerificationDatabases(test::QuietEnv(RealProcessRunner(), SystemClock(), log_),
                                    config_);
  EXPECT_TRUE(log_.Contains("Verification database records are not used: the records folder " +
                            records + " is open to other users (mode 0777): refused"));
  // The agent leaves the mode as it found it; making the folder private is up to the operator, as
  // the error text says.
  EXPECT_EQ(fs::status(records).permissions() & fs::perms::all, fs::perms::all);
}


// The verification restore reads the database it made back with the real pg_amcheck: clean
// copies pass with their row counts logged, an index damaged on disk fails the report, and a
// login that may not create amcheck keeps the restore's own verdict.
TEST_F(RestoreTest, VerificationRestoresAreCheckedByTheDatabase) {
  // Takes the job by value and returns the changed copy. The superuser is needed because creating
  // the amcheck extension is not open to ordinary roles.
  auto asSuper = [&](RestoreJob job) {
    job.IsAutoVerify = true;
    job.TargetSource->Login = server_->Super().login;
    job.TargetSource->Password = server_->SuperPassword();
    return job;
  };
  // A name that reads like a switch stays the database's name.
  execute(asSuper(pgJob(1601, "src.backup", "-h verify")));
  EXPECT_EQ(report(), success(1601));
  EXPECT_TRUE(log_.Contains("[restore #1601] pg_restore took "));
  // The database name follows "--" on pg_amcheck's command line, as the argument list checked
  // further down shows, so "-h verify" is not parsed as an option.
  EXPECT_TRUE(log_.Contains(
      "[restore #1601] pg_amcheck found no corruption (heap and B-tree indexes), took "));
  EXPECT_TRUE(log_.Contains("[restore #1601] table public.t: 250 rows"));
  EXPECT_TRUE(log_.Contains("[restore #1601] 1 tables counted"));
  EXPECT_TRUE(log_.Contains("[restore #1601] integrity check and row counts took "));
  EXPECT_FALSE(server_->DatabaseExists("-h verify"));

  // pg_restore builds the index straight onto disk, so garbage written into its file before
  // pg_amcheck runs is what the server reads.
  test::TempDir tools;
  // Notes its arguments, takes the last one as the database and asks the server for the index
  // file. One block of 8192 random bytes goes to block 1, because block 0 of a B-tree is only its
  // metapage; conv=notrunc keeps the rest of the file. Then the real tool runs with the same
  // arguments. Exit status 9 marks a failed preparation.
  config_.PgAmcheckPath = script(
      tools, "pg_amcheck",
      "printf '%s\\n' \"$@\" > \"" + tools.Sub("args") + "\"\n"
      "for a; do db=$a; done\n"
      "f=$(\"" + PgTestServer::Psql() + "\" -X -t -A -h 127.0.0.1 -p " +
          std::to_string(server_->port) + " -U " + server_->Super().login +
          " -d \"$db\" -c \"SELECT current_setting('data_directory') || '/' || "
          "pg_relation_filepath('t_pkey')\") || exit 9\n"
          "head -c 8192 /dev/urandom | dd of=\"$f\" bs=8192 seek=1 conv=notrunc 2>/dev/null || "
          "exit 9\n"
          "exec \"" + test::PgCluster::Tool("pg_amcheck") + "\" \"$@\"\n");
  execute(asSuper(pgJob(1602, "src.backup", "verify_damaged")));
  nlohmann::json j = report();
  EXPECT_EQ(j["status"], "failed");
  const std::string text = j.value("error_message", "");
  EXPECT_EQ(text.rfind("the restored database failed its integrity check (pg_amcheck): ", 0), 0u)
      << text;
  // The finding must name the index that was overwritten; a failure for another reason would not.
  EXPECT_NE(text.find("t_pkey"), std::string::npos) << text;
  EXPECT_TRUE(log_.Contains("[restore #1602] pg_amcheck found corruption, took "));
  // The password only in the environment (the stand-in's own psql found it there).
  EXPECT_EQ(test::ReadFileText(tools.Sub("args")),
            fmt::format("-h\n127.0.0.1\n-p\n{}\n-U\n{}\n--no-password\n--heapallindexed\n--\n"
                        "verify_damaged\n",
                        server_->port, server_->Super().login));
  // A failed check does not keep the database: it was created by this run and is dropped like a
  // good one.
  EXPECT_FALSE(server_->DatabaseExists("verify_damaged"));

  // A login that may not create the extension, and a pg_amcheck that is not there: not
  // checked, logged, and the restore's own verdict stands.
  config_.PgAmcheckPath = test::PgCluster::Tool("pg_amcheck");
  RestoreJob plain = pgJob(1603, "src.backup", "verify_plain");
  plain.IsAutoVerify = true;
  execute(plain);
  EXPECT_EQ(report(), success(1603));
  EXPECT_TRUE(log_.Contains("[restore #1603] the integrity check could not run (the amcheck "
                            "extension could not be created: "));
  // The row counts do not depend on the extension, so they are still taken when the integrity
  // check cannot run.
  EXPECT_TRUE(log_.Contains("[restore #1603] table public.t: 250 rows"));
  config_.PgAmcheckPath = tools.Sub("no-such-pg_amcheck");
  execute(asSuper(pgJob(1604, "src.backup", "verify_no_tool")));
  EXPECT_EQ(report(), success(1604));
  EXPECT_TRUE(log_.Contains("[restore #1604] the integrity check could not run (pg_amcheck did "
                            "not start: "));

  // Makes sure the clean result of the first restore came from a check that really ran.
  EXPECT_FALSE(log_.Contains("[restore #1601] the integrity check could not run"));

  // Out of time: a pg_amcheck that hangs is cut off at the limit (cut to a second here), and
  // the copy counts as not checked.
  config_.PgAmcheckPath = script(tools, "pg_amcheck_hangs", "exec sleep 600\n");
  // Caps a process at one second. The routing runner below applies this only to the hanging
  // script, chosen by its program name, so psql and pg_restore keep their normal limits.
  test::CappedRunner quick(RealProcessRunner(), 1s);
  test::RoutingRunner hangsQuickly("pg_amcheck_hangs", quick);
  runner_ = &hangsQuickly;
  execute(asSuper(pgJob(1605, "src.backup", "verify_hung")));
  runner_ = &RealProcessRunner();
  EXPECT_EQ(report(), success(1605));
  // The message names the agent's own limit of two hours, not the one second of the capped runner.
  EXPECT_TRUE(log_.Contains("[restore #1605] integrity check not finished within 2h0m0s: the "
                            "database is not checked, the restore's own verdict stands"));
  EXPECT_TRUE(log_.Contains("[restore #1605] table public.t: 250 rows"));
  EXPECT_FALSE(server_->DatabaseExists("verify_hung"));
}

// A heap page damaged for real: the stand-in pg_amcheck stops the test's own cluster once
// the database is restored, writes garbage over the tuples of the table's first page (so
// the server reads the damage from disk, not its buffers), starts the cluster again with
// the options it had and runs the real pg_amcheck, which must fail the report.
TEST_F(RestoreTest, AHeapPageDamagedOnDiskFailsTheVerificationRestore) {
  test::TempDir tools;
  // pg_ctl refuses to run as root, so the script's as() switches to the postgres user in that case
  // and otherwise calls it directly.
  const std::string pgCtl = test::PgCluster::Tool("pg_ctl");
  // CHECKPOINT writes the table out before its file is changed. A page has 8192 bytes and tuples
  // are filled in from its end, so 4096 bytes of 0xFF at offset 4096 hit tuples and leave the page
  // header and line pointers intact. The start options are read before the stop; reusing them
  // brings the cluster back on the same port, which server_ still points to.
  config_.PgAmcheckPath = script(
      tools, "pg_amcheck",
      "for a; do db=$a; done\n"
      "as() { if [ \"$(id -u)\" = 0 ]; then runuser -u postgres -- \"$@\"; else \"$@\"; fi; }\n"
      "q() { \"" + PgTestServer::Psql() + "\" -X -t -A -h 127.0.0.1 -p " +
          std::to_string(server_->port) + " -U " + server_->Super().login +
          " -d \"$db\" -c \"$1\"; }\n"
          "dir=$(q 'SHOW data_directory') || exit 9\n"
          "f=\"$dir/$(q \"SELECT pg_relation_filepath('t')\")\" || exit 9\n"
          "q CHECKPOINT >/dev/null || exit 9\n"
          // The server's own command line, without the program's name.
          "opts=$(sed 's/^[^ ]* //' \"$dir/postmaster.opts\")\n"
          "as \"" + pgCtl + "\" -D \"$dir\" -m fast -w stop >/dev/null || exit 9\n"
          "head -c 4096 /dev/zero | tr '\\000' '\\377' | "
          "dd of=\"$f\" bs=4096 seek=1 count=1 conv=notrunc 2>/dev/null || exit 9\n"
          "as \"" + pgCtl + "\" -D \"$dir\" -l \"$dir/../server.log\" -w -t 60 -o \"$opts\" "
          "start >/dev/null || exit 9\n"
          "exec \"" + test::PgCluster::Tool("pg_amcheck") + "\" \"$@\"\n");
  // Runs as the superuser for the same reason as in the test above: amcheck must be created in the
  // restored database.
  RestoreJob job = pgJob(1701, "src.backup", "verify_heap");
  job.IsAutoVerify = true;
  job.TargetSource->Login = server_->Super().login;
  job.TargetSource->Password = server_->SuperPassword();
  execute(job);
  nlohmann::json j = report();
  EXPECT_EQ(j["status"], "failed") << j;
  const std::string text = j.value("error_message", "");
  EXPECT_EQ(text.rfind("the restored database failed its integrity check (pg_amcheck): ", 0), 0u)
      << text;
  // Block 0 is the page that was written to, so the reported place confirms that this damage was
  // found and not something else.
  EXPECT_NE(text.find("heap table \"verify_heap.public.t\", block 0"), std::string::npos) << text;
  EXPECT_TRUE(log_.Contains("[restore #1701] pg_amcheck found corruption, took "));
  // The cluster is back for the other tests, and the damaged database is gone.
  EXPECT_FALSE(server_->DatabaseExists("verify_heap"));
  // Counting the source table shows that the cluster answers again and that the other databases
  // came through the restart.
  EXPECT_EQ(rows("src"), "250");
}

}  // namespace
}  // namespace cvagent::restore
