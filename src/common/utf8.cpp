/*
 * Decodes, checks, repairs and encodes UTF-8. Decode reads one character from the front of the
 * text and reports its width, by which Valid and Repaired step forward. Repaired copies valid
 * sequences unchanged and has Append write a replacement for each byte that Decode rejects.
 */
#include "common/utf8.h"

namespace cvagent::utf8 {

Decoded Decode(std::string_view s) {
  // Width 0 comes back only for empty input, so a loop that advances by width must test for the
  // end itself.
  if (s.empty()) return {kReplacement, 0, false};
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < s.size() && b(i) >= lo && b(i) <= hi;
  };
  // Only one byte is given up on an error, so what follows is read afresh: E2 41 yields a
  // replacement and then "A".
  const Decoded bad{kReplacement, 1, false};
  const unsigned char c0 = b(0);
  if (c0 < 0x80) return {c0, 1, true};
  // The second byte's range rules out over-long forms (E0, F0), surrogates (ED) and values
  // past U+10FFFF (F4) as the lead is read.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (!cont(1)) return bad;
    // C3 A9 gives 3 << 6 | 0x29, which is U+00E9.
    return {static_cast<char32_t>((c0 & 0x1F) << 6 | (b(1) & 0x3F)), 2, true};
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    const unsigned char lo = c0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = c0 == 0xED ? 0x9F : 0xBF;
    if (!cont(1, lo, hi) || !cont(2)) return bad;
    return {static_cast<char32_t>((c0 & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F)), 3,
            true};
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    const unsigned char lo = c0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c0 == 0xF4 ? 0x8F : 0xBF;
    if (!cont(1, lo, hi) || !cont(2) || !cont(3)) return bad;
    return {static_cast<char32_t>((c0 & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 |
                                  (b(3) & 0x3F)),
            4, true};
  }
  // Bytes 80 to C1 and F5 to FF cannot start a character; C0 and C1 would only begin over-long
  // forms.
  return bad;
}

bool Valid(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const Decoded d = Decode(s.substr(i));
    if (!d.valid) return false;
    i += d.width;
  }
  return true;
}

std::string Repaired(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const Decoded d = Decode(s);
    if (d.valid) {
      out.append(s.substr(0, d.width));
    } else {
      Append(out, kReplacement);
    }
    s.remove_prefix(d.width);
  }
  return out;
}

void Append(std::string& out, char32_t c) {
  // Surrogates and values past U+10FFFF have no UTF-8 form, so they are swapped before the length
  // is chosen.
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = kReplacement;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    // U+20AC takes this branch and becomes E2 82 AC.
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace cvagent::utf8
