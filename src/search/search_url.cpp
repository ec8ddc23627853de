#include "search/search_url.h"

namespace qlookup {

std::string PercentEncode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 3);
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                            (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' ||
                            byte == '_' || byte == '~';
    if (unreserved) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0F]);
    }
  }
  return out;
}

std::string ComposeSearchUrl(const UrlPieces& pieces) {
  std::string url;
  url.reserve(pieces.SearchUrlBase.size() + pieces.QueryPrefix.size() +
              pieces.SearchTerm.size() * 3 + pieces.SubmitSuffix.size());
  url += pieces.SearchUrlBase;
  url += pieces.QueryPrefix;
  url += PercentEncode(pieces.SearchTerm);
  url += pieces.SubmitSuffix;
  return url;
}

}  // namespace qlookup
