#include "common/gotext.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "common/utf8.h"

namespace cvagent {
namespace {

using utf8::Decoded;

struct Range {
  std::uint32_t lo, hi;
};

constexpr Range kPrintable[] = {
#include "common/printable_ranges.inc"
};

// The table must be sorted and free of overlaps. The search finds the first range that starts
// after r, and the one before it is the only candidate: with ranges 10-20 and 30-40, 25 steps back
// to 10-20 and fails the upper bound.
bool IsPrint(char32_t r) {
  auto it = std::upper_bound(std::begin(kPrintable), std::end(kPrintable), r,
                             [](char32_t v, const Range& x) { return v < x.lo; });
  if (it == std::begin(kPrintable)) return false;
  --it;
  return r <= it->hi;
}

void AppendEscapedRune(std::string& out, char32_t r, std::string_view raw) {
  // Tested before IsPrint, since both characters are printable and would otherwise go out bare.
  if (r == '"' || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (IsPrint(r)) {
    out.append(raw);
    return;
  }
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (r < ' ' || r == 0x7F) {
    out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
  } else if (r < 0x10000) {
    out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
  } else {
    out += fmt::format("\\U{:08x}", static_cast<unsigned>(r));
  }
}

// One fractional part of a duration: the `prec` low digits of v without trailing zeros.
// Returns v with those digits removed.
std::uint64_t FormatFraction(std::string& rev, std::uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    auto digit = v % 10;
    // Stays set after the first non-zero digit, so only trailing zeros vanish. For v = 1050000000
    // and prec = 9, rev gains "50." and 1 is returned, which reads 1.05 once reversed.
    print = print || digit != 0;
    if (print) rev += static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) rev += '.';
  return v;
}

void FormatInt(std::string& rev, std::uint64_t v) {
  // The loop below would write nothing for zero.
  if (v == 0) {
    rev += '0';
    return;
  }
  while (v > 0) {
    rev += static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

bool IsSpaceRune(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  while (!s.empty()) {
    Decoded d = utf8::Decode(s);
    if (!d.valid) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[0]));
    } else {
      AppendEscapedRune(out, d.rune, s.substr(0, d.width));
    }
    s.remove_prefix(d.width);
  }
  out += '"';
  return out;
}

std::string FormatDuration(Duration d) {
  // Built backwards, least significant unit first, then reversed.
  std::string rev;
  std::int64_t n = d.count();
  bool neg = n < 0;
  std::uint64_t u = static_cast<std::uint64_t>(n);
  if (neg) u = ~u + 1;  // also right for the most negative value
  constexpr std::uint64_t kMicro = 1000, kMilli = 1000000, kSecond = 1000000000;
  // Below one second a single unit is chosen and the rest becomes its fraction: 1500000 ns gives
  // 1.5ms.
  if (u < kSecond) {
    rev += 's';
    int prec;
    if (u == 0) {
      return "0s";
    } else if (u < kMicro) {
      prec = 0;
      rev += 'n';
    } else if (u < kMilli) {
      prec = 3;
      rev += "\xB5\xC2";  // "µ" reversed
    } else {
      prec = 6;
      rev += 'm';
    }
    u = FormatFraction(rev, u, prec);
    FormatInt(rev, u);
  } else {
    rev += 's';
    // For 90.5 s this leaves u = 90 and ".5"; then 90 % 60 = 30 and 90 / 60 = 1 give 1m30.5s.
    // Hours are not split into days.
    u = FormatFraction(rev, u, 9);
    FormatInt(rev, u % 60);
    u /= 60;
    if (u > 0) {
      rev += 'm';
      FormatInt(rev, u % 60);
      u /= 60;
      if (u > 0) {
        rev += 'h';
        FormatInt(rev, u);
      }
    }
  }
  if (neg) rev += '-';
  return std::string(rev.rbegin(), rev.rend());
}

std::string ExitStatusText(int code) { return fmt::format("exit status {}", code); }

std::string TrimSpace(std::string_view s) {
  while (!s.empty()) {
    Decoded d = utf8::Decode(s);
    if (!d.valid || !IsSpaceRune(d.rune)) break;
    s.remove_prefix(d.width);
  }
  while (!s.empty()) {
    // The last rune starts at the last byte that is not a continuation byte.
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    Decoded d = utf8::Decode(s.substr(start));
    if (!d.valid || start + d.width != s.size() || !IsSpaceRune(d.rune)) break;
    s.remove_suffix(d.width);
  }
  return std::string(s);
}

}  // namespace cvagent
