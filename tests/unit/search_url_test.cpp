#include "search/search_url.h"

#include <gtest/gtest.h>

#include "search/build_settings.h"

namespace qlookup {
namespace {

UrlPieces PiecesFor(std::string term) {
  return {std::string(SearchUrlBaseValue()), std::string(kQueryPrefix), std::move(term),
          std::string(kSubmitSuffix)};
}

TEST(ComposeSearchUrl, BaseComesFromTheBuildSettings) {
  const std::string url = ComposeSearchUrl(PiecesFor("x"));
  EXPECT_EQ(url, std::string(kBuiltInSearchUrlBase) + "&ie=UTF-8&q=x&sa=Search");
  EXPECT_EQ(url.rfind("https://", 0), 0u);
  // https:// + host + /cse?cx= + 41-character engine id
  const std::string_view base = SearchUrlBaseValue();
  EXPECT_EQ(base.substr(base.size() - 41 - 8, 8), "/cse?cx=");
  EXPECT_EQ(base.substr(base.size() - 13, 3), "%3A");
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
      {std::string("\0\x1f\x7f\x80\xff", 5), "&q=%00%1F%7F%80%FF&sa=Search"},
  };
  for (const auto& c : cases) {
    const std::string url = ComposeSearchUrl(PiecesFor(c.term));
    EXPECT_EQ(url, std::string(SearchUrlBaseValue()) + "&ie=UTF-8" + c.tail) << c.term;
  }
}

TEST(ComposeSearchUrl, JoinsWhateverPiecesItIsGiven) {
  EXPECT_EQ(ComposeSearchUrl({"a", "b", "c d", "e"}), "abc%20de");
  EXPECT_EQ(ComposeSearchUrl({"", "", "", ""}), "");
}

}  // namespace
}  // namespace qlookup
