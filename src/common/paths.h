#pragma once
// Lexical path rules in two flavours, Windows and POSIX, both available on every platform
// (the server may send either). They follow the usual rules of Go's path/filepath package:
// Clean folds repeated separators, "." and resolvable ".."; the Windows flavour turns '/'
// into '\' and knows drive letters and UNC volumes.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cvagent::paths {

enum class Flavor { kWindows, kPosix };

// The flavour of the platform the agent runs on.
Flavor Native();

char Separator(Flavor f);
bool IsSeparator(char c, Flavor f);
std::string VolumeName(std::string_view p, Flavor f);
bool IsAbs(std::string_view p, Flavor f);
std::string Clean(std::string_view p, Flavor f);
// Joins the non-empty elements with the separator and cleans the result.
std::string Join(const std::vector<std::string_view>& elems, Flavor f);
std::string Base(std::string_view p, Flavor f);
std::string Dir(std::string_view p, Flavor f);
std::string Ext(std::string_view p, Flavor f);
// The relative path from `base` to `target`, or none when there is none (different
// volumes, one absolute and the other not).
std::optional<std::string> Rel(std::string_view base, std::string_view target, Flavor f);

// Native-flavour shortcuts.
inline std::string Join(std::string_view a, std::string_view b) { return Join({a, b}, Native()); }
inline std::string Join(std::string_view a, std::string_view b, std::string_view c) {
  return Join({a, b, c}, Native());
}
inline std::string Clean(std::string_view p) { return Clean(p, Native()); }
inline std::string Base(std::string_view p) { return Base(p, Native()); }
inline std::string Dir(std::string_view p) { return Dir(p, Native()); }
inline bool IsAbs(std::string_view p) { return IsAbs(p, Native()); }

}  // namespace cvagent::paths
