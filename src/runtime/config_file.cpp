#include "runtime/config_file.h"

#include <charconv>
#include <map>

#include <fmt/format.h>

#include "common/bwlimit.h"
#include "common/fs.h"
#include "common/gotext.h"
#include "common/lowercase.h"
#include "common/paths.h"
#include "common/settings.h"

namespace cvagent::runtime {
namespace {

constexpr size_t kMaxLine = 64 * 1024;

std::string trimQuotes(std::string_view v) {
  size_t b = 0, e = v.size();
  while (b < e && (v[b] == '"' || v[b] == '\'')) ++b;
  while (e > b && (v[e - 1] == '"' || v[e - 1] == '\'')) --e;
  return std::string(v.substr(b, e - b));
}

// Splits into key/value pairs; fails only on an over-long line.
Status parseLines(std::string_view text, std::map<std::string, std::string>& out) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = nl == std::string_view::npos ? text : text.substr(0, nl);
    // The limit counts the line end too: a line and its line feed must fit in 64 KiB.
    if (line.size() + 1 > kMaxLine) return Error("line longer than 64 KiB");
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    std::string trimmed = TrimSpace(line);
    if (trimmed.empty() || trimmed[0] == '#') continue;
    size_t eq = trimmed.find('=');
    if (eq == std::string::npos) continue;
    std::string key = TrimSpace(std::string_view(trimmed).substr(0, eq));
    std::string value = trimQuotes(TrimSpace(std::string_view(trimmed).substr(eq + 1)));
    out[key] = value;
  }
  return OkStatus();
}

std::string folderOf(const std::string& path) {
  const paths::Flavor f = paths::Native();
  size_t i = path.size();
  while (i > 0 && !paths::IsSeparator(path[i - 1], f)) --i;
  return paths::Clean(path.substr(0, i), f);
}

std::string besidePgDump(const std::string& pgDumpPath, std::string_view tool) {
  const std::string name = ToolFileName(tool);
  const paths::Flavor f = paths::Native();
  size_t i = pgDumpPath.size();
  while (i > 0 && !paths::IsSeparator(pgDumpPath[i - 1], f)) --i;
  // No folder part: the bare name, found through the search path when run.
  if (i == 0) return name;
  return paths::Join(folderOf(pgDumpPath), name);
}

}  // namespace

int64_t parseIntOrDefault(std::string_view text, int64_t def) {
  if (text.empty()) return def;
  std::string_view digits = text;
  bool negative = false;
  if (digits[0] == '+' || digits[0] == '-') {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return def;
  for (char c : digits) {
    if (c < '0' || c > '9') return def;
  }
  // Parse with the sign so that the most negative 64-bit value is still in range.
  std::string signedText = (negative ? "-" : "") + std::string(digits);
  int64_t value = 0;
  auto [ptr, ec] = std::from_chars(signedText.data(), signedText.data() + signedText.size(), value);
  if (ec != std::errc() || ptr != signedText.data() + signedText.size()) return def;
  return value;
}

std::string defaultPsqlPath(const std::string& pgDumpPath) {
  return besidePgDump(pgDumpPath, "psql");
}

std::string defaultPgRestorePath(const std::string& pgDumpPath) {
  return besidePgDump(pgDumpPath, "pg_restore");
}

void InitRcloneBinaryPath(const std::string& folder) {
  const std::string candidate = paths::Join(folder, ToolFileName("rclone"));
  if (PathExists(candidate)) rcloneBinaryPath = candidate;
}

Result<Config> LoadConfig(const std::string& folder) {
  const std::string file = paths::Join(folder, kConfigFileName);
  auto data = ReadWholeFile(file);
  if (!data) return Wrap(fmt::format("cannot open {}", file), data.error());
  return ParseConfigText(*data, folder);
}

Result<Config> ParseConfigText(std::string_view text, const std::string& folder) {
  const std::string file = paths::Join(folder, kConfigFileName);
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);

  std::map<std::string, std::string> values;
  if (auto st = parseLines(text, values); !st) {
    return Wrap(fmt::format("reading {}", file), st.error());
  }
  auto get = [&](const char* key) -> std::string {
    auto it = values.find(key);
    return it == values.end() ? std::string() : it->second;
  };

  Config c;
  c.CheckinIntervalSec = parseIntOrDefault(get("CHECKIN_INTERVAL_SEC"), 60);
  c.MaxConcurrentDumps = parseIntOrDefault(get("MAX_CONCURRENT_DUMPS"), 1);
  c.ServerURL = get("SERVER_URL");
  c.ServerCertFingerprint = get("SERVER_CERT_FINGERPRINT");
  c.APIKey = get("API_KEY");
  c.PgDumpPath = get("PGDUMP_PATH");
  c.SevenZipPath = get("SEVENZIP_PATH");
  c.PsqlPath = get("PSQL_PATH");
  c.PgRestorePath = get("PGRESTORE_PATH");
  c.PgAmcheckPath = get("PGAMCHECK_PATH");
  c.VerifyCheckTimeoutMin = parseIntOrDefault(get("VERIFY_CHECK_TIMEOUT_MIN"), 120);
  c.LogFilePath = get("LOG_FILE_PATH");
  c.TempDir = get("TEMP_DIR");

  tempDirSetting = TrimSpace(c.TempDir);
  mssqlBackupDirSetting = TrimSpace(get("MSSQL_BACKUP_DIR"));
  mssqlGroupSetting = TrimSpace(get("MSSQL_GROUP"));
  // A key that takes one of two words; empty is the first. A misspelt word is refused, so a
  // check the operator meant to set is never silently another.
  const auto choice = [&](const char* key, const char* first, const char* second,
                          const char* words) -> Result<bool> {
    const std::string v = LowerText(TrimSpace(get(key)));
    if (v.empty() || v == first) return false;
    if (v == second) return true;
    return Error(
        fmt::format("reading {}: {} must be {}, not {}", file, key, words, Quote(get(key))));
  };
  auto sizeOnly = choice("LANDING_CHECK", "full", "size", "full or size");
  if (!sizeOnly) return sizeOnly.error();
  landingCheckSizeOnly = *sizeOnly;
  auto sha = choice("REPORT_SHA256", "false", "true", "true or false");
  if (!sha) return sha.error();
  reportSha256Setting = *sha;
  auto recheck = choice("RECHECK_COPIES", "false", "true", "true or false");
  if (!recheck) return recheck.error();
  recheckCopiesSetting = *recheck;
  auto spaceOff = choice("FREE_SPACE_CHECK", "true", "false", "true or false");
  if (!spaceOff) return spaceOff.error();
  freeSpaceCheckOff = *spaceOff;
  // A limit that cannot be read is refused: a link the operator meant to spare must not be
  // filled because of a typing error.
  for (auto [key, setting] : {std::pair{"UPLOAD_LIMIT", &uploadLimitSetting},
                              std::pair{"DOWNLOAD_LIMIT", &downloadLimitSetting}}) {
    auto table = ParseBwTimetable(get(key));
    if (!table) return Error(fmt::format("reading {}: {}: {}", file, key, table.error().Message()));
    *setting = std::move(*table);
  }

  if (c.SevenZipPath.empty()) c.SevenZipPath = paths::Join(folder, ToolFileName("7za"));
  if (c.PsqlPath.empty() && !c.PgDumpPath.empty()) c.PsqlPath = defaultPsqlPath(c.PgDumpPath);
  if (c.PgRestorePath.empty() && !c.PgDumpPath.empty()) {
    c.PgRestorePath = defaultPgRestorePath(c.PgDumpPath);
  }
  // Beside pg_restore, where the PostgreSQL client tools are installed together.
  if (c.PgAmcheckPath.empty() && !c.PgRestorePath.empty()) {
    c.PgAmcheckPath = besidePgDump(c.PgRestorePath, "pg_amcheck");
  }
  if (c.VerifyCheckTimeoutMin < 1) c.VerifyCheckTimeoutMin = 120;
  // No longer than a restore tool may run; a larger figure would overflow the clock.
  if (c.VerifyCheckTimeoutMin > 48 * 60) c.VerifyCheckTimeoutMin = 48 * 60;
  if (c.LogFilePath.empty()) c.LogFilePath = paths::Join(folder, "cvagent.log");
  if (c.CheckinIntervalSec < 1) c.CheckinIntervalSec = 60;
  if (c.MaxConcurrentDumps < 1) c.MaxConcurrentDumps = 1;

  if (c.ServerURL.empty()) return Error(fmt::format("SERVER_URL is not set in {}", file));
  if (c.APIKey.empty()) return Error(fmt::format("API_KEY is not set in {}", file));
  return c;
}

}  // namespace cvagent::runtime
