#include "protocol/jsontext.h"

#include <fmt/format.h>

#include <cstdint>

namespace cvagent::protocol {
namespace {

// The library's tree builder with its error report replaced: we keep the offset and the
// library's constant reason, and drop the token it quotes.
template <class J>
class SafeDomParser : public nlohmann::detail::json_sax_dom_parser<J> {
 public:
  explicit SafeDomParser(J& root) : nlohmann::detail::json_sax_dom_parser<J>(root, false) {}

  bool parse_error(std::size_t position, const std::string& /*lastToken*/,
                   const nlohmann::detail::exception& ex) {
    failed = true;
    offset = position;
    reason = reasonOf(ex);
    return false;
  }

  bool failed = false;
  std::size_t offset = 0;
  std::string reason;

 private:
  static std::string reasonOf(const nlohmann::detail::exception& ex) {
    // Number overflow names the number it read.
    if (ex.id == 406) return "number out of range";
    std::string text = ex.what();
    // "[json.exception.parse_error.101] parse error at line 1, column 5: <reason>"
    if (auto tag = text.find("] "); !text.empty() && text[0] == '[' && tag != std::string::npos) {
      text.erase(0, tag + 2);
    }
    if (text.rfind("parse error", 0) == 0) {
      if (auto colon = text.find(": "); colon != std::string::npos) text.erase(0, colon + 2);
    }
    // "...; last read: '<the text>'[; expected ...]": everything from here may be answer text.
    if (auto last = text.find("; last read: "); last != std::string::npos) text.resize(last);
    return text;
  }
};

bool isValidUtf8(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return ValidUtf8(s) == s;
  }
  return true;
}

template <class J>
Result<J> parse(std::string_view text) {
  std::string cleaned;
  if (!isValidUtf8(text)) {
    cleaned = ValidUtf8(text);
    text = cleaned;
  }
  J root;
  SafeDomParser<J> sax(root);
  bool ok = false;
  try {
    ok = J::sax_parse(text.begin(), text.end(), &sax);
  } catch (const std::exception&) {
    // Every library error goes through parse_error with exceptions off; anything else is
    // reported without its text.
    if (!sax.failed) return Error("malformed JSON");
  }
  if (!ok || sax.failed) {
    if (!sax.failed) return Error("malformed JSON");
    return Error(fmt::format("{} at byte {}", sax.reason, sax.offset));
  }
  return root;
}

}  // namespace

std::string ValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    size_t len = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    }
    bool good = len != 0 && i + len <= n;
    for (size_t k = 1; good && k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) good = false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8 either.
    if (good && ((len == 3 && cp < 0x800) || (cp >= 0xD800 && cp <= 0xDFFF) ||
                 (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))) {
      good = false;
    }
    if (good) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

Result<nlohmann::json> ParseJsonText(std::string_view text) {
  return parse<nlohmann::json>(text);
}

Result<nlohmann::ordered_json> ParseOrderedJsonText(std::string_view text) {
  return parse<nlohmann::ordered_json>(text);
}

}  // namespace cvagent::protocol
