#pragma once
// Reading JSON text that comes from outside (server answers, queue files). Error texts give
// the reason and the byte offset only: the library's own messages quote the token it was
// reading, which may be a password.

#include <cstddef>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/error.h"

namespace cvagent::protocol {

// Parses JSON text. Invalid UTF-8 inside strings is decoded as U+FFFD per bad byte rather
// than failing. Errors read like "syntax error while parsing value - invalid literal at
// byte 23" and never contain any of the text.
Result<nlohmann::json> ParseJsonText(std::string_view text);
Result<nlohmann::ordered_json> ParseOrderedJsonText(std::string_view text);

// What a reader expects at one place of a document: a record with known keys, a list or a
// mapping whose values all have one shape, or a plain value. `bytes`: the memory one such
// value takes once decoded.
struct JsonShape {
  enum class Kind { kValue, kRecord, kList, kMap };
  Kind kind = Kind::kValue;
  std::map<std::string, const JsonShape*, std::less<>> fields;  // kRecord
  const JsonShape* elem = nullptr;                              // kList, kMap
  size_t bytes = 0;
};

// Parses like ParseJsonText but builds only what `shape` expects, so the size of the tree
// follows the answer's meaning rather than its length: keys a record does not know are
// skipped unbuilt, null members of records are left out (null reads as absent), and a list
// or object where something else is expected is kept empty (the reader still sees its
// type). Text whose kept parts would take more than `budget` bytes (estimated, decoded
// records included) is refused.
Result<nlohmann::json> ParseShapedJsonText(std::string_view text, const JsonShape& shape,
                                           size_t budget);

namespace jsontext_detail {
// The reason a parse error shows: the library's constant text without its framing and
// without the token it quotes; only the kind of failure when its message has another form.
std::string ReasonOf(const std::string& lastToken, const nlohmann::json::exception& ex);
}  // namespace jsontext_detail

}  // namespace cvagent::protocol
