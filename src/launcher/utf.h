// UTF-8 <-> UTF-16 conversions with the program's own replacement rules.
#pragma once

#include <string>
#include <string_view>

namespace qlookup {

// Decodes UTF-8 into UTF-16. Decoding never stops: a lone continuation
// byte, a lead byte without (all of) its continuation bytes, an overlong
// form, an encoded surrogate, a value above U+10FFFF and the bytes 0xF8-0xFF
// each give one '?', and decoding goes on with the next byte not consumed.
std::u16string Utf8ToUtf16(std::string_view utf8);

// Encodes UTF-16 as UTF-8. A surrogate unit that is not half of a
// high-low pair gives no bytes.
std::string Utf16ToUtf8(std::u16string_view utf16);

}  // namespace qlookup
