#pragma once

#include <string>
#include <string_view>

namespace cvagent {

// Lower case for ASCII and the Latin, Greek and Cyrillic letters of share names and system
// messages; other characters and invalid UTF-8 bytes are kept as they are.
std::string LowerText(std::string_view text);

// Upper case the way Windows compares file names (an ordinal fold, not a locale's), over
// ASCII, Latin-1, Latin Extended-A, the Greek alphabet (U+0386..U+03CE) and basic Cyrillic
// (U+0400..U+045F); other characters keep their form. Within those ranges it is Windows'
// own upcase table, except that final sigma stays as it is (systems disagree on it): two
// names that differ here may still be one file there, never the reverse. Dotless i,
// dotted capital I, long s and the micro sign keep their own forms, as on Windows.
char32_t UpperPathRune(char32_t c);
// UpperPathRune over UTF-8 text; invalid bytes are kept as they are.
std::string UpperPathText(std::string_view text);

}  // namespace cvagent
