#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "common/lowercase.h"
#include "common/paths.h"

namespace cvagent {
namespace {

std::string Utf8(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

// Whether the Windows path rules take the two letters for one name.
bool SameName(char32_t a, char32_t b) {
  auto rel = paths::Rel("C:\\d" + Utf8(a), "C:\\d" + Utf8(b), paths::Flavor::kWindows);
  return rel && *rel == ".";
}

TEST(CaseFoldTest, KnownLetters) {
  struct Row {
    char32_t lower, upper;
    bool folds;
  };
  const Row rows[] = {
      {U'a', U'A', true},  {U'z', U'Z', true},  {U'é', U'É', true},  {U'ÿ', U'Ÿ', true},
      {U'ā', U'Ā', true},  {U'ł', U'Ł', true},  {U'ő', U'Ő', true},  {U'ž', U'Ž', true},
      {U'ŉ', U'Ŋ', false}, {U'ı', U'I', false}, {U'i', U'İ', false}, {U'ſ', U'S', false},
      {U'µ', U'Μ', false}, {U'ß', U'ẞ', false}, {U'÷', U'×', false}, {U'α', U'Α', true},
      {U'ά', U'Ά', true},  {U'ώ', U'Ώ', true},  {U'ϋ', U'Ϋ', true},  {U'ς', U'Σ', false},
      {U'я', U'Я', true},  {U'ё', U'Ё', true},  {U'џ', U'Џ', true},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(UpperPathRune(r.lower) == r.upper, r.folds) << std::hex << uint32_t(r.lower);
    EXPECT_EQ(SameName(r.lower, r.upper), r.folds) << std::hex << uint32_t(r.lower);
    EXPECT_EQ(UpperPathText("x" + Utf8(r.lower)) == "X" + Utf8(r.upper), r.folds)
        << std::hex << uint32_t(r.lower);
  }
}

// The path rules and the name keys fold every letter alike: the neighbours a fold can reach
// (the other half of a pair, the other case of a block) compare equal exactly when the
// names' upper-case forms are equal.
TEST(CaseFoldTest, PathRulesAndNameKeysAgree) {
  for (char32_t c = 1; c < 0x500; ++c) {
    if (c == '\\' || c == '/' || c == '.' || c == ':') continue;
    const char32_t up = UpperPathRune(c);
    EXPECT_EQ(UpperPathText(Utf8(c)), Utf8(up)) << std::hex << uint32_t(c);
    EXPECT_EQ(UpperPathRune(up), up) << std::hex << uint32_t(c);
    for (int32_t d : {1, -1, 0x20, -0x20, 0x50, -0x50, 0x26, 0x25, 0x40, 0x3F, 0x79}) {
      const auto other = static_cast<char32_t>(static_cast<int32_t>(c) + d);
      if (other == 0 || other >= 0x500 || other == '\\' || other == '/' || other == '.' ||
          other == ':') {
        continue;
      }
      EXPECT_EQ(SameName(c, other), up == UpperPathRune(other))
          << std::hex << uint32_t(c) << " " << uint32_t(other);
    }
  }
}

}  // namespace
}  // namespace cvagent
