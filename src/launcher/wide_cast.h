// char16_t <-> WCHAR at the Win32 boundary: on Windows wchar_t is 16 bits
// and shares char16_t's representation.
#pragma once

namespace qlookup {

static_assert(sizeof(wchar_t) == sizeof(char16_t), "only for Windows builds");

inline const wchar_t* AsWide(const char16_t* text) {
  return reinterpret_cast<const wchar_t*>(text);
}
inline wchar_t* AsWide(char16_t* text) { return reinterpret_cast<wchar_t*>(text); }
inline const char16_t* AsUtf16(const wchar_t* text) {
  return reinterpret_cast<const char16_t*>(text);
}

}  // namespace qlookup
