#pragma once
// UTF-8 read and written by one strict rule: over-long forms, surrogates and values past
// U+10FFFF are not UTF-8.

#include <cstddef>
#include <string>
#include <string_view>

namespace cvagent::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

struct Decoded {
  char32_t rune;  // kReplacement when `valid` is false
  size_t width;   // bytes taken; 1 for an invalid byte, 0 only for empty input
  bool valid;
};

// The first character of `s`. An invalid sequence gives (kReplacement, 1, false), so a
// caller walking on reports or keeps each bad byte on its own.
Decoded Decode(std::string_view s);

// True when all of `s` is UTF-8.
bool Valid(std::string_view s);

// `s` with every byte that does not start a valid character replaced by U+FFFD.
std::string Repaired(std::string_view s);

// Appends `c` encoded; a surrogate or a value past U+10FFFF appends U+FFFD.
void Append(std::string& out, char32_t c);

}  // namespace cvagent::utf8
