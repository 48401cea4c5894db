#pragma once

#include <string>
#include <string_view>

namespace cvagent {

// Lower case for ASCII and the Latin, Greek and Cyrillic letters of share names and system
// messages; other characters and invalid UTF-8 bytes are kept as they are.
std::string LowerText(std::string_view text);

// Upper case the way Windows compares file names (an ordinal fold, not a locale's): only
// letter pairs that Windows certainly folds together are changed, so two names that differ
// here may still be one file there, never the reverse. Dotless i and dotted capital I keep
// their own forms.
std::string UpperPathText(std::string_view text);

}  // namespace cvagent
