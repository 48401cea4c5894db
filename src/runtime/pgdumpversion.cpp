#include "runtime/pgdumpversion.h"

#include <cctype>
#include <regex>

#include "common/gotext.h"

namespace cvagent::runtime {
namespace {

// Digits, dotted groups, and an optional pre-release tag: 16.2, 9.6, 17beta1, 18rc2.
const std::regex& VersionPattern() {
  static const std::regex re(R"(\d+(?:\.\d+)*(?:(?:alpha|beta|rc)\d+)?)");
  return re;
}

std::optional<std::string> FindVersion(const std::string& text) {
  std::smatch m;
  if (std::regex_search(text, m, VersionPattern())) return m.str(0);
  return std::nullopt;
}

}  // namespace

std::string parsePgDumpVersion(std::string_view output) {
  std::string text = TrimSpace(output);

  // The usual "pg_dump (PostgreSQL) 16.2 (distribution suffix)": the number after the
  // first closing parenthesis.
  auto close = text.find(')');
  if (close != std::string::npos &&
      text.substr(0, close + 1).find("PostgreSQL") != std::string::npos) {
    if (auto v = FindVersion(TrimSpace(std::string_view(text).substr(close + 1)))) return *v;
  }

  // Anything else: the version in the last word, or the last word itself.
  std::string last;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    size_t start = i;
    while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i > start) last = text.substr(start, i - start);
  }
  if (last.empty()) return "";
  if (auto v = FindVersion(last)) return *v;
  return last;
}

std::optional<std::string> GetPgDumpVersion(const std::string& path, ProcessRunner& runner) {
  if (path.empty()) return std::nullopt;
  ProcessSpec spec;
  spec.program = path;
  spec.args = {"--version"};
  spec.output = OutputMode::kSeparate;
  spec.timeout = std::chrono::duration_cast<Duration>(kPgDumpVersionTimeout);
  ProcessResult result = runner.Run(spec);
  if (!result.ok() || result.timedOut) return std::nullopt;
  std::string version = parsePgDumpVersion(result.out);
  if (version.empty()) return std::nullopt;
  return version;
}

}  // namespace cvagent::runtime
