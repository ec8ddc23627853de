#include "search/search_url.h"

#include <gtest/gtest.h>

namespace qlookup {
namespace {

UrlPieces PiecesFor(std::string term) {
  return {std::string(SearchUrlBaseValue()), std::string(kQueryPrefix), std::move(term),
          std::string(kSubmitSuffix)};
}

// The host build is configured with the default settings.
constexpr char kDefaultBase[] =
    "https://www.google.com/cse?cx=quorvane-placeholder-0000000%3A0000000000";

TEST(ComposeSearchUrl, BaseComesFromTheBuildSettings) {
  EXPECT_EQ(SearchUrlBaseValue(), kDefaultBase);
  EXPECT_EQ(ComposeSearchUrl(PiecesFor("x")),
            std::string(kDefaultBase) + "&ie=UTF-8&q=x&sa=Search");
}

TEST(ComposeSearchUrl, TermIsPercentEncoded) {
  const struct {
    std::string term;
    const char* tail;  // the address from the key q on
  } cases[] = {
      {"Some Title", "&q=Some%20Title&sa=Search"},
      {"", "&q=&sa=Search"},
      {"Q&A", "&q=Q%26A&sa=Search"},
      {"Item #2", "&q=Item%20%232&sa=Search"},
      {"A+B", "&q=A%2BB&sa=Search"},
      {"100%", "&q=100%25&sa=Search"},
      {"R\xc3\xa9sum\xc3\xa9", "&q=R%C3%A9sum%C3%A9&sa=Search"},
      {"\xe6\x9d\xb1\xe4\xba\xac", "&q=%E6%9D%B1%E4%BA%AC&sa=Search"},
      {"x&cx=other", "&q=x%26cx%3Dother&sa=Search"},
      {"az-AZ_09.~", "&q=az-AZ_09.~&sa=Search"},
      {"/\\:?=\"'<>[]{}|^`!$(),;*@",
       "&q=%2F%5C%3A%3F%3D%22%27%3C%3E%5B%5D%7B%7D%7C%5E%60%21%24%28%29%2C%3B%2A%40&sa=Search"},
      // Control bytes: a tab or a line break left as it is would split or end
      // the address in some shells' hands.
      {"a\tb", "&q=a%09b&sa=Search"},
      {"\x01", "&q=%01&sa=Search"},
      {"\x1f", "&q=%1F&sa=Search"},
      {"\x7f", "&q=%7F&sa=Search"},
      {std::string("\0\x1f\x7f\x80\xff", 5), "&q=%00%1F%7F%80%FF&sa=Search"},
  };
  for (const auto& c : cases) {
    const std::string url = ComposeSearchUrl(PiecesFor(c.term));
    EXPECT_EQ(url, kDefaultBase + std::string("&ie=UTF-8") + c.tail) << c.term;
  }
}

TEST(ComposeSearchUrl, CutsTheTermToFitOnACharacter) {
  // Base, prefix and suffix take 6 bytes; the rest is room for the term.
  const struct {
    std::string term;
    std::size_t max_length;
    const char* url;
  } cases[] = {
      {"abc", 9, "b&q=abc&s"},     // fits exactly
      {"abc", 100, "b&q=abc&s"},   // far below: unchanged
      {"abc", 8, "b&q=ab&s"},      //
      {"a&b", 9, "b&q=a&s"},       // never inside %26
      {"a&b", 10, "b&q=a%26&s"},   //
      {"\xc3\xa9", 11, "b&q=&s"},  // é needs 6: never half of it
      {"\xc3\xa9", 12, "b&q=%C3%A9&s"},
      {"a\xf0\x9f\x98\x80", 18, "b&q=a&s"},  // U+1F600 (a surrogate pair) needs 12
      {"a\xf0\x9f\x98\x80", 19, "b&q=a%F0%9F%98%80&s"},
      {"\x80\x80z", 9, "b&q=%80&s"},       // a stray continuation byte is a character
      {"\xe6\x9d\x80\x80", 14, "b&q=&s"},  // a lead byte takes no more than it announces
      {"\xe6\x9d\x80\x80", 15, "b&q=%E6%9D%80&s"},
      {"\xc3(x", 9, "b&q=%C3&s"},  // a lead byte without its continuation
      {"abc", 5, "b&q=&s"},        // less than the fixed pieces: term empty
      {"", 6, "b&q=&s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ComposeSearchUrl({"b", "&q=", c.term, "&s"}, c.max_length), c.url)
        << c.term << " at most " << c.max_length;
  }
}

TEST(ComposeSearchUrl, JoinsWhateverPiecesItIsGiven) {
  EXPECT_EQ(ComposeSearchUrl({"a", "b", "c d", "e"}), "abc%20de");
  EXPECT_EQ(ComposeSearchUrl({"", "", "", ""}), "");
}

}  // namespace
}  // namespace qlookup
