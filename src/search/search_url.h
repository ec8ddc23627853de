// The search address and the four pieces it is joined from.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qlookup {

struct UrlPieces {
  std::string SearchUrlBase;  // scheme, host, path, key cx and the engine id
  std::string QueryPrefix;    // "&ie=UTF-8&q="
  std::string SearchTerm;     // as cut from the path, not yet encoded
  std::string SubmitSuffix;   // "&sa=Search"
};

// The base built in (https://<host>/cse?cx=<engine id>), from the build settings.
std::string_view SearchUrlBaseValue();
inline constexpr std::string_view kQueryPrefix = "&ie=UTF-8&q=";
inline constexpr std::string_view kSubmitSuffix = "&sa=Search";

// Every byte except A-Z a-z 0-9 - . _ ~ becomes %XX (upper-case hex), so a
// name such as "Q&A #2" stays one value of q and the address is pure ASCII.
std::string PercentEncode(std::string_view bytes);

// Base, prefix, the encoded term and suffix, in this order.
std::string ComposeSearchUrl(const UrlPieces& pieces);

// The same address with the term cut so that the whole is at most
// max_length bytes: the longest prefix of the term that ends on a character
// (never inside a UTF-8 sequence, so never inside a surrogate pair or a
// percent escape once encoded). The other pieces stay whole, so with a
// max_length below their own length the term is empty and the address longer.
std::string ComposeSearchUrl(const UrlPieces& pieces, std::size_t max_length);

}  // namespace qlookup
