/*
 * Checks how OpenInBrowser and OpenSearchInBrowser hand an address to the Windows shell, with no
 * real shell involved. The tests pass in a table of FakeShell's static functions and a platform
 * number: 2 must lead to the wide shell call, while 0, 1 and 3 must go through the code page
 * conversion to the ANSI call. FakeShell copies each request into static lists, which the tests
 * then compare field by field. Those lists and the switches that set the fake's answers outlive a
 * test, so SetUp restores them before each test and between the rounds of loops that count calls.
 */
#include "shell/open_in_browser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qlookup {
namespace {

// A stand-in shell that records every call with all its arguments. Its
// ANSI code page maps U+0000-U+00FF to the same byte and everything else to
// the default character '?' (like 1252 does for most of the BMP).
struct FakeShell {
  // Every member of the request that reached the shell.
  struct Execute {
    bool wide;
    std::uint32_t mask;
    bool owner_is_null;
    std::u16string verb, file;  // the ANSI call's texts are widened byte by byte
    bool parameters_is_null, directory_is_null;
    int show;
  };
  struct Conversion {
    unsigned code_page;
    std::uint32_t flags;
    std::u16string text;
    int length;
    bool has_buffer;
    int size;
    bool default_char_is_null, used_default_is_null;
  };
  static inline std::vector<Execute> executes;
  static inline std::vector<Conversion> conversions;
  static inline int result = 1;  // the BOOL that ShellExecuteEx returns
  // Windows refuses an address past its URL limit (ShellExecuteEx gives FALSE).
  static inline std::size_t fails_above = SIZE_MAX;
  static inline bool conversion_fails = false;

  // Goes through unsigned char so that a byte such as 0xE9 becomes U+00E9. A plain signed char
  // would be negative and widen to 0xFFE9.
  static std::u16string Widen(const char* text) {
    std::u16string out;
    for (; *text; ++text) out.push_back(static_cast<unsigned char>(*text));
    return out;
  }
  static int ShellExecuteExW(const ShellExecuteRequest<char16_t>& r) {
    executes.push_back({true, r.mask, r.owner == nullptr, r.verb, r.file, r.parameters == nullptr,
                        r.directory == nullptr, r.show});
    // The request is recorded before it is judged, so refused calls show up in the list too. The
    // limit is inclusive: with fails_above at 2081, an address of 2,081 units passes and one of
    // 2,082 gives 0.
    return executes.back().file.size() > fails_above ? 0 : result;
  }
  static int ShellExecuteExA(const ShellExecuteRequest<char>& r) {
    executes.push_back({false, r.mask, r.owner == nullptr, Widen(r.verb), Widen(r.file),
                        r.parameters == nullptr, r.directory == nullptr, r.show});
    return executes.back().file.size() > fails_above ? 0 : result;
  }
  static int WideCharToMultiByte(unsigned code_page, std::uint32_t flags, const char16_t* text,
                                 int length, char* buffer, int size, const char* default_char,
                                 int* used_default) {
    conversions.push_back({code_page, flags, std::u16string(text, static_cast<std::size_t>(length)),
                           length, buffer != nullptr, size, default_char == nullptr,
                           used_default == nullptr});
    if (conversion_fails) return 0;
    // A null buffer asks only for the size. One byte per UTF-16 unit makes that the input length,
    // with no terminator added.
    if (buffer == nullptr) return length;
    if (size < length) return 0;
    // Works on single UTF-16 units, so a surrogate pair would come out as two question marks.
    for (int i = 0; i < length; ++i) buffer[i] = text[i] <= 0xFF ? static_cast<char>(text[i]) : '?';
    return length;
  }
  static ShellCalls Calls() { return {ShellExecuteExW, ShellExecuteExA, WideCharToMultiByte}; }
};

class OpenInBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeShell::executes.clear();
    FakeShell::conversions.clear();
    FakeShell::result = 1;
    FakeShell::fails_above = SIZE_MAX;
    FakeShell::conversion_fails = false;
  }
  const ShellCalls calls_ = FakeShell::Calls();
  static constexpr std::uint32_t kWindows9x = 1;
};

// Compares one recorded request with the only form the shell may get. For an ANSI call, file holds
// the bytes widened one by one, so the byte 0xE9 is expected as U+00E9.
void ExpectOpenCall(const FakeShell::Execute& call, bool wide, const std::u16string& file) {
  EXPECT_EQ(call.wide, wide);
  // SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI: the launch is finished before the
  // call returns (the process ends right after it), and no error box shows.
  EXPECT_EQ(call.mask, 0x100u | 0x400u);
  EXPECT_TRUE(call.owner_is_null);
  EXPECT_EQ(call.verb, u"open");
  EXPECT_EQ(call.file, file);
  EXPECT_TRUE(call.parameters_is_null);
  EXPECT_TRUE(call.directory_is_null);
  EXPECT_EQ(call.show, 1);  // SW_SHOWNORMAL
}

TEST_F(OpenInBrowserTest, NtFamilyHandsUtf16ToShellExecuteExW) {
  // The emoji lies outside the BMP, so this also proves that a four-byte UTF-8 sequence arrives as
  // a surrogate pair.
  EXPECT_TRUE(OpenInBrowser("https://h/cse?q=R\xc3\xa9sum\xc3\xa9\xf0\x9f\x98\x80", 2, calls_));
  ASSERT_EQ(FakeShell::executes.size(), 1u);
  ExpectOpenCall(FakeShell::executes[0], true, u"https://h/cse?q=R\u00e9sum\u00e9\U0001F600");
  EXPECT_TRUE(FakeShell::conversions.empty());
}

TEST_F(OpenInBrowserTest, MalformedUtf8IsReplacedNotRefused) {
  // C3 announces a continuation byte but a parenthesis follows, and 80 has no lead byte. Each
  // gives one question mark, while the parenthesis itself is kept.
  EXPECT_TRUE(OpenInBrowser("a\xc3(\x80", 2, calls_));
  ASSERT_EQ(FakeShell::executes.size(), 1u);
  EXPECT_EQ(FakeShell::executes[0].file, u"a?(?");
}

TEST_F(OpenInBrowserTest, AnsiFamilyConvertsWithoutBestFitThenShellExecuteExA) {
  for (const std::uint32_t platform : {0u, kWindows9x, 3u}) {
    // Each platform must make exactly two conversions and one shell call, so the records of the
    // previous round have to go first.
    SetUp();
    EXPECT_TRUE(OpenInBrowser("q=R\xc3\xa9sum\xc3\xa9 \xe6\x9d\xb1", platform, calls_));
    ASSERT_EQ(FakeShell::conversions.size(), 2u);
    for (const auto& call : FakeShell::conversions) {
      EXPECT_EQ(call.code_page, 0u);  // CP_ACP
      EXPECT_EQ(call.flags, 0x400u);  // WC_NO_BEST_FIT_CHARS
      EXPECT_EQ(call.text, u"q=R\u00e9sum\u00e9 \u6771");
      // Counts UTF-16 units: nine for the Latin part with its space, one for U+6771.
      EXPECT_EQ(call.length, 10);  // no terminator counted
      EXPECT_TRUE(call.default_char_is_null);
      EXPECT_TRUE(call.used_default_is_null);
    }
    // The first conversion only asks for the size. The second gets a buffer of exactly the 10
    // bytes that the first reported.
    EXPECT_FALSE(FakeShell::conversions[0].has_buffer);
    EXPECT_EQ(FakeShell::conversions[0].size, 0);
    EXPECT_TRUE(FakeShell::conversions[1].has_buffer);
    EXPECT_EQ(FakeShell::conversions[1].size, 10);
    ASSERT_EQ(FakeShell::executes.size(), 1u);
    // Both accented letters survive in the fake's code page. U+6771 does not fit and arrives as
    // the default character.
    ExpectOpenCall(FakeShell::executes[0], false, u"q=R\u00e9sum\u00e9 ?");
  }
}

TEST_F(OpenInBrowserTest, AnsiConversionWithNoBytesStillCallsTheShell) {
  FakeShell::conversion_fails = true;
  EXPECT_TRUE(OpenInBrowser("https://h/", kWindows9x, calls_));
  // The size query already gives 0, so no second conversion follows, yet the shell is still called
  // with an empty text.
  EXPECT_EQ(FakeShell::conversions.size(), 1u);
  ASSERT_EQ(FakeShell::executes.size(), 1u);
  ExpectOpenCall(FakeShell::executes[0], false, u"");
}

TEST_F(OpenInBrowserTest, EmptyAddressMakesNoCall) {
  // Both branches are tried, because the empty address must be turned away before the conversion
  // as well as before the shell call.
  for (const std::uint32_t platform : {2u, kWindows9x}) {
    EXPECT_FALSE(OpenInBrowser("", platform, calls_));
  }
  EXPECT_TRUE(FakeShell::executes.empty());
  EXPECT_TRUE(FakeShell::conversions.empty());
}

TEST_F(OpenInBrowserTest, SuccessIsWhatShellExecuteExReturns) {
  const struct {
    int result;
    bool success;
  } cases[] = {
      {0, false},  // FALSE: no browser, or the launch failed
      {1, true},   // TRUE
      {-1, true},  // any other non-zero BOOL
  };
  for (const std::uint32_t platform : {2u, kWindows9x}) {
    for (const auto& c : cases) {
      // The -1 case catches a comparison with TRUE: success means non-zero, not equal to 1.
      FakeShell::result = c.result;
      EXPECT_EQ(OpenInBrowser("https://h/", platform, calls_), c.success)
          << "result " << c.result << ", platform " << platform;
    }
  }
}

std::string Repeat(std::string_view text, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += text;
  return out;
}

// Widens unit by unit, which is right for ASCII only. The expected addresses qualify because their
// terms are already percent-encoded.
std::u16string Widened(const std::string& ascii) { return {ascii.begin(), ascii.end()}; }

TEST_F(OpenInBrowserTest, AnAddressTheShellRefusesForItsLengthGoesAgainCut) {
  // 47 + 12 + 10 bytes around the term leave 1,979 for it under 2,048.
  const std::string base = "https://www.google.com/cse?cx=b1bd162924030a980";
  const std::string kEast = "\xe6\x9d\xb1";       // 東, 9 bytes once encoded
  const std::string kSmile = "\xf0\x9f\x98\x80";  // U+1F600, 12
  // The expected repeat counts come from the 1,979 bytes of room. For U+6771, 1979 / 9 gives 219
  // whole characters; for the emoji after five letters, 1974 / 12 gives 164; for the ampersand
  // after one letter, 1978 / 3 gives 659. A character whose escapes do not all fit is dropped
  // whole.
  const struct {
    const char* name;
    std::string term;
    std::size_t fails_above;
    std::vector<std::string> q;  // the value of q in each call, in order
    bool opened;
  } cases[] = {
      {"a short name", "Some Title", 2081, {"Some%20Title"}, true},
      {"250 CJK characters",
       Repeat(kEast, 250),
       2081,
       {Repeat("%E6%9D%B1", 250), Repeat("%E6%9D%B1", 219)},
       true},
      {"the cut inside a four-byte character",
       "aaaaa" + Repeat(kSmile, 200),
       2081,
       {"aaaaa" + Repeat("%F0%9F%98%80", 200), "aaaaa" + Repeat("%F0%9F%98%80", 164)},
       true},
      {"the cut inside a run of escapes",
       "a" + Repeat("&", 1000),
       2081,
       {"a" + Repeat("%26", 1000), "a" + Repeat("%26", 659)},
       true},
      {"a long address the shell takes",
       Repeat(kEast, 250),
       SIZE_MAX,
       {Repeat("%E6%9D%B1", 250)},
       true},
      {"a long address, a shell that takes nothing",
       Repeat(kEast, 250),
       0,
       {Repeat("%E6%9D%B1", 250), Repeat("%E6%9D%B1", 219)},
       false},
      {"a short address, a shell that takes nothing", "Some Title", 0, {"Some%20Title"}, false},
  };
  // The encoded address is plain ASCII, so both platforms must send the same text and differ only
  // in the shell call used.
  for (const std::uint32_t platform : {2u, kWindows9x}) {
    for (const auto& c : cases) {
      SetUp();
      FakeShell::fails_above = c.fails_above;
      const UrlPieces pieces{base, "&ie=UTF-8&q=", c.term, "&sa=Search"};
      EXPECT_EQ(OpenSearchInBrowser(pieces, platform, calls_), c.opened) << c.name;
      // One entry in q means no second try. That holds when the first call succeeds, and also when
      // a short address is refused, since cutting would leave it unchanged.
      ASSERT_EQ(FakeShell::executes.size(), c.q.size()) << c.name << ", platform " << platform;
      for (std::size_t i = 0; i < c.q.size(); ++i) {
        const std::u16string url = Widened(base + "&ie=UTF-8&q=" + c.q[i] + "&sa=Search");
        ExpectOpenCall(FakeShell::executes[i], platform == 2, url);
        // Only the second address has to keep to the limit. The first goes out whole, for example
        // with 69 + 2250 = 2,319 bytes for 250 CJK characters.
        if (i > 0) {
          EXPECT_LE(url.size(), 2048u) << c.name;
        }
      }
    }
  }
}

}  // namespace
}  // namespace qlookup
