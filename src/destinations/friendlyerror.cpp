/*
 * Finds one error number in a message and, when that number is in a small table, appends a plain
 * explanation to the message. The number after an "error" word is tried first, and the one at the
 * very end only when that gives nothing. Numbers stay text throughout, so there is no conversion
 * that could overflow.
 */
#include "destinations/friendlyerror.h"

#include <fmt/format.h>

#include <optional>
#include <string_view>

#include "common/lowercase.h"

namespace cvagent::destinations {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The digits after the first "error" or "ошибка" (any letter case) that is followed, after
// optional white space, by a number.
std::optional<std::string> NumberAfterWord(const std::string& text) {
  const std::string lower = LowerText(text);
  // Tests both words at each byte position, so the earliest match with a number wins. In "error
  // opening share: error 53" the first "error" has no digits behind it and the scan goes on to
  // "53".
  for (size_t i = 0; i < lower.size(); ++i) {
    for (std::string_view word : {std::string_view("error"), std::string_view("ошибка")}) {
      if (lower.compare(i, word.size(), word) != 0) continue;
      size_t j = i + word.size();
      while (j < lower.size() && IsSpace(lower[j])) ++j;
      size_t start = j;
      while (j < lower.size() && IsDigit(lower[j])) ++j;
      if (j > start) return lower.substr(start, j - start);
    }
  }
  return std::nullopt;
}

// The digits at the very end, optionally followed by one full stop and white space.
std::optional<std::string> TrailingNumber(const std::string& text) {
  // Works backwards: "code 1326. " loses the blank, then the full stop, then yields "1326".
  size_t end = text.size();
  while (end > 0 && IsSpace(text[end - 1])) --end;
  if (end > 0 && text[end - 1] == '.') --end;
  while (end > 0 && IsSpace(text[end - 1])) --end;
  size_t start = end;
  while (start > 0 && IsDigit(text[start - 1])) --start;
  if (start == end) return std::nullopt;
  return text.substr(start, end - start);
}

// Compares whole strings, so "53" never matches inside "153". Null means the number is unknown.
const char* Explanation(const std::string& number) {
  if (number == "5") return "Access denied: credentials are recognized but lack permission on this share.";
  if (number == "53") {
    return "Network path not found: this machine cannot reach that host/share at all (DNS, "
           "routing, firewall, or the share server is down). Different from a login problem "
           "- check network connectivity from THIS agent to the storage server.";
  }
  if (number == "67") {
    return "Network name not found: the host is reachable, but the share name itself is "
           "wrong or not shared.";
  }
  if (number == "86" || number == "1326") return "Login/password for the share is incorrect.";
  if (number == "1219") {
    return "This account already has a different active connection to the same server with "
           "different credentials. Only one login per server is allowed at a time on Windows.";
  }
  return nullptr;
}

}  // namespace

std::string GetFriendlyNetworkError(const std::string& text) {
  std::optional<std::string> number = NumberAfterWord(text);
  // An unknown number after the word still counts as found: "error 0x35" gives "0", the end is not
  // tried, and the text comes back unchanged.
  if (!number) number = TrailingNumber(text);
  if (!number) return text;
  const char* explanation = Explanation(*number);
  if (explanation == nullptr) return text;
  return fmt::format("{} -- {}", text, explanation);
}

}  // namespace cvagent::destinations
