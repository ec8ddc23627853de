/*
 * Builds the search address by joining fixed pieces around a percent-encoded term. Under a length
 * limit, the room left beside the fixed pieces is worked out first, the raw term is cut to what
 * will fit once encoded, and only then is it encoded, so no escape is split. Measuring and
 * encoding share one test for unreserved bytes; if they disagreed, the limit would not hold.
 */
#include "search/search_url.h"

namespace qlookup {
namespace {

bool Unreserved(unsigned char byte) {
  return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
         (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' || byte == '~';
}

bool IsContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The bytes the UTF-8 decoder takes as one character at term[i]: a lead byte
// with the continuation bytes it announces and has; any other byte alone.
std::size_t CharacterLength(std::string_view term, std::size_t i) {
  const auto lead = static_cast<unsigned char>(term[i]);
  // These ranges must stay the same as in Utf8ToUtf16, or a cut could fall inside what the decoder
  // reads as one character.
  const std::size_t announced = lead >= 0xC0 && lead <= 0xDF   ? 2
                                : lead >= 0xE0 && lead <= 0xEF ? 3
                                : lead >= 0xF0 && lead <= 0xF7 ? 4
                                                               : 1;
  std::size_t length = 1;
  while (length < announced && i + length < term.size() &&
         IsContinuation(static_cast<unsigned char>(term[i + length]))) {
    ++length;
  }
  return length;
}

// How many bytes of term fit into room once encoded, whole characters only.
std::size_t FittingPrefix(std::string_view term, std::size_t room) {
  std::size_t encoded = 0;
  std::size_t i = 0;
  while (i < term.size()) {
    const std::size_t length = CharacterLength(term, i);
    std::size_t width = 0;
    for (std::size_t k = i; k < i + length; ++k) {
      width += Unreserved(static_cast<unsigned char>(term[k])) ? 1 : 3;
    }
    // The first character that does not fit ends the prefix, even if a narrower one follows. With
    // room 8, "aé" takes 1 + 6 = 7 bytes and another "é" would make 13, so the result is 3 raw
    // bytes.
    if (encoded + width > room) break;
    encoded += width;
    i += length;
  }
  return i;
}

std::string Joined(const UrlPieces& pieces, std::string_view term) {
  std::string url;
  // Three bytes for each byte of the term is the encoder's worst case, so the appends below never
  // outgrow this.
  url.reserve(pieces.SearchUrlBase.size() + pieces.QueryPrefix.size() + term.size() * 3 +
              pieces.SubmitSuffix.size());
  url += pieces.SearchUrlBase;
  url += pieces.QueryPrefix;
  url += PercentEncode(term);
  url += pieces.SubmitSuffix;
  return url;
}

}  // namespace

std::string PercentEncode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 3);
  for (const char c : bytes) {
    // Plain char may be signed; without the cast a byte such as 0xE9 would give a negative index
    // into kHex.
    const auto byte = static_cast<unsigned char>(c);
    if (Unreserved(byte)) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0F]);
    }
  }
  return out;
}

std::string ComposeSearchUrl(const UrlPieces& pieces) { return Joined(pieces, pieces.SearchTerm); }

std::string ComposeSearchUrl(const UrlPieces& pieces, std::size_t max_length) {
  const std::size_t fixed =
      pieces.SearchUrlBase.size() + pieces.QueryPrefix.size() + pieces.SubmitSuffix.size();
  // The sizes are unsigned: without the comparison, a limit below the fixed length would wrap
  // round to a huge room.
  const std::size_t room = max_length > fixed ? max_length - fixed : 0;
  const std::string_view term = pieces.SearchTerm;
  return Joined(pieces, term.substr(0, FittingPrefix(term, room)));
}

}  // namespace qlookup
