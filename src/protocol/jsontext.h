#pragma once
// Reading JSON text that comes from outside (server answers, queue files). Error texts give
// the reason and the byte offset only: the library's own messages quote the token it was
// reading, which may be a password.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/error.h"

namespace cvagent::protocol {

// `s` with U+FFFD in place of every byte that is not part of a valid UTF-8 sequence (overlong
// forms and surrogates count as invalid), as Go decodes such text.
std::string ValidUtf8(std::string_view s);

// Parses JSON text. Invalid UTF-8 inside strings is decoded as U+FFFD per bad byte rather
// than failing. Errors read like "syntax error while parsing value - invalid literal at
// byte 23" and never contain any of the text.
Result<nlohmann::json> ParseJsonText(std::string_view text);
Result<nlohmann::ordered_json> ParseOrderedJsonText(std::string_view text);

}  // namespace cvagent::protocol
