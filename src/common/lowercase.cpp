#include "common/lowercase.h"

#include <cstdint>

#include "common/utf8.h"

namespace cvagent {
namespace {

char32_t LowerRune(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 32;
  if (c < 0xC0) return c;
  if (c <= 0xDE && c != 0xD7) return c + 32;  // Latin-1
  if ((c >= 0x100 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) return c | 1;
  if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c & 1) ? c + 1 : c;
  if (c == 0x178) return 0xFF;
  if (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) return c + 32;  // Greek
  if (c >= 0x400 && c <= 0x40F) return c + 0x50;              // Cyrillic Ѐ..Џ
  if (c >= 0x410 && c <= 0x42F) return c + 0x20;              // Cyrillic А..Я
  return c;
}

// Windows' upcase table over the ranges UpperPathRune covers, as runs with one rule each:
// an offset added to every letter, or pairs (capital first) where every second letter of
// the run folds to the one before it.
struct FoldRun {
  char32_t first, last;
  enum Kind { kOffset, kPairs } kind;
  int32_t offset;  // kOffset: added to every letter of the run
};

constexpr FoldRun kFoldRuns[] = {
    {0x61, 0x7A, FoldRun::kOffset, -0x20},    // a..z
    {0xE0, 0xF6, FoldRun::kOffset, -0x20},    // à..ö
    {0xF8, 0xFE, FoldRun::kOffset, -0x20},    // ø..þ
    {0xFF, 0xFF, FoldRun::kOffset, 0x79},     // ÿ -> Ÿ
    {0x100, 0x12F, FoldRun::kPairs, 0},       // Ā..į
    {0x132, 0x137, FoldRun::kPairs, 0},       // Ĳ..ķ (İ, ı fold to no other letter)
    {0x139, 0x148, FoldRun::kPairs, 0},       // Ĺ..ň
    {0x14A, 0x177, FoldRun::kPairs, 0},       // Ŋ..ŷ
    {0x179, 0x17E, FoldRun::kPairs, 0},       // Ź..ž (ſ stays)
    {0x3AC, 0x3AC, FoldRun::kOffset, -0x26},  // ά -> Ά
    {0x3AD, 0x3AF, FoldRun::kOffset, -0x25},  // έ ή ί -> Έ Ή Ί
    {0x3B1, 0x3C1, FoldRun::kOffset, -0x20},  // α..ρ
    {0x3C3, 0x3CB, FoldRun::kOffset, -0x20},  // σ..ϋ
    {0x3CC, 0x3CC, FoldRun::kOffset, -0x40},  // ό -> Ό
    {0x3CD, 0x3CE, FoldRun::kOffset, -0x3F},  // ύ ώ -> Ύ Ώ
    {0x430, 0x44F, FoldRun::kOffset, -0x20},  // а..я
    {0x450, 0x45F, FoldRun::kOffset, -0x50},  // ѐ..џ
};

std::string mapText(std::string_view text, char32_t (*rune)(char32_t)) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const utf8::Decoded d = utf8::Decode(text.substr(i));
    // Bytes that are no character (over-long forms included) pass through untouched.
    if (!d.valid) {
      out += text[i++];
      continue;
    }
    const char32_t mapped = rune(d.rune);
    if (mapped == d.rune) {
      out.append(text.substr(i, d.width));
    } else {
      utf8::Append(out, mapped);
    }
    i += d.width;
  }
  return out;
}

}  // namespace

std::string LowerText(std::string_view text) { return mapText(text, LowerRune); }

char32_t UpperPathRune(char32_t c) {
  for (const FoldRun& run : kFoldRuns) {
    if (c < run.first) break;
    if (c > run.last) continue;
    if (run.kind == FoldRun::kOffset) {
      return static_cast<char32_t>(static_cast<int32_t>(c) + run.offset);
    }
    return ((c - run.first) & 1) ? c - 1 : c;
  }
  return c;
}

std::string UpperPathText(std::string_view text) { return mapText(text, UpperPathRune); }

}  // namespace cvagent
