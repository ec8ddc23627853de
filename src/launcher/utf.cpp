/*
 * Converts text between UTF-8 and UTF-16, one character at a time. The decoder reads a lead byte,
 * gathers its continuation bytes, judges the finished value once and passes a good one to a helper
 * that splits values above U+FFFF into surrogate pairs. The encoder joins such pairs again and
 * picks the byte count from the size of the value. Bad input leaves a '?' when decoding and
 * nothing when encoding.
 */
#include "launcher/utf.h"

#include <cstdint>

namespace qlookup {
namespace {

bool IsContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

void AppendCodePoint(std::u16string& out, char32_t cp) {
  if (cp < 0x10000) {
    out.push_back(static_cast<char16_t>(cp));
  } else {
    // Taking off 0x10000 leaves 20 bits, ten for each half: U+1F600 becomes 0xF600, which gives
    // 0xD83D and 0xDE00.
    cp -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  }
}

}  // namespace

std::u16string Utf8ToUtf16(std::string_view utf8) {
  std::u16string out;
  // Enough for any input: no sequence gives more units than it has bytes, and four bytes give at
  // most two.
  out.reserve(utf8.size());
  std::size_t i = 0;
  while (i < utf8.size()) {
    const auto lead = static_cast<unsigned char>(utf8[i]);
    if (lead < 0x80) {
      out.push_back(lead);
      ++i;
      continue;
    }
    std::size_t length = 0;
    char32_t cp = 0;
    // The smallest value that needs this many bytes. C0 AF decodes to 0x2F, below 0x80, and so
    // counts as overlong.
    char32_t minimum = 0;
    if (lead >= 0xC0 && lead <= 0xDF) {
      length = 2;
      cp = lead & 0x1F;
      minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      cp = lead & 0x0F;
      minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF7) {
      length = 4;
      cp = lead & 0x07;
      minimum = 0x10000;
    } else {
      // A stray continuation byte, or a lead byte of a five- or six-byte form.
      out.push_back(u'?');
      ++i;
      continue;
    }
    std::size_t taken = 1;
    while (taken < length && i + taken < utf8.size() &&
           IsContinuation(static_cast<unsigned char>(utf8[i + taken]))) {
      cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + taken]) & 0x3F);
      ++taken;
    }
    // Skips only the bytes taken, so the byte that broke a sequence is read afresh: E2 82 41 gives
    // '?' and then 'A'.
    i += taken;
    const bool truncated = taken < length;
    const bool overlong = cp < minimum;
    const bool surrogate = cp >= 0xD800 && cp <= 0xDFFF;
    if (truncated || overlong || surrogate || cp > 0x10FFFF) {
      out.push_back(u'?');
    } else {
      AppendCodePoint(out, cp);
    }
  }
  return out;
}

std::string Utf16ToUtf8(std::u16string_view utf16) {
  std::string out;
  // A starting size only: a single unit can take three bytes, and the string then grows.
  out.reserve(utf16.size());
  for (std::size_t i = 0; i < utf16.size(); ++i) {
    char32_t cp = utf16[i];
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 && utf16[i + 1] <= 0xDFFF) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (utf16[i + 1] - 0xDC00);
        ++i;
      } else {
        // Skips this unit alone; the next one is still looked at in its own right.
        continue;  // lone high surrogate
      }
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      continue;  // lone low surrogate
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

}  // namespace qlookup
