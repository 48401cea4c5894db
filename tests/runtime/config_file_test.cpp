/*
 * Feeds configuration text to the loader, through a real file with LoadConfig or directly with
 * ParseConfigText, and checks the values or the error that come back. Some keys land in the
 * returned Config, others in global settings such as freeSpaceCheckOff, and TEMP_DIR in both. The
 * globals outlive a load, so several tests reset them at the end, and the tests of the true/false
 * keys first set them to the opposite of what they expect. Most tests walk a table of cases and
 * print the case with a failure.
 */
#include "runtime/config_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <regex>
#include <set>

#include "common/bwlimit.h"
#include "common/fs.h"
#include "common/paths.h"
#include "common/settings.h"
#include "support/temp_dir.h"

namespace cvagent::runtime {
namespace {

using test::TempDir;

// The smallest text that loads. Cases append their lines straight to it, so it has to end with a
// line feed.
const std::string kBase = "SERVER_URL=https://srv\nAPI_KEY=k\n";

Result<Config> load(const TempDir& dir, const std::string& content) {
  dir.WriteFile(kConfigFileName, content);
  return LoadConfig(dir.path());
}

TEST(ConfigTest, FileSyntaxCases) {
  struct Case {
    const char* name;
    std::string content;
    std::string wantURL;
    std::string wantKey;
    std::string wantFingerprint;
  };
  // Blanks are trimmed first, then one quote is taken off each end, and the two need not match.
  // That is why ' AB ' keeps its inner blanks and "a"b" becomes a"b. Only the first equals sign
  // splits a line, so a=b survives as a value. A hash starts a comment only at the beginning of a
  // line, after optional blanks. A byte order mark must be skipped, or the first key would not be
  // recognised.
  const Case cases[] = {
      {"plain", kBase, "https://srv", "k", ""},
      {"bom", "\xEF\xBB\xBF" + kBase, "https://srv", "k", ""},
      {"crlf", "SERVER_URL=https://srv\r\nAPI_KEY=k\r\n", "https://srv", "k", ""},
      {"no final line end", "SERVER_URL=https://srv\nAPI_KEY=k", "https://srv", "k", ""},
      {"blanks around", "  SERVER_URL =  https://srv  \n\tAPI_KEY\t=\tk\t\n", "https://srv", "k",
       ""},
      {"double quotes", "SERVER_URL=\"https://srv\"\nAPI_KEY=k\n", "https://srv", "k", ""},
      {"mixed quotes", "SERVER_URL=\"https://srv'\nAPI_KEY='k'\n", "https://srv", "k", ""},
      {"blank inside quotes kept", kBase + "SERVER_CERT_FINGERPRINT=' AB '\n", "https://srv", "k",
       " AB "},
      {"hash after value stays", "SERVER_URL=https://srv #main\nAPI_KEY=k\n", "https://srv #main",
       "k", ""},
      {"comment line with key", kBase + "# SERVER_URL=https://other\n", "https://srv", "k", ""},
      {"indented comment", kBase + "   # API_KEY=x\n", "https://srv", "k", ""},
      {"lower-case key ignored", kBase + "server_url=https://other\n", "https://srv", "k", ""},
      {"last wins", kBase + "API_KEY=second\n", "https://srv", "second", ""},
      {"line without equals ignored", "garbage line\n" + kBase, "https://srv", "k", ""},
      {"equals inside value", kBase + "SERVER_CERT_FINGERPRINT=a=b\n", "https://srv", "k", "a=b"},
      {"quotes inside kept", "SERVER_URL=https://srv\nAPI_KEY=\"a\"b\"\n", "https://srv", "a\"b",
       ""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto cfg = load(dir, c.content);
    ASSERT_TRUE(cfg.ok()) << c.name << ": " << cfg.error().Message();
    EXPECT_EQ(cfg->ServerURL, c.wantURL) << c.name;
    EXPECT_EQ(cfg->APIKey, c.wantKey) << c.name;
    EXPECT_EQ(cfg->ServerCertFingerprint, c.wantFingerprint) << c.name;
  }
}

TEST(ConfigTest, Integers) {
  struct Case {
    const char* interval;
    const char* dumps;
    int64_t wantInterval;
    int64_t wantDumps;
  };
  // A null leaves the line out, while "" writes the key with no value. The whole value must be a
  // decimal integer, a plus sign being allowed, so 30s, 2.5 and "3 0" fall back to the defaults 60
  // and 1. Zero and negative numbers do so too, even the lowest 64-bit one, which can be read.
  // There is no cap at the top for these rows: 99999 dumps stay 99999.
  const Case cases[] = {
      {nullptr, nullptr, 60, 1}, {"0", "0", 60, 1},     {"-5", "4", 60, 4},
      {"abc", "", 60, 1},        {"30s", "2.5", 60, 1}, {"+30", "+2", 30, 2},
      {"3 0", "1", 60, 1},       {"90", "99999", 90, 99999},
      {"99999999999999999999", "-9223372036854775808", 60, 1},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::string content = kBase;
    if (c.interval) content += std::string("CHECKIN_INTERVAL_SEC=") + c.interval + "\n";
    if (c.dumps) content += std::string("MAX_CONCURRENT_DUMPS=") + c.dumps + "\n";
    auto cfg = load(dir, content);
    ASSERT_TRUE(cfg.ok());
    EXPECT_EQ(cfg->CheckinIntervalSec, c.wantInterval) << (c.interval ? c.interval : "absent");
    EXPECT_EQ(cfg->MaxConcurrentDumps, c.wantDumps) << (c.dumps ? c.dumps : "absent");
  }
  // The parser alone accepts the full 64-bit range and knows nothing of the positive-only rule.
  // One past the maximum gives the fallback 7 and is not clamped.
  EXPECT_EQ(parseIntOrDefault("9223372036854775807", 1), INT64_MAX);
  EXPECT_EQ(parseIntOrDefault("-9223372036854775808", 1), INT64_MIN);
  EXPECT_EQ(parseIntOrDefault("9223372036854775808", 7), 7);
  EXPECT_EQ(parseIntOrDefault("+", 7), 7);
  // A signed zero is a valid number, so the result is 0 and not the fallback.
  EXPECT_EQ(parseIntOrDefault("-0", 7), 0);
}

TEST(ConfigTest, Errors) {
  struct Case {
    const char* name;
    std::string content;
    std::string wantPrefix;
  };
  // One byte more than the longest line that loads, which is tried after the loop. X is not a
  // setting, so nothing but the length can cause the error.
  const std::string longLine = "X=" + std::string(65534, 'a') + "\n";  // 65,537 with the LF
  // The URL is checked before the key, so an empty file complains about the URL. Quotes are
  // removed before the test for emptiness, which makes "" the same as no value.
  const Case cases[] = {
      {"no url", "API_KEY=k\n", "SERVER_URL is not set in "},
      {"both missing", "", "SERVER_URL is not set in "},
      {"no key", "SERVER_URL=https://srv\n", "API_KEY is not set in "},
      {"empty quotes count as unset", "SERVER_URL=https://srv\nAPI_KEY=\"\"\n",
       "API_KEY is not set in "},
      {"url in a comment only", "#SERVER_URL=https://srv\nAPI_KEY=k\n",
       "SERVER_URL is not set in "},
      {"long line", kBase + longLine, "reading "},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto cfg = load(dir, c.content);
    ASSERT_FALSE(cfg.ok()) << c.name;
    const std::string file = paths::Join(dir.path(), kConfigFileName);
    // Finding the text at position 0 means the message starts with it. The file's full path must
    // follow the prefix directly, so the operator can see which file was read.
    EXPECT_EQ(cfg.error().Message().rfind(c.wantPrefix + file, 0), 0u)
        << c.name << ": " << cfg.error().Message();
  }
  // 65,535 bytes and the line feed fit exactly.
  TempDir ok;
  // Two bytes for "X=" and 65,533 letters make the 65,535.
  auto cfg = load(ok, kBase + "X=" + std::string(65533, 'a') + "\n");
  EXPECT_TRUE(cfg.ok());

  TempDir missing;
  auto none = LoadConfig(missing.path());
  ASSERT_FALSE(none.ok());
  const std::string file = paths::Join(missing.path(), kConfigFileName);
  EXPECT_EQ(none.error().Message().rfind("cannot open " + file + ": ", 0), 0u)
      << none.error().Message();
  // The reason after the colon comes from the system and differs between platforms, so the test
  // asks only that there is one.
  EXPECT_GT(none.error().Message().size(), ("cannot open " + file + ": ").size());
}

TEST(ConfigTest, DefaultsAndSettings) {
  TempDir dir;
  auto cfg = load(dir, kBase +
                           "TEMP_DIR=  /data/work \nMSSQL_BACKUP_DIR= /mssql \n"
                           "MSSQL_GROUP= sql \n");
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg->SevenZipPath, paths::Join(dir.path(), ToolFileName("7za")));
  EXPECT_EQ(cfg->LogFilePath, paths::Join(dir.path(), "cvagent.log"));
  // With no PGDUMP_PATH there is no folder to derive the other tools from, so their paths stay
  // empty.
  EXPECT_EQ(cfg->PsqlPath, "");
  EXPECT_EQ(cfg->PgRestorePath, "");
  EXPECT_EQ(cfg->TempDir, "/data/work");  // file-format trimming only
  // TEMP_DIR is stored twice, in the Config and in this global; the two must agree.
  EXPECT_EQ(tempDirSetting, "/data/work");
  EXPECT_EQ(mssqlBackupDirSetting, "/mssql");
  EXPECT_EQ(mssqlGroupSetting, "sql");

  TempDir dir2;
  auto cfg2 = load(dir2, kBase + "PGDUMP_PATH=" + paths::Join("/opt/pg/16/bin", "pg_dump") + "\n");
  ASSERT_TRUE(cfg2.ok());
  // The sibling tools are looked for in the folder of pg_dump, under the platform's own file name
  // for each.
  EXPECT_EQ(cfg2->PsqlPath, paths::Join("/opt/pg/16/bin", ToolFileName("psql")));
  EXPECT_EQ(cfg2->PgRestorePath, paths::Join("/opt/pg/16/bin", ToolFileName("pg_restore")));
  // This file has no TEMP_DIR, and loading it clears the value left by the first load.
  EXPECT_EQ(tempDirSetting, "");

  TempDir dir3;
  auto cfg3 = load(dir3, kBase + "PGDUMP_PATH=pg_dump\nPSQL_PATH=/x/psql\n");
  ASSERT_TRUE(cfg3.ok());
  // A path given outright wins over the one derived from pg_dump.
  EXPECT_EQ(cfg3->PsqlPath, "/x/psql");
  // A bare pg_dump has no folder part, so the derived names are bare as well.
  EXPECT_EQ(cfg3->PgRestorePath, ToolFileName("pg_restore"));
  EXPECT_EQ(cfg3->PgAmcheckPath, ToolFileName("pg_amcheck"));
  EXPECT_EQ(cfg2->PgAmcheckPath, paths::Join("/opt/pg/16/bin", ToolFileName("pg_amcheck")));
  EXPECT_EQ(cfg->PgAmcheckPath, "");

  // pg_amcheck follows pg_restore; the check's time limit is bounded both ways.
  TempDir dir4;
  auto cfg4 = load(dir4, kBase + "PGDUMP_PATH=/a/pg_dump\nPGRESTORE_PATH=" +
                             paths::Join("/b", "pg_restore") + "\n");
  ASSERT_TRUE(cfg4.ok());
  // The two tools lie in different folders here, /a and /b, which shows whose folder is used.
  EXPECT_EQ(cfg4->PgAmcheckPath, paths::Join("/b", ToolFileName("pg_amcheck")));
  EXPECT_EQ(cfg4->VerifyCheckTimeoutMin, 120);
  // Zero, negative and unreadable values give the default of 120 minutes. The last value is a
  // valid 64-bit number, so it is read and then cut to the maximum of 2880 minutes, two days.
  for (auto [text, minutes] : std::vector<std::pair<std::string, int64_t>>{
           {"30", 30}, {"0", 120}, {"-5", 120}, {"soon", 120}, {"99999999999999", 2880}}) {
    TempDir d;
    auto c = load(d, kBase + "VERIFY_CHECK_TIMEOUT_MIN=" + text + "\n");
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c->VerifyCheckTimeoutMin, minutes) << text;
  }
}

TEST(ConfigTest, WindowsPgDumpFolder) {
  // The expected results need backslash separators and .exe names, which apply only where Windows
  // paths are native.
  if (paths::Native() != paths::Flavor::kWindows) GTEST_SKIP() << "Windows paths only";
  EXPECT_EQ(defaultPsqlPath("C:\\PG\\16\\bin\\pg_dump.exe"), "C:\\PG\\16\\bin\\psql.exe");
  EXPECT_EQ(defaultPgRestorePath("C:\\PG\\16\\bin\\pg_dump.exe"),
            "C:\\PG\\16\\bin\\pg_restore.exe");
  // Without a folder in the given path, the result has none either.
  EXPECT_EQ(defaultPsqlPath("pg_dump.exe"), "psql.exe");
}

TEST(ConfigTest, RcloneBesideTheAgent) {
  TempDir dir;
  rcloneBinaryPath = "rclone";
  InitRcloneBinaryPath(dir.path());
  // Nothing lies in the folder yet, so the bare name is left as it was.
  EXPECT_EQ(rcloneBinaryPath, "rclone");
  // An empty file is enough, because the program is only looked for and not run.
  const std::string beside = dir.WriteFile(ToolFileName("rclone"), "");
  InitRcloneBinaryPath(dir.path());
  EXPECT_EQ(rcloneBinaryPath, beside);
  // The path is global; later tests get the bare name back.
  rcloneBinaryPath = "rclone";
}

// The sample shipped in the packages: it loads as it stands, it names every setting the
// agent reads and nothing else, and each key in it, once given a value, reaches its setting.
TEST(ConfigTest, ShippedSampleNamesEverySettingAndLoads) {
  std::string file = CV_SOURCE_DIR "/config/cvagent.cfg.sample";
#ifdef _WIN32
  // Wine shows the root of the Linux file system as drive Z:, so an absolute source path needs
  // that prefix to open.
  if (file[0] == '/') file = "Z:" + file;  // built on Linux, run under Wine
#endif
  const std::string sample = test::ReadFileText(file);
  // A wrong path should fail here and not as a puzzling parse error further on.
  ASSERT_FALSE(sample.empty());
  TempDir dir;
  // The temporary folder stands for the agent's own, so the default log and 7za paths checked
  // below must lie in it.
  auto cfg = ParseConfigText(sample, dir.path());
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->ServerURL, "https://backup.example.com");
  EXPECT_EQ(cfg->CheckinIntervalSec, 60);
  EXPECT_EQ(cfg->MaxConcurrentDumps, 1);
  EXPECT_EQ(cfg->LogFilePath, paths::Join(dir.path(), "cvagent.log"));
  EXPECT_EQ(cfg->SevenZipPath, paths::Join(dir.path(), ToolFileName("7za")));
  EXPECT_EQ(cfg->ServerCertFingerprint, "");

  using Read = std::function<std::string(const Config&)>;
  // Maps each key to a reader that turns the stored setting back into the text of the file, so one
  // comparison serves all types. FREE_SPACE_CHECK is stored inverted: a set flag reads as "false".
  // A new setting needs an entry here as well as a line in the sample.
  const std::map<std::string, Read> settings = {
      {"SERVER_URL", [](const Config& c) { return c.ServerURL; }},
      {"API_KEY", [](const Config& c) { return c.APIKey; }},
      {"SERVER_CERT_FINGERPRINT", [](const Config& c) { return c.ServerCertFingerprint; }},
      {"CHECKIN_INTERVAL_SEC",
       [](const Config& c) { return std::to_string(c.CheckinIntervalSec); }},
      {"MAX_CONCURRENT_DUMPS",
       [](const Config& c) { return std::to_string(c.MaxConcurrentDumps); }},
      {"PGDUMP_PATH", [](const Config& c) { return c.PgDumpPath; }},
      {"PSQL_PATH", [](const Config& c) { return c.PsqlPath; }},
      {"PGRESTORE_PATH", [](const Config& c) { return c.PgRestorePath; }},
      {"PGAMCHECK_PATH", [](const Config& c) { return c.PgAmcheckPath; }},
      {"VERIFY_CHECK_TIMEOUT_MIN",
       [](const Config& c) { return std::to_string(c.VerifyCheckTimeoutMin); }},
      {"SEVENZIP_PATH", [](const Config& c) { return c.SevenZipPath; }},
      {"LOG_FILE_PATH", [](const Config& c) { return c.LogFilePath; }},
      {"TEMP_DIR", [](const Config& c) { return c.TempDir; }},
      {"MSSQL_BACKUP_DIR", [](const Config&) { return mssqlBackupDirSetting; }},
      {"MSSQL_GROUP", [](const Config&) { return mssqlGroupSetting; }},
      {"LANDING_CHECK",
       [](const Config&) { return std::string(landingCheckSizeOnly ? "size" : "full"); }},
      {"REPORT_SHA256",
       [](const Config&) { return std::string(reportSha256Setting ? "true" : "false"); }},
      {"RECHECK_COPIES",
       [](const Config&) { return std::string(recheckCopiesSetting ? "true" : "false"); }},
      {"FREE_SPACE_CHECK",
       [](const Config&) { return std::string(freeSpaceCheckOff ? "false" : "true"); }},
      {"UPLOAD_LIMIT", [](const Config&) { return uploadLimitSetting.text; }},
      {"DOWNLOAD_LIMIT", [](const Config&) { return downloadLimitSetting.text; }},
  };
  // Keys with a fixed set of values get the one that is not the default.
  const std::map<std::string, std::string> choice = {{"LANDING_CHECK", "size"},
                                                     {"REPORT_SHA256", "true"},
                                                     {"RECHECK_COPIES", "true"},
                                                     {"FREE_SPACE_CHECK", "false"},
                                                     {"UPLOAD_LIMIT", "08:00,4M 18:00,off"},
                                                     {"DOWNLOAD_LIMIT", "Mon-00:00,512k"}};
  std::set<std::string> named;
  // Matches a key in use and one commented out with a hash directly before it. Prose comments,
  // with a blank after the hash, do not match.
  const std::regex keyLine(R"(^#?([A-Z][A-Z0-9_]*)=(.*)$)");
  for (size_t at = 0; at < sample.size();) {
    const size_t end = sample.find('\n', at);
    const std::string line =
        sample.substr(at, end == std::string::npos ? std::string::npos : end - at);
    // A last line without a line feed is still handled: the position jumps to the end of the text
    // and the loop stops.
    at = end == std::string::npos ? sample.size() : end + 1;
    std::smatch m;
    if (!std::regex_match(line, m, keyLine)) continue;
    const std::string key = m[1];
    named.insert(key);
    SCOPED_TRACE(key);
    auto it = settings.find(key);
    ASSERT_NE(it, settings.end()) << "the sample names a key the agent does not read";
    // A key takes its value from the table above if it is listed there. Otherwise names containing
    // _SEC, _DUMPS or _MIN get 7, which differs from the defaults 60, 1 and 120, and the rest get
    // a text made from their own name, so PSQL_PATH becomes /set/PSQL_PATH and two mixed-up keys
    // cannot pass.
    const std::string value =
        choice.count(key) != 0 ? choice.at(key)
        : key.find("_SEC") != std::string::npos || key.find("_DUMPS") != std::string::npos ||
                key.find("_MIN") != std::string::npos
            ? "7"
            : "/set/" + key;
    // The last line for a key wins, so appending overrides whatever the sample sets. This relies
    // on the sample ending with a line feed; otherwise the new line would run into its last one.
    auto set = ParseConfigText(sample + key + "=" + value + "\n", dir.path());
    ASSERT_TRUE(set) << set.error().Message();
    EXPECT_EQ(it->second(*set), value);
  }
  std::set<std::string> all;
  for (const auto& [key, read] : settings) all.insert(key);
  // The loop has already refused keys without a reader; equality also catches a reader whose key
  // the sample does not mention.
  EXPECT_EQ(named, all) << "every setting is in the sample";
  // Each parse above wrote these globals, so they go back to their defaults before other tests
  // run.
  tempDirSetting.clear();
  mssqlBackupDirSetting.clear();
  mssqlGroupSetting.clear();
  landingCheckSizeOnly = false;
  reportSha256Setting = false;
  recheckCopiesSetting = false;
  uploadLimitSetting = {};
  downloadLimitSetting = {};
  freeSpaceCheckOff = false;
}

// The free-space check is on unless turned off in so many words; a misspelt value is refused
// rather than read as either.
TEST(ConfigTest, FreeSpaceCheckKey) {
  TempDir dir;
  const std::string base = "SERVER_URL=https://x\nAPI_KEY=k\n";
  struct Case {
    std::string lines;
    bool ok, off;
  };
  // Case and surrounding blanks do not matter, so " False " is accepted, but "off" is refused
  // although the bandwidth limits take that word.
  const Case cases[] = {
      {"", true, false},
      {"FREE_SPACE_CHECK=true\n", true, false},
      {"FREE_SPACE_CHECK= False \n", true, true},
      {"FREE_SPACE_CHECK=off\n", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines);
    // Starts from the opposite value, so the parser has to write the setting itself. That includes
    // the first row, where the key is absent and the default must replace an old value.
    freeSpaceCheckOff = !c.off;
    auto cfg = ParseConfigText(base + c.lines, dir.path());
    ASSERT_EQ(cfg.ok(), c.ok);
    if (!c.ok) {
      // The message repeats the refused value, here "off", so the operator can find it in the
      // file.
      EXPECT_THAT(cfg.error().Message(),
                  ::testing::HasSubstr("FREE_SPACE_CHECK must be true or false, not \"off\""));
      continue;
    }
    EXPECT_EQ(freeSpaceCheckOff, c.off);
  }
  // The failing row left the flag at its preset, so it is put back by hand.
  freeSpaceCheckOff = false;
}

// The landing check and the digest in the report: safe defaults, and a value the agent does
// not know is refused rather than read as either choice.
TEST(ConfigTest, LandingCheckAndReportedDigest) {
  TempDir dir;
  const std::string base = "SERVER_URL=https://x\nAPI_KEY=k\n";
  struct Case {
    std::string lines;
    bool ok, sizeOnly, sha;
  };
  // For refused rows only the error is checked, so their last two columns have no effect.
  const Case cases[] = {
      {"", true, false, false},
      {"LANDING_CHECK=full\nREPORT_SHA256=false\n", true, false, false},
      {"LANDING_CHECK= Size \nREPORT_SHA256=TRUE\n", true, true, true},
      {"LANDING_CHECK=none\n", false, false, false},
      {"REPORT_SHA256=yes please\n", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines);
    // Both settings start from the wrong value, so a row passes only if the parse sets them, by
    // key or by default.
    landingCheckSizeOnly = !c.sizeOnly;
    reportSha256Setting = !c.sha;
    auto cfg = ParseConfigText(base + c.lines, dir.path());
    ASSERT_EQ(cfg.ok(), c.ok);
    if (!c.ok) {
      // One matcher serves both refused rows, each of which breaks a different key.
      EXPECT_THAT(cfg.error().Message(),
                  ::testing::AnyOf(::testing::HasSubstr("LANDING_CHECK must be full or size"),
                                   ::testing::HasSubstr("REPORT_SHA256 must be true or false")));
      continue;
    }
    EXPECT_EQ(landingCheckSizeOnly, c.sizeOnly);
    EXPECT_EQ(reportSha256Setting, c.sha);
  }
  landingCheckSizeOnly = false;
  reportSha256Setting = false;
}

// The limits are read at start-up, and a limit that cannot be read stops the start with the
// key's name: the link the operator meant to spare is never filled by a typing error.
TEST(ConfigTest, BandwidthLimits) {
  TempDir dir;
  const std::string base = "SERVER_URL=https://x\nAPI_KEY=k\n";
  struct Case {
    std::string lines;
    const char* error;  // null: loads
    BytesPerSecond up, down;
  };
  // Suffixes are binary multiples: 10M is 10 << 20, or 10,485,760 bytes per second, and 512k is
  // 524,288. An absent key and "off" both give 0, meaning no limit. In the timetable row the error
  // quotes only the bad entry, "25:00,off", and not the valid 08:00,4M before it.
  const Case cases[] = {
      {"", nullptr, 0, 0},
      {"UPLOAD_LIMIT=10M\nDOWNLOAD_LIMIT=off\n", nullptr, 10 << 20, 0},
      {"UPLOAD_LIMIT=\"512k\"\nDOWNLOAD_LIMIT=2M\n", nullptr, 512 << 10, 2 << 20},
      {"UPLOAD_LIMIT=10MB/s\n", "UPLOAD_LIMIT: \"10MB/s\" is not a rate", 0, 0},
      {"DOWNLOAD_LIMIT=08:00,4M 25:00,off\n", "DOWNLOAD_LIMIT: \"25:00,off\" is not a timetable", 0,
       0},
      {"UPLOAD_LIMIT=4M:1M\n", "UPLOAD_LIMIT: \"4M:1M\" is not a rate", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines);
    // Both limits are cleared for each row, so a rate seen below cannot come from the row before.
    uploadLimitSetting = {};
    downloadLimitSetting = {};
    auto cfg = ParseConfigText(base + c.lines, dir.path());
    if (c.error != nullptr) {
      ASSERT_FALSE(cfg.ok());
      EXPECT_THAT(cfg.error().Message(), ::testing::HasSubstr(c.error));
      // Refused limits carry the same "reading " prefix as a line that is too long.
      EXPECT_THAT(cfg.error().Message(), ::testing::StartsWith("reading "));
      continue;
    }
    ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
    // The rows that load hold a single rate or none, not a timetable, so the moment asked about
    // makes no difference.
    EXPECT_EQ(uploadLimitSetting.RateAt(0), c.up);
    EXPECT_EQ(downloadLimitSetting.RateAt(0), c.down);
  }
  // Clears the limits so that later tests run without one.
  uploadLimitSetting = {};
  downloadLimitSetting = {};
}

}  // namespace
}  // namespace cvagent::runtime
