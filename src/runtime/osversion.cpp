// Operating-system text pieces shared by both platforms: reading the registry through the
// `reg` tool and the formats built from what it says.

#include <regex>

#include "common/gotext.h"
#include "common/cp866.h"
#include "runtime/osversion.h"

namespace cvagent::runtime {

// The first line with a REG_ type followed by blanks decides; the key's own heading line has none
// and is passed over. A line ending in REG_SZ    17763 gives 17763.
std::string parseRegistryOutput(std::string_view output) {
  // "    ProductName    REG_SZ    Windows Server 2019 Standard"
  static const std::regex line_re(R"(REG_\S+\s+(.*))");
  size_t pos = 0;
  while (pos <= output.size()) {
    size_t end = output.find('\n', pos);
    if (end == std::string_view::npos) end = output.size();
    std::string line = TrimSpace(output.substr(pos, end - pos));
    std::smatch m;
    if (std::regex_search(line, m, line_re)) return TrimSpace(m.str(1));
    // Moves past the line feed; after an unterminated last line this exceeds the size and ends the
    // loop.
    pos = end + 1;
  }
  return "";
}

std::string readRegistryValue(const std::string& key, const std::string& name,
                              ProcessRunner& runner) {
  ProcessSpec spec;
  spec.program = "reg";
  spec.args = {"query", key, "/v", name};
  spec.output = OutputMode::kSeparate;
  // reg answers at once; it is the one tool run without a deadline.
  ProcessResult result = runner.Run(spec);
  if (!result.ok()) return "";
  // The parser expects UTF-8, so the tool's CP866 output is decoded first.
  return parseRegistryOutput(DecodeCP866(result.out));
}

// A build without a product name is dropped. Windows Server 2019 Standard with 17763 gives
// "Windows Server 2019 Standard (build 17763)".
std::string formatWindowsVersion(const std::string& productName, const std::string& build) {
  if (productName.empty()) return "Windows (version unknown)";
  if (build.empty()) return productName;
  return productName + " (build " + build + ")";
}

// The two values come from separate runs, so either can be empty on its own.
std::string windowsVersionString(ProcessRunner& runner) {
  const std::string key = R"(HKLM\SOFTWARE\Microsoft\Windows NT\CurrentVersion)";
  std::string product = readRegistryValue(key, "ProductName", runner);
  std::string build = readRegistryValue(key, "CurrentBuildNumber", runner);
  return formatWindowsVersion(product, build);
}

std::string parseOsReleasePrettyName(std::string_view content) {
  constexpr std::string_view kKey = "PRETTY_NAME=";
  size_t pos = 0;
  while (pos < content.size()) {
    size_t end = content.find('\n', pos);
    if (end == std::string_view::npos) end = content.size();
    std::string line = TrimSpace(content.substr(pos, end - pos));
    // Advanced before the continue below, or a line without the key would be read forever.
    pos = end + 1;
    if (line.rfind(kKey, 0) != 0) continue;
    std::string value = line.substr(kKey.size());
    // Only a matching pair is removed; the size check keeps a lone quote from counting as both
    // ends.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      std::string raw = value.substr(1, value.size() - 2);
      value.clear();
      for (size_t i = 0; i < raw.size(); ++i) {
        // Skips the backslash and keeps the character after it; a backslash at the very end stays.
        if (raw[i] == '\\' && i + 1 < raw.size()) ++i;  // shell-style escapes
        value.push_back(raw[i]);
      }
    }
    // The first PRETTY_NAME line decides, even when its value is empty.
    return TrimSpace(value);
  }
  return "";
}

}  // namespace cvagent::runtime
