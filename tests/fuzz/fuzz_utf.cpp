// The UTF-8 decoder and the UTF-16 encoder against each other.
#include <cstddef>
#include <cstdint>

#include "fuzz_checks.h"

namespace {

std::string AsciiWithoutQuestionMarks(std::string_view bytes) {
  std::string out;
  for (const char c : bytes) {
    if (static_cast<unsigned char>(c) < 0x80 && c != '?') out.push_back(c);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using qlookup::fuzz::Require;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const std::u16string decoded = qlookup::Utf8ToUtf16(bytes);
  const std::string reencoded = qlookup::Utf16ToUtf8(decoded);
  Require(qlookup::fuzz::IsWellFormedUtf8(reencoded), "the encoder wrote malformed UTF-8");
  if (qlookup::fuzz::IsWellFormedUtf8(bytes)) {
    Require(reencoded == bytes, "well-formed UTF-8 does not survive decoding and encoding");
  } else {
    // Malformed input never stops the decoding: an ASCII byte can never be
    // swallowed by a bad sequence, so every one of them comes through, in order.
    Require(AsciiWithoutQuestionMarks(reencoded) == AsciiWithoutQuestionMarks(bytes),
            "decoding lost or invented ASCII around malformed input");
  }

  // The same bytes as UTF-16 units: encoding drops lone surrogates only.
  const std::u16string units = qlookup::fuzz::UnitsFromBytes(data, size);
  std::u16string paired;
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char16_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      paired += u;
      paired += units[++i];
    } else if (u < 0xD800 || u > 0xDFFF) {
      paired += u;
    }
  }
  const std::string utf8 = qlookup::Utf16ToUtf8(units);
  Require(qlookup::fuzz::IsWellFormedUtf8(utf8), "the encoder wrote malformed UTF-8");
  Require(qlookup::Utf8ToUtf16(utf8) == paired,
          "UTF-16 without lone surrogates does not round-trip");
  return 0;
}
