/*
 * Checks the conversions between UTF-8 and UTF-16 in both directions. Well-formed text must
 * survive the round trip, malformed UTF-8 turns into question marks, and unpaired surrogates
 * vanish on the way back to UTF-8.
 */
#include "launcher/utf.h"

#include <gtest/gtest.h>

namespace qlookup {
namespace {

TEST(Utf8ToUtf16, WellFormed) {
  // The row of four characters holds the limits of the two-byte and three-byte forms: U+0080,
  // U+07FF, U+0800 and U+FFFF. The last row shows that a zero unit does not end the text.
  const struct {
    std::string utf8;
    std::u16string utf16;
  } cases[] = {
      {"", u""},
      {"plain ASCII", u"plain ASCII"},
      {"R\xc3\xa9sum\xc3\xa9", u"R\u00e9sum\u00e9"},
      {"\xe6\x9d\xb1\xe4\xba\xac", u"\u6771\u4eac"},
      {"\xf0\x9f\x98\x80", u"\U0001F600"},
      {"\xf4\x8f\xbf\xbf", u"\U0010FFFF"},
      {"\xc2\x80\xdf\xbf\xe0\xa0\x80\xef\xbf\xbf", u"\u0080\u07ff\u0800\uffff"},
      {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Utf8ToUtf16(c.utf8), c.utf16) << c.utf8;
    EXPECT_EQ(Utf16ToUtf8(c.utf16), c.utf8) << c.utf8;
  }
}

TEST(Utf8ToUtf16, MalformedGivesQuestionMarksAndGoesOn) {
  // A lead byte and the continuation bytes it can claim give one question mark together, so E6 9D
  // before another character counts once. F8 announces no length, so it and its four followers
  // give five.
  const struct {
    const char* what;
    std::string utf8;
    std::u16string utf16;
  } cases[] = {
      {"lead byte then ASCII", "\xc3\x28", u"?("},
      {"lone continuation", "\x80", u"?"},
      {"continuations in a row", "a\x80\xbfz", u"a??z"},
      {"lead byte at the end", "a\xc3", u"a?"},
      {"three-byte lead, one continuation",
       "\xe6\x9d"
       "a",
       u"?a"},
      {"four-byte lead, two continuations",
       "\xf0\x9f\x98"
       "a",
       u"?a"},
      {"truncated then well-formed", "\xe6\x9d\xc3\xa9", u"?\u00e9"},
      {"overlong two-byte", "\xc0\xaf", u"?"},
      {"overlong three-byte", "\xe0\x80\xaf", u"?"},
      {"overlong four-byte", "\xf0\x80\x80\xaf", u"?"},
      {"encoded high surrogate", "\xed\xa0\x80", u"?"},
      {"encoded low surrogate", "\xed\xbf\xbf", u"?"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", u"?"},
      {"F5 lead", "\xf5\x80\x80\x80", u"?"},
      {"five-byte lead", "\xf8\x88\x80\x80\x80", u"?????"},
      {"FF byte",
       "a\xff"
       "b",
       u"a?b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Utf8ToUtf16(c.utf8), c.utf16) << c.what;
  }
}

TEST(Utf16ToUtf8, LoneSurrogatesGiveNoBytes) {
  // In the row with two high surrogates the first is dropped and the second pairs with DC00 to
  // U+10FC00, which is F4 8F B0 80.
  const struct {
    std::u16string utf16;
    std::string utf8;
  } cases[] = {
      {u"a\xd800", "a"},
      {u"\xd800z", "z"},
      {u"\xdc00z", "z"},
      {u"\xdbff\xdbff\xdc00", "\xf4\x8f\xb0\x80"},  // the second high one pairs
      {u"\xdc00\xd800", ""},
      {u"\xd83d\xde00\xde00", "\xf0\x9f\x98\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Utf16ToUtf8(c.utf16), c.utf8);
  }
}

}  // namespace
}  // namespace qlookup
