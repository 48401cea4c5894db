#include "common/paths.h"

#include <algorithm>

#include "common/lowercase.h"

namespace cvagent::paths {
namespace {

bool IsWin(Flavor f) { return f == Flavor::kWindows; }

char ToUpperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// `prefix` at the start of `s` (separators of either kind match, letters in any case),
// followed by the end of `s` or a separator.
bool HasPrefixFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (IsSeparator(prefix[i], Flavor::kWindows)) {
      if (!IsSeparator(s[i], Flavor::kWindows)) return false;
    } else if (ToUpperAscii(prefix[i]) != ToUpperAscii(s[i])) {
      return false;
    }
  }
  // The separator test keeps \\.\UNCLE from counting as \\.\UNC.
  return s.size() == prefix.size() || IsSeparator(s[prefix.size()], Flavor::kWindows);
}

// Length of `\\host\share` style volumes: up to (not including) the second separator
// after `prefixLen`.
std::size_t UncLen(std::string_view p, std::size_t prefixLen) {
  int count = 0;
  for (std::size_t i = prefixLen; i < p.size(); ++i) {
    // For \\host\share\x with prefixLen 2, the separators at 6 and 12 are counted and 12 is
    // returned, so the volume is \\host\share.
    if (IsSeparator(p[i], Flavor::kWindows) && ++count == 2) return i;
  }
  return p.size();
}

std::size_t VolumeNameLen(std::string_view p, Flavor f) {
  if (!IsWin(f)) return 0;
  auto sep = [](char c) { return IsSeparator(c, Flavor::kWindows); };
  if (p.size() >= 2 && p[1] == ':') return 2;  // drive letter
  if (p.empty() || !sep(p[0])) return 0;
  // Must come before the next test, which matches this prefix too and would end the volume after
  // UNC. The 8 also skips the separator behind UNC.
  if (HasPrefixFold(p, "\\\\.\\UNC")) return UncLen(p, 8);
  if (HasPrefixFold(p, "\\\\.") || HasPrefixFold(p, "\\\\?") || HasPrefixFold(p, "\\??")) {
    // Device paths: the component after the prefix belongs to the volume.
    if (p.size() == 3) return 3;
    // The prefix test proved that p[3] is a separator, so cutting 4 is in range. For \\?\C:\x the
    // next separator is at 2 in the rest, giving 6 and the volume \\?\C:.
    std::string_view rest = p.substr(4);
    auto it = std::find_if(rest.begin(), rest.end(), sep);
    if (it == rest.end()) return p.size();
    return 4 + static_cast<std::size_t>(it - rest.begin());
  }
  if (p.size() >= 2 && sep(p[1])) return UncLen(p, 2);
  return 0;
}

std::string FromSlash(std::string s, Flavor f) {
  if (IsWin(f)) std::replace(s.begin(), s.end(), '/', '\\');
  return s;
}

// Path elements compare as Windows compares names (its ordinal upper-casing); exact
// elsewhere.
bool SameWord(std::string_view a, std::string_view b, Flavor f) {
  if (!IsWin(f)) return a == b;
  return a == b || UpperPathText(a) == UpperPathText(b);
}

// Writes into a copy only once the output differs from the input.
class LazyBuf {
 public:
  // Keeps views, so the text behind both must outlive this object.
  LazyBuf(std::string_view path, std::string_view volAndPath, std::size_t volLen)
      : path_(path), volAndPath_(volAndPath), volLen_(volLen) {}

  char Index(std::size_t i) const { return copied_ ? buf_[i] : path_[i]; }
  void Append(char c) {
    if (!copied_) {
      // While the output matches the path, counting is enough. For a//b cleaned to a/b, the first
      // difference is 'b' against the second slash; only then is "a/" copied.
      if (w_ < path_.size() && path_[w_] == c) {
        ++w_;
        return;
      }
      buf_.assign(path_.substr(0, w_));
      copied_ = true;
    }
    // Clean steps back by lowering w_ alone; the dropped characters are cut off here, before the
    // next one is added.
    buf_.resize(w_);
    buf_ += c;
    ++w_;
  }
  // Leaves copied_ alone, so it may be called only once the buffer is in use; PostCleanWindows
  // checks that first.
  void Prepend(std::string_view prefix) {
    buf_.resize(w_);
    buf_.insert(0, prefix);
    w_ += prefix.size();
  }
  std::string String() const {
    if (!copied_) return std::string(volAndPath_.substr(0, volLen_ + w_));
    return std::string(volAndPath_.substr(0, volLen_)) + buf_.substr(0, w_);
  }
  bool Copied() const { return copied_; }
  std::size_t VolLen() const { return volLen_; }
  std::string_view Buf() const { return std::string_view(buf_).substr(0, w_); }

  std::size_t w_ = 0;

 private:
  std::string_view path_;
  std::string buf_;
  bool copied_ = false;
  std::string_view volAndPath_;
  std::size_t volLen_;
};

// Keeps a cleaned relative Windows path from turning into a drive or device path:
// `a\..\c:` must not become `c:`, nor `\a\..\??\c:` become `\??\c:`.
void PostCleanWindows(LazyBuf& out) {
  // Output that was never copied begins just as the input did, and no volume was found there.
  if (out.VolLen() != 0 || !out.Copied()) return;
  for (char c : out.Buf()) {
    if (IsSeparator(c, Flavor::kWindows)) break;
    if (c == ':') {
      out.Prepend(".\\");
      return;
    }
  }
  std::string_view b = out.Buf();
  if (b.size() >= 3 && IsSeparator(b[0], Flavor::kWindows) && b[1] == '?' && b[2] == '?') {
    out.Prepend("\\.");
  }
}

}  // namespace

char Separator(Flavor f) { return IsWin(f) ? '\\' : '/'; }

bool IsSeparator(char c, Flavor f) { return c == '/' || (IsWin(f) && c == '\\'); }

std::string VolumeName(std::string_view p, Flavor f) {
  return FromSlash(std::string(p.substr(0, VolumeNameLen(p, f))), f);
}

bool IsAbs(std::string_view p, Flavor f) {
  if (!IsWin(f)) return !p.empty() && p[0] == '/';
  std::size_t l = VolumeNameLen(p, f);
  // A Windows path such as \x depends on the current drive, so it is not absolute.
  if (l == 0) return false;
  if (IsSeparator(p[0], f) && IsSeparator(p[1], f)) return true;  // UNC and device paths
  std::string_view rest = p.substr(l);
  // C:\x is absolute; C:x depends on the current folder of that drive.
  return !rest.empty() && IsSeparator(rest[0], f);
}

std::string Clean(std::string_view original, Flavor f) {
  const char sepc = Separator(f);
  auto sep = [f](char c) { return IsSeparator(c, f); };
  std::size_t volLen = VolumeNameLen(original, f);
  std::string_view path = original.substr(volLen);
  if (path.empty()) {
    if (volLen > 1 && sep(original[0]) && sep(original[1])) {
      return FromSlash(std::string(original), f);  // a bare UNC volume
    }
    // Empty input becomes "." and C: becomes C:., the current folder on that drive.
    return std::string(original) + ".";
  }
  bool rooted = sep(path[0]);
  std::size_t n = path.size();
  LazyBuf out(path, original, volLen);
  // r is the read position. dotdot is the point in the output that a `..` may not go back past:
  // the root separator, or the leading `..` elements kept so far.
  std::size_t r = 0, dotdot = 0;
  if (rooted) {
    out.Append(sepc);
    r = dotdot = 1;
  }
  while (r < n) {
    if (sep(path[r])) {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || sep(path[r + 1]))) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || sep(path[r + 2]))) {
      r += 2;
      // Drops the last element: with a/b written, `..` lowers w_ from 3 to 1, and a following c
      // gives a/c. At the root there is nothing to drop and the `..` vanishes, so /../a becomes
      // /a.
      if (out.w_ > dotdot) {
        --out.w_;
        while (out.w_ > dotdot && !sep(out.Index(out.w_))) --out.w_;
      } else if (!rooted) {
        if (out.w_ > 0) out.Append(sepc);
        out.Append('.');
        out.Append('.');
        dotdot = out.w_;
      }
    } else {
      // No separator directly after the root or at the very start.
      if ((rooted && out.w_ != 1) || (!rooted && out.w_ != 0)) out.Append(sepc);
      for (; r < n && !sep(path[r]); ++r) out.Append(path[r]);
    }
  }
  // Everything cancelled out, as in a/.. for example.
  if (out.w_ == 0) out.Append('.');
  if (IsWin(f)) PostCleanWindows(out);
  return FromSlash(out.String(), f);
}

std::string Join(const std::vector<std::string_view>& elems, Flavor f) {
  if (!IsWin(f)) {
    std::string s;
    bool started = false;
    for (std::string_view e : elems) {
      // Leading empty elements are skipped so that they do not make the result rooted. Later ones
      // only double a slash, which Clean removes.
      if (!started && e.empty()) continue;
      if (started) s += '/';
      s.append(e);
      started = true;
    }
    return started ? Clean(s, f) : std::string();
  }
  std::string b;
  char last = 0;
  for (std::string_view e : elems) {
    if (b.empty()) {
      // the first non-empty element goes in unchanged
    } else if (IsSeparator(last, f)) {
      // No leading separators after one, so non-UNC parts never make a UNC path.
      while (!e.empty() && IsSeparator(e[0], f)) e.remove_prefix(1);
      if (b.size() == 1 && e.substr(0, 2) == "??" && (e.size() == 2 || IsSeparator(e[2], f))) {
        b += ".\\";
      }
    } else if (last == ':') {
      // `C:` + `x` stays relative to the drive's current folder: `C:x`.
    } else {
      b += '\\';
      // Remembered even when e is empty, so "a", "", "b" gives a\b and not two separators.
      last = '\\';
    }
    if (!e.empty()) {
      b.append(e);
      last = e.back();
    }
  }
  if (b.empty()) return std::string();
  return Clean(b, f);
}

std::string Base(std::string_view p, Flavor f) {
  if (p.empty()) return ".";
  while (!p.empty() && IsSeparator(p.back(), f)) p.remove_suffix(1);
  p.remove_prefix(VolumeNameLen(p, f));
  std::size_t i = p.size();
  while (i > 0 && !IsSeparator(p[i - 1], f)) --i;
  p.remove_prefix(i);
  if (p.empty()) return std::string(1, Separator(f));
  return std::string(p);
}

std::string Dir(std::string_view p, Flavor f) {
  std::size_t volLen = VolumeNameLen(p, f);
  std::string vol = VolumeName(p, f);
  std::size_t i = p.size();
  while (i > volLen && !IsSeparator(p[i - 1], f)) --i;
  std::string dir = Clean(p.substr(volLen, i - volLen), f);
  // For a bare share Clean returns "." for the empty rest; adding that would change the share
  // name.
  if (dir == "." && volLen > 2) return vol;  // UNC volume
  return vol + dir;
}

std::string Ext(std::string_view p, Flavor f) {
  // Stops at the last separator, so a.b/c has no extension, and x.tar.gz gives .gz.
  for (std::size_t i = p.size(); i > 0 && !IsSeparator(p[i - 1], f); --i) {
    if (p[i - 1] == '.') return std::string(p.substr(i - 1));
  }
  return "";
}

std::optional<std::string> Rel(std::string_view basepath, std::string_view targpath, Flavor f) {
  const char sepc = Separator(f);
  std::string baseVol = VolumeName(basepath, f);
  std::string targVol = VolumeName(targpath, f);
  std::string baseClean = Clean(basepath, f);
  std::string targClean = Clean(targpath, f);
  if (SameWord(targClean, baseClean, f)) return std::string(".");
  std::string_view base = std::string_view(baseClean).substr(baseVol.size());
  std::string_view targ = std::string_view(targClean).substr(targVol.size());
  std::string rootSep(1, sepc);
  // A base of "." has no elements to climb out of, so Rel of "." and a/b is a/b.
  if (base == ".") {
    base = "";
  } else if (base.empty() && VolumeNameLen(baseVol, f) > 2) {
    base = rootSep;  // a bare `\\host\share` base is its root
  }
  bool baseSlashed = !base.empty() && base[0] == sepc;
  bool targSlashed = !targ.empty() && targ[0] == sepc;
  // Text alone offers no way between a rooted and an unrooted path or between two volumes.
  if (baseSlashed != targSlashed || !SameWord(baseVol, targVol, f)) return std::nullopt;
  std::size_t bl = base.size(), tl = targ.size();
  // b0 and t0 mark the start of the current element, bi and ti its end.
  std::size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  while (true) {
    while (bi < bl && base[bi] != sepc) ++bi;
    while (ti < tl && targ[ti] != sepc) ++ti;
    if (!SameWord(targ.substr(t0, ti - t0), base.substr(b0, bi - b0), f)) break;
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
    // Both used up: equal after all (the loop would not end otherwise).
    if (b0 == bl && t0 == tl) return std::string(".");
  }
  // The name of the folder that a `..` in the base left is unknown, so there is no way back down
  // into it.
  if (base.substr(b0, bi - b0) == "..") return std::nullopt;
  if (b0 != bl) {
    // Base elements left: go up before going down.
    std::string_view left = base.substr(b0);
    // One `..` for the first base element left and one more per separator: from /a/b to /a/c/d,
    // "b" is left without separators, giving ../c/d.
    auto seps = std::count(left.begin(), left.end(), sepc);
    std::string out = "..";
    for (long i = 0; i < seps; ++i) {
      out += sepc;
      out += "..";
    }
    if (t0 != tl) {
      out += sepc;
      out.append(targ.substr(t0));
    }
    return out;
  }
  // The base is used up, so the target lies below it: from /a to /a/b/c the rest is b/c.
  return std::string(targ.substr(t0));
}

}  // namespace cvagent::paths
