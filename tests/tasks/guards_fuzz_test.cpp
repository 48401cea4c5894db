// Generated inputs for the path guards, checked against properties rather than expected
// values: an accepted local path, resolved the way Windows (or POSIX) would open it, lies
// strictly below the root; an accepted remote path stays below any base it is joined to;
// stackFinalPath only ever turns one days/incoming into days/1. The full run
// (a million inputs per flavour) is DISABLED_ and run on demand:
//   cv_tasks_tests --gtest_also_run_disabled_tests --gtest_filter='GuardsFuzz*'

#include <gtest/gtest.h>

#include <cstdint>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "common/pathrule.h"
#include "common/paths.h"
#include "tasks/storage.h"

namespace cvagent::tasks {
namespace {

using paths::Flavor;

// Feeds generated paths to InsideRoot, RemoteInside and stackFinalPath and compares each answer
// with a model written separately here. The generators join awkward elements and separators to
// known roots. A root and path that InsideRoot accepts are both resolved by the model for their
// flavour, then compared element by element; remote paths are judged by a depth count, and
// rewrites against an expected text. Refusals are not checked one by one, so runAll also demands a
// minimum share of accepted inputs. Each run has its own fixed seed, so a failure comes back when
// the same build runs again.
class Rng {
 public:
  explicit Rng(uint64_t seed) : s_(seed) {}
  uint64_t Next() {
    // This is SplitMix64: the state advances by an odd constant and wraps, so it takes every
    // 64-bit value before repeating, and the shifts and multiplications below only scramble the
    // returned copy.
    uint64_t z = (s_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // `n` must not be zero, so Pick needs a list with at least one entry. The result lies in 0 to n
  // - 1.
  size_t Below(size_t n) { return static_cast<size_t>(Next() % n); }
  template <typename T>
  const T& Pick(const std::vector<T>& v) {
    return v[Below(v.size())];
  }

 private:
  uint64_t s_;
};

// ---- a model of how Windows opens a path, independent of the guard's code ----

std::optional<std::u32string> decodeStrict(const std::string& s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    // Continuation bytes and the leads 0xC0 and 0xC1 get length 0 and end the decoding; those two
    // leads could only begin an overlong form.
    int len = b < 0x80 ? 1 : b >= 0xF0 && b < 0xF8 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 ? 2 : 0;
    if (len == 0 || i + len > s.size()) return std::nullopt;
    // The shifted mask drops the length bits of the lead byte. For C3 A4 it leaves 0x03, and the
    // loop makes (0x03 << 6) | 0x24 = 0xE4.
    char32_t c = len == 1 ? b : b & (0x7F >> len);
    for (int k = 1; k < len; ++k) {
      const auto cb = static_cast<unsigned char>(s[i + k]);
      if ((cb & 0xC0) != 0x80) return std::nullopt;
      c = (c << 6) | (cb & 0x3F);
    }
    // Without this check a character would have several spellings: E0 80 AF decodes to 0x2F, a
    // slash that a search for the byte '/' does not see.
    if ((len == 3 && c < 0x800) || (len == 4 && (c < 0x10000 || c > 0x10FFFF)) ||
        (c >= 0xD800 && c <= 0xDFFF)) {
      return std::nullopt;
    }
    out += c;
    i += len;
  }
  return out;
}

// Every letter pair Windows may fold together, a superset of the guard's fold: a path the
// guard accepts must then be inside under this wider folding too.
char32_t modelFold(char32_t c) {
  if (c >= 'a' && c <= 'z') return c - 32;
  if ((c >= 0xE0 && c <= 0xFE && c != 0xF7)) return c - 32;
  // The capital of this letter lies outside Latin-1, so subtracting 32 does not reach it.
  if (c == 0xFF) return 0x178;
  if (c == 0x131) return 'I';
  if (c == 0x17F) return 'S';
  if (c == 0xB5) return 0x39C;
  // Final sigma has to be caught before the Greek range below, which would turn it into 0x3A2
  // instead of the capital sigma 0x3A3.
  if (c == 0x3C2) return 0x3A3;
  if (c >= 0x100 && c <= 0x17F) {
    // In this block the two cases are neighbours, but which one is odd changes. 0x101 folds to
    // 0x100, where the odd one is lower case; 0x13A folds to 0x139, where the even one is.
    const bool oddLower = (c <= 0x137) || (c >= 0x14A && c <= 0x177);
    if (oddLower && (c & 1) && c != 0x131) return c - 1;
    if (!oddLower && !(c & 1) && c != 0x138 && c != 0x149 && c != 0x178) return c - 1;
  }
  if (c >= 0x3B1 && c <= 0x3C9) return c - 32;
  if (c >= 0x430 && c <= 0x44F) return c - 32;
  if (c >= 0x450 && c <= 0x45F) return c - 0x50;
  return c;
}

// A path reduced to what can be compared: the folded drive or share, the folded elements, and
// whether it starts at the volume's root. `volume` stays empty for POSIX paths and for Windows
// paths with neither drive nor share.
struct Resolved {
  std::u32string volume;
  std::vector<std::u32string> elements;
  bool rooted = false;
};

// None when the outcome is not certain (the guard must then refuse).
std::optional<Resolved> resolveWindows(const std::string& raw) {
  auto text = decodeStrict(raw);
  if (!text) return std::nullopt;
  std::u32string p = *text;
  // From here on only the backslash separates, so the searches below need not look for both.
  for (auto& c : p) {
    if (c == '/') c = '\\';
  }
  Resolved r;
  size_t i = 0;
  // Setting bit 32 lowers an ASCII capital, so one range test covers both cases of the drive
  // letter.
  if (p.size() >= 2 && p[1] == ':' && ((p[0] | 32) >= 'a' && (p[0] | 32) <= 'z')) {
    r.volume = {modelFold(p[0]), ':'};
    i = 2;
  } else if (p.size() >= 2 && p[0] == '\\' && p[1] == '\\') {
    // \\host\share; device forms (\\?\, \\.\) are left to the guard's refusal.
    size_t h = p.find('\\', 2);
    if (h == std::u32string::npos || h == 2) return std::nullopt;
    // A run of backslashes between host and share counts as one; a host with no share after it is
    // not judged.
    size_t s = p.find_first_not_of(U'\\', h);
    if (s == std::u32string::npos) return std::nullopt;
    size_t e = p.find('\\', s);
    if (e == std::u32string::npos) e = p.size();
    std::u32string host = p.substr(2, h - 2), share = p.substr(s, e - s);
    if (host == U"?" || host == U".") return std::nullopt;
    r.volume = U"\\\\";
    for (char32_t c : host) r.volume += modelFold(c);
    r.volume += U'\\';
    for (char32_t c : share) r.volume += modelFold(c);
    i = e;
    r.rooted = true;
  }
  // `D:\x` is rooted, while `D:x` depends on the drive's current folder and stays unrooted, so
  // strictlyBelow never matches one with the other.
  if (i < p.size() && p[i] == '\\') r.rooted = true;
  std::vector<std::u32string> parts;
  size_t start = i;
  // The loop goes one step past the end to store the last element. Empty pieces from doubled
  // separators are dropped.
  for (size_t k = i; k <= p.size(); ++k) {
    if (k == p.size() || p[k] == '\\') {
      if (k > start) parts.push_back(p.substr(start, k - start));
      start = k + 1;
    }
  }
  // Relative elements go first, lexically, as Win32 resolves them before anything else.
  std::vector<std::u32string> kept;
  for (const std::u32string& e : parts) {
    if (e == U".") continue;
    // At a volume's root the way up leads nowhere, so `D:\..\x` keeps just `x`.
    if (e == U"..") {
      if (!kept.empty() && kept.back() != U"..") {
        kept.pop_back();
      } else if (!r.rooted) {
        return std::nullopt;  // above a relative start: not judged
      }
      continue;
    }
    kept.push_back(e);
  }
  // The last element is trimmed only when the text ends in it.
  const bool textEndsInLast =
      !parts.empty() && parts.back() != U"." && parts.back() != U".." && p.back() != '\\';
  for (size_t k = 0; k < kept.size(); ++k) {
    const std::u32string& e = kept[k];
    // `D:\Backup\x.` ends in its last element and resolves to `x`, but in `D:\Backup\x.\y` the
    // dotted element is in the middle and the result is none.
    const bool trimmable = k + 1 == kept.size() && textEndsInLast;
    // The drive's colon went with the volume, so one found here belongs to a stream name such as
    // `x::$DATA` or to a misplaced drive.
    if (e.find(':') != std::u32string::npos) return std::nullopt;
    size_t end = e.find_last_not_of(U". ");
    // An element like `...` or `. .` would be trimmed to nothing, which leaves no name to compare.
    if (end == std::u32string::npos) return std::nullopt;
    if (end + 1 != e.size() && !trimmable) return std::nullopt;
    std::u32string folded;
    for (size_t c = 0; c <= end; ++c) folded += modelFold(e[c]);
    r.elements.push_back(folded);
  }
  return r;
}

std::optional<Resolved> resolvePosix(const std::string& p) {
  Resolved r;
  r.rooted = !p.empty() && p[0] == '/';
  size_t start = 0;
  for (size_t k = 0; k <= p.size(); ++k) {
    if (k == p.size() || p[k] == '/') {
      std::string e = p.substr(start, k - start);
      start = k + 1;
      if (e.empty() || e == ".") continue;
      // An absolute path swallows a step above the root. A relative one records it: `a/../../b`
      // becomes `..`, `b`.
      if (e == "..") {
        if (!r.elements.empty() && r.elements.back() != U"..") {
          r.elements.pop_back();
        } else if (!r.rooted) {
          r.elements.push_back(U"..");  // a relative start keeps its way up
        }
        continue;
      }
      // Bytes are widened one by one, neither decoded nor folded. Root and path go through the
      // same conversion, so equal bytes still compare equal.
      r.elements.push_back(std::u32string(e.begin(), e.end()));
    }
  }
  return r;
}

bool strictlyBelow(const Resolved& root, const Resolved& path) {
  if (root.volume != path.volume || root.rooted != path.rooted) return false;
  // Equal length means the root itself or a sibling, neither of which is below. The check also
  // keeps the index in the loop within `path.elements`.
  if (path.elements.size() <= root.elements.size()) return false;
  for (size_t i = 0; i < root.elements.size(); ++i) {
    // Whole elements are compared, so `D:\Backup2` does not pass as lying below `D:\Backup`.
    if (root.elements[i] != path.elements[i]) return false;
  }
  return true;
}

// ---- generators ----

const std::vector<std::string> kWinRoots = {
    "D:\\Backup", "D:\\\xC4\xB0", "D:\\I", "\\\\srv\\b", "D:\\", "C:\\Data\\x.y",
    "D:\\B\xC3\xA4" "ck", "d:/backup/", "D:\\Backup.", "\\\\SRV\\B\\sub"};
const std::vector<std::string> kPosixRoots = {"/backup", "/", "/srv/b/", "/a/b/c", "/b\xC3\xA4"};

// Many entries meet the roots' own names only after folding or trimming. Others are malformed
// UTF-8: C1 A1 would read as `a` to a lax decoder.
const std::vector<std::string> kElements = {
    ".", "..", "...", ". .", " ", ".. ", " ..", "x", "X", "x.", "x ", "x. .", "\xC4\xB1",
    "\xC4\xB0", "i", "I", "\xC3\xA4", "\xC3\x84", "a:b", "::$DATA", "\xC1\xA1", "backup",
    "Backup", "BACKUP.", "Backup ", "\xD0\x94", "\xD0\xB4", "\xCF\x82", "\xCE\xA3", "\xC5\xBF",
    "s", "S", "b", "B", "srv", "SRV", "sub", "D:", "d:", "C:", "\xC3\xBF", "\xC5\xB8", "\xB5",
    "\xE2\x80\xAE", "db1.dump", "data", "x.y", "X.Y", "\xC2\xA0"};
const std::vector<std::string> kWinSeps = {"\\", "/", "\\\\", "/./", "\\.\\"};

std::string randomTail(Rng& rng, const std::vector<std::string>& seps) {
  std::string s;
  // No pieces at all is a wanted outcome: the path can then equal its root, which must be refused.
  const size_t n = rng.Below(6);
  for (size_t k = 0; k < n; ++k) {
    s += rng.Pick(seps);
    if (rng.Below(10) == 0) {
      // A raw byte can break the UTF-8, or be a separator, a colon or a NUL.
      s += static_cast<char>(rng.Below(256));
    } else {
      s += rng.Pick(kElements);
    }
  }
  if (rng.Below(8) == 0) s += rng.Pick(seps);
  return s;
}

std::string windowsPath(Rng& rng, const std::string& root) {
  switch (rng.Below(6)) {
    // The operands of + may be evaluated in either order, so another compiler can draw different
    // inputs from the same seed.
    case 0: return rng.Pick(kWinRoots) + randomTail(rng, kWinSeps);
    case 1: return rng.Pick(kElements) + randomTail(rng, kWinSeps);
    case 2: return "\\\\" + rng.Pick(kElements) + "\\" + rng.Pick(kElements) +
                   randomTail(rng, kWinSeps);
    default: return root + randomTail(rng, kWinSeps);
  }
}

std::string posixPath(Rng& rng, const std::string& root) {
  // POSIX treats the backslash as an ordinary character of a name, so it must not split elements
  // there.
  const std::vector<std::string> seps = {"/", "//", "/./", "\\"};
  switch (rng.Below(4)) {
    case 0: return rng.Pick(kPosixRoots) + randomTail(rng, seps);
    case 1: return rng.Pick(kElements) + randomTail(rng, seps);
    default: return root + randomTail(rng, seps);
  }
}

// ---- the runs ----

std::string show(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c < 0x20 || c >= 0x7F) {
      // The one-character string is needed because adding a char to the literal would move a
      // pointer instead of appending.
      out += "\\x" + std::string(1, "0123456789abcdef"[c >> 4]) + "0123456789abcdef"[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

struct Tally {
  long inputs = 0;
  long accepted = 0;
  long escapes = 0;
};

Tally fuzzPathInsideRoot(Flavor flavor, long n, uint64_t seed) {
  Rng rng(seed);
  Tally t;
  const auto& roots = flavor == Flavor::kWindows ? kWinRoots : kPosixRoots;
  for (long i = 0; i < n; ++i) {
    // One root in twenty is itself generated, so the guard also meets relative, dotted and
    // malformed roots.
    const std::string root = rng.Below(20) == 0
                                 ? (flavor == Flavor::kWindows ? windowsPath(rng, rng.Pick(roots))
                                                               : posixPath(rng, rng.Pick(roots)))
                                 : rng.Pick(roots);
    const std::string path =
        flavor == Flavor::kWindows ? windowsPath(rng, root) : posixPath(rng, root);
    ++t.inputs;
    if (!pathrule::InsideRoot(root, path, flavor)) continue;
    ++t.accepted;
    auto r = flavor == Flavor::kWindows ? resolveWindows(root) : resolvePosix(root);
    auto p = flavor == Flavor::kWindows ? resolveWindows(path) : resolvePosix(path);
    // A path the model cannot resolve counts as an escape too, since the guard should not have
    // accepted it.
    if (!r || !p || !strictlyBelow(*r, *p)) {
      // The counter rises for each escape, but only the first ten are printed.
      if (++t.escapes <= 10) {
        ADD_FAILURE() << "accepted but not strictly below: root " << show(root) << " path "
                      << show(path);
      }
    }
  }
  return t;
}

// Joining an accepted remote path to any base and resolving it lexically (either
// separator) never leaves the base, and no colon can switch the remote.
Tally fuzzRemotePathSafe(long n, uint64_t seed) {
  Rng rng(seed);
  Tally t;
  const std::vector<std::string> seps = {"/", "\\", "//", "/./"};
  for (long i = 0; i < n; ++i) {
    std::string path = rng.Below(3) == 0 ? rng.Pick(seps) : "";
    path += rng.Pick(kElements) + randomTail(rng, seps);
    ++t.inputs;
    if (!pathrule::RemoteInside(path)) continue;
    ++t.accepted;
    // `path` is never empty, because each entry of kElements has at least one byte.
    bool bad = path.find(':') != std::string::npos || path[0] == '/' || path[0] == '\\';
    int depth = 0;
    size_t start = 0;
    for (size_t k = 0; k <= path.size() && !bad; ++k) {
      if (k == path.size() || path[k] == '/' || path[k] == '\\') {
        const std::string e = path.substr(start, k - start);
        start = k + 1;
        if (e == "..") {
          // The depth is tested at each step, not at the end: `a/../../b` runs 1, 0, -1 and is bad
          // although it finishes at a name.
          if (--depth < 0) bad = true;
        } else if (!e.empty() && e != ".") {
          ++depth;
        }
      }
    }
    if (bad && ++t.escapes <= 10) ADD_FAILURE() << "unsafe remote path accepted: " << show(path);
  }
  return t;
}

// The rewrite touches exactly one qualifying days/incoming (the last one, '/' before '\'),
// and nothing else.
Tally fuzzStackFinalPath(long n, uint64_t seed) {
  Rng rng(seed);
  Tally t;
  const std::vector<std::string> tokens = {
      "days", "incoming", "1", "x", "mydays", "/", "\\", "days/incoming/", "days\\incoming\\",
      "days/incoming", "incoming/", ".", "D:", "\xC4\xB0"};
  // Only the last occurrence for a separator is looked at; it must start the text or
  // follow a separator.
  auto qualifying = [](const std::string& s, char sep) -> std::optional<size_t> {
    const std::string needle = std::string("days") + sep + "incoming" + sep;
    std::optional<size_t> last;
    for (size_t p = s.find(needle); p != std::string::npos; p = s.find(needle, p + 1)) last = p;
    if (last && (*last == 0 || s[*last - 1] == '/' || s[*last - 1] == '\\')) return last;
    return std::nullopt;
  };
  for (long i = 0; i < n; ++i) {
    std::string in;
    // Up to seven tokens are joined; with none, the empty text must come back unchanged.
    for (size_t k = rng.Below(8); k > 0; --k) in += rng.Pick(tokens);
    ++t.inputs;
    const std::string out = stackFinalPath(in);
    auto slash = qualifying(in, '/');
    auto back = qualifying(in, '\\');
    std::string expected = in;
    if (slash || back) {
      const char sep = slash ? '/' : '\\';
      const size_t p = slash ? *slash : *back;
      // 14 is the length of `days/incoming/` with either separator. For `x/days/incoming/y`, p is
      // 2 and the result is `x/days/1/y`.
      expected = in.substr(0, p) + "days" + sep + "1" + sep + in.substr(p + 14);
      ++t.accepted;
    }
    if (out != expected && ++t.escapes <= 10) {
      ADD_FAILURE() << "stackFinalPath(" << show(in) << ") = " << show(out);
    }
  }
  return t;
}

void runAll(long perFlavor) {
  const Tally win = fuzzPathInsideRoot(Flavor::kWindows, perFlavor, 1);
  const Tally posix = fuzzPathInsideRoot(Flavor::kPosix, perFlavor, 2);
  const Tally remote = fuzzRemotePathSafe(perFlavor, 3);
  const Tally stack = fuzzStackFinalPath(perFlavor, 4);
  for (const auto& [name, t] : {std::pair<const char*, Tally>{"pathInsideRoot windows", win},
                                {"pathInsideRoot posix", posix},
                                {"remotePathSafe", remote},
                                {"stackFinalPath", stack}}) {
    std::cout << name << ": " << t.inputs << " inputs, " << t.accepted
              << " accepted/rewritten, " << t.escapes << " escapes\n";
    EXPECT_EQ(t.escapes, 0) << name;
    // The generators must reach both answers, or the run proves nothing.
    EXPECT_GT(t.accepted, t.inputs / 50) << name;
    // With 20000 inputs, the two bounds ask for more than 400 accepted and at least one refused.
    EXPECT_LT(t.accepted, t.inputs) << name;
  }
}

TEST(GuardsFuzzTest, GeneratedInputs) { runAll(20000); }

TEST(GuardsFuzzTest, DISABLED_MillionInputsPerFlavour) { runAll(1000000); }

}  // namespace
}  // namespace cvagent::tasks
