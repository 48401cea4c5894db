#include "common/winargs.h"

#include <algorithm>

namespace cvagent {
namespace {

bool NeedsQuotes(std::string_view arg) {
  return arg.empty() || arg.find_first_of(" \t\n\v\"") != std::string_view::npos;
}

// The name part of "NAME=VALUE"; names of drive entries ("=C:=C:\dir") start with '='.
std::string_view EnvName(std::string_view entry) {
  size_t eq = entry.find('=', entry.empty() ? 0 : 1);
  return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

// The first word is read up to the next quote without escapes, so it is only wrapped.
std::string ProgramWord(std::string_view program) {
  const bool wrap = program.empty() || program.find_first_of(" \t") != std::string_view::npos;
  std::string word;
  if (wrap) word += '"';
  word.append(program);
  if (wrap) word += '"';
  return word;
}

char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

int CompareNames(std::string_view a, std::string_view b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    auto ca = static_cast<unsigned char>(Upper(a[i]));
    auto cb = static_cast<unsigned char>(Upper(b[i]));
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

}  // namespace

std::string QuoteWindowsArg(std::string_view arg) {
  if (!NeedsQuotes(arg)) return std::string(arg);
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // Backslashes before a quote are escapes: double them, then escape the quote.
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  // Backslashes before the closing quote would escape it: double them.
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

std::string BuildWindowsCommandLine(std::string_view program,
                                    const std::vector<std::string>& args) {
  std::string line = ProgramWord(program);
  for (const std::string& a : args) {
    line += ' ';
    line += QuoteWindowsArg(a);
  }
  return line;
}

std::string SevenZipArgRefusal(std::string_view arg) {
  if (arg.find('"') != std::string_view::npos) {
    return "it holds a double quote (\"), which 7-Zip's command line cannot carry";
  }
  if (arg.find('\0') != std::string_view::npos) return "it holds a NUL character";
  return "";
}

std::string QuoteSevenZipArg(std::string_view arg) {
  // Inside quotes nothing but a quote is special, so wrapping is all it takes.
  if (!arg.empty() && arg.find_first_of(" \t") == std::string_view::npos) return std::string(arg);
  return "\"" + std::string(arg) + "\"";
}

std::optional<std::string> BuildSevenZipCommandLine(std::string_view program,
                                                    const std::vector<std::string>& args) {
  std::string line = ProgramWord(program);
  for (const std::string& a : args) {
    if (!SevenZipArgRefusal(a).empty()) return std::nullopt;
    line += ' ';
    line += QuoteSevenZipArg(a);
  }
  return line;
}

std::vector<std::string> MergeWindowsEnvironment(
    const std::vector<std::string>& current,
    const std::vector<std::pair<std::string, std::string>>& additions) {
  std::vector<std::string> out;
  out.reserve(current.size() + additions.size());
  for (const std::string& entry : current) {
    bool replaced = std::any_of(additions.begin(), additions.end(), [&](const auto& add) {
      return CompareNames(EnvName(entry), add.first) == 0;
    });
    if (!replaced && !entry.empty()) out.push_back(entry);
  }
  for (size_t i = 0; i < additions.size(); ++i) {
    // A later addition of the same name wins.
    bool later = std::any_of(
        additions.begin() + static_cast<std::ptrdiff_t>(i) + 1, additions.end(),
        [&](const auto& add) { return CompareNames(add.first, additions[i].first) == 0; });
    if (!later) out.push_back(additions[i].first + "=" + additions[i].second);
  }
  std::stable_sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
    return CompareNames(EnvName(a), EnvName(b)) < 0;
  });
  return out;
}

}  // namespace cvagent
