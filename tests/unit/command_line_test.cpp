#include "launcher/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qlookup {
namespace {

using Words = std::vector<std::string>;

struct SplitCase {
  const char* line;
  Words words;
};

void ExpectSplits(const std::vector<SplitCase>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(SplitCommandLine(c.line), c.words) << "command line: " << c.line;
  }
}

TEST(SplitCommandLine, PathsAsCallersWriteThem) {
  ExpectSplits({
      {R"(qlookup.exe "C:\Data\Some Title.bin")", {"qlookup.exe", R"(C:\Data\Some Title.bin)"}},
      {R"("C:\Program Files\Tools\qlookup.exe" "C:\Data\Some Title.bin")",
       {R"(C:\Program Files\Tools\qlookup.exe)", R"(C:\Data\Some Title.bin)"}},
      {R"(qlookup.exe C:\Data\Some Title.bin)", {"qlookup.exe", R"(C:\Data\Some)", "Title.bin"}},
      {"qlookup.exe", {"qlookup.exe"}},
      {"", {}},
      {R"("qlookup.exe"C:\Data\Report.bin)", {R"(qlookup.exeC:\Data\Report.bin)"}},
      {R"(C:\Data\Report.bin)", {R"(C:\Data\Report.bin)"}},
  });
}

TEST(SplitCommandLine, QuotationMarks) {
  ExpectSplits({
      // A pair between words is an empty word of its own.
      {R"(qlookup.exe "" C:\Data\Report.bin)", {"qlookup.exe", "", R"(C:\Data\Report.bin)"}},
      {R"(a "")", {"a", ""}},
      // Pairs vanish inside a quoted stretch and do not end it.
      {R"(qlookup.exe "C:\Data\Say ""Hi"" now.bin")", {"qlookup.exe", R"(C:\Data\Say Hi now.bin)"}},
      // Quoted stretches in the middle of a word.
      {R"(qlookup.exe C:\Da"ta\Some Ti"tle.bin)", {"qlookup.exe", R"(C:\Data\Some Title.bin)"}},
      // An unclosed stretch runs to the end, blanks included.
      {R"(qlookup.exe "C:\Data\Some Title.bin)", {"qlookup.exe", R"(C:\Data\Some Title.bin)"}},
      {"a \"b  ", {"a", "b  "}},
      // The backslash escapes nothing.
      {R"(qlookup.exe "C:\Data\" x)", {"qlookup.exe", R"(C:\Data\)", "x"}},
      {R"(a\\"b c"\)", {R"(a\\b c\)"}},
      // A mark right after a word does not end it.
      {R"(ab"" cd)", {"ab", "cd"}},
      {R"(ab"c d")", {"abc d"}},
  });
}

TEST(SplitCommandLine, RunsOfQuotationMarks) {
  ExpectSplits({
      {R"(a """)", {"a", ""}},            // a pair, then an unclosed stretch
      {R"(a """b c)", {"a", "b c"}},      // the stretch holds the blank
      {R"(a """" b)", {"a", "", "b"}},    // two pairs: nothing, no toggle
      {R"(a """""b c)", {"a", "b c"}},    // two pairs and a switch
      {R"(a "b""" c)", {"a", "b", "c"}},  // open, b, a pair, close
      {R"(a "b"""" c")", {"a", "b c"}},   // open, b, two pairs, stays quoted
  });
}

TEST(SplitCommandLine, EveryControlByteIsABlank) {
  for (int b = 0x01; b <= 0x20; ++b) {
    const std::string blank(1, static_cast<char>(b));
    const std::string line = blank + "a" + blank + blank + "b" + blank;
    EXPECT_EQ(SplitCommandLine(line), (Words{"a", "b"})) << "byte " << b;
    // Inside quotes the same byte is part of the word.
    EXPECT_EQ(SplitCommandLine("\"a" + blank + "b\""), Words{"a" + blank + "b"}) << "byte " << b;
  }
}

TEST(SplitCommandLine, HighBytesAreOrdinaryAndZeroEnds) {
  ExpectSplits({
      {"\x21 \x7f \x80\xff \xe9t\xe9", {"\x21", "\x7f", "\x80\xff", "\xe9t\xe9"}},
  });
  EXPECT_EQ(SplitCommandLine(std::string_view("a b\0c d", 7)), (Words{"a", "b"}));
  EXPECT_EQ(SplitCommandLine(std::string_view("\"a \0b\"", 6)), (Words{"a "}));
}

TEST(SplitCommandLine, WideUnitsFollowTheSameRules) {
  using Wide = std::vector<std::u16string>;
  EXPECT_EQ(SplitCommandLine(u"qlookup.exe \"C:\\\u6771\u4eac \"\"x\"\".txt\" y"),
            (Wide{u"qlookup.exe", u"C:\\\u6771\u4eac x.txt", u"y"}));
  // Units above 0xFF are never blanks or quotation marks, even when their low
  // byte is; 0x3000 is a Unicode space but an ordinary unit here.
  EXPECT_EQ(SplitCommandLine(u"a\u0120b\u0122c\u3000d"), (Wide{u"a\u0120b\u0122c\u3000d"}));
  EXPECT_EQ(SplitCommandLine(std::u16string_view(u"a\tb\0c", 5)), (Wide{u"a", u"b"}));
}

// A stand-in system: the command lines, the code page and the conversion
// (1252 for the bytes used below) are set per test; the calls are recorded.
struct FakeSystem {
  static inline const char16_t* command_line_w = u"";
  static inline const char* command_line_a = "";
  static inline unsigned acp = 1252;
  static inline int acp_calls = 0;
  static inline bool conversion_fails = false;
  // GetModuleFileNameW's answer where it fails: 0 for none (it works).
  static inline std::uint32_t module_w_error = 0;
  static inline std::uint32_t last_error = 0;
  struct Conversion {
    unsigned code_page;
    std::uint32_t flags;
    std::string text;
    int length;
    bool has_buffer;
    int size;
  };
  static inline std::vector<Conversion> conversions;

  static std::uint32_t ModuleW(void* module, char16_t* buffer, std::uint32_t size) {
    EXPECT_EQ(module, nullptr);
    if (module_w_error != 0) {
      last_error = module_w_error;
      return 0;
    }
    const std::u16string path = u"C:\\Tools\\qlookup.exe";
    path.copy(buffer, size);
    return static_cast<std::uint32_t>(path.size());
  }
  static std::uint32_t ModuleA(void* module, char* buffer, std::uint32_t size) {
    EXPECT_EQ(module, nullptr);
    EXPECT_EQ(size, 260u);
    const std::string path = "C:\\Tools\\qlookup.exe";
    path.copy(buffer, size);
    return static_cast<std::uint32_t>(path.size());
  }
  // Windows-1252 for the few bytes the tests use: 0xE9 is é, 0x80 is €.
  static int MultiByteToWideChar(unsigned code_page, std::uint32_t flags, const char* text,
                                 int length, char16_t* buffer, int size) {
    conversions.push_back({code_page, flags, std::string(text, static_cast<std::size_t>(length)),
                           length, buffer != nullptr, size});
    if (conversion_fails) return 0;
    std::u16string wide;
    for (int i = 0; i < length; ++i) {
      const auto byte = static_cast<unsigned char>(text[i]);
      wide.push_back(byte == 0x80 ? u'\u20ac' : static_cast<char16_t>(byte));
    }
    if (buffer == nullptr) return static_cast<int>(wide.size());
    if (size < static_cast<int>(wide.size())) return 0;
    wide.copy(buffer, static_cast<std::size_t>(size));
    return static_cast<int>(wide.size());
  }

  static ArgumentCalls Calls() {
    return {[] { return command_line_w; },
            ModuleW,
            [] { return command_line_a; },
            ModuleA,
            [] {
              ++acp_calls;
              return acp;
            },
            MultiByteToWideChar,
            [] { return last_error; }};
  }
};

class ProgramArgumentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeSystem::command_line_w = u"";
    FakeSystem::command_line_a = "";
    FakeSystem::acp = 1252;
    FakeSystem::acp_calls = 0;
    FakeSystem::conversion_fails = false;
    FakeSystem::module_w_error = 0;
    FakeSystem::last_error = 0;
    FakeSystem::conversions.clear();
  }
  const ArgumentCalls calls_ = FakeSystem::Calls();
  static constexpr std::uint32_t kWindows9x = 1;  // VER_PLATFORM_WIN32_WINDOWS
};

TEST_F(ProgramArgumentTest, EntryZeroIsTheModuleAndOutOfRangeIsEmpty) {
  for (const std::uint32_t platform : {kPlatformWin32Nt, kWindows9x}) {
    FakeSystem::command_line_w = u"caller-wrote-this \"C:\\Data\\A B.txt\"";
    FakeSystem::command_line_a = "caller-wrote-this \"C:\\Data\\A B.txt\"";
    const ArgumentList list = ArgumentList::Read(platform, calls_);
    EXPECT_EQ(list.Count(), 2);
    EXPECT_EQ(ProgramArgument(list, 0), "C:\\Tools\\qlookup.exe");
    EXPECT_EQ(ProgramArgument(list, 1), "C:\\Data\\A B.txt");
    for (const std::int32_t n : {2, 3, -1, INT32_MIN, INT32_MAX}) {
      EXPECT_EQ(ProgramArgument(list, n), "") << "n = " << n;
    }
  }
}

TEST_F(ProgramArgumentTest, EmptyCommandLineHasNoEntries) {
  for (const std::uint32_t platform : {kPlatformWin32Nt, kWindows9x}) {
    const ArgumentList list = ArgumentList::Read(platform, calls_);
    EXPECT_EQ(list.Count(), 0);
    EXPECT_EQ(ProgramArgument(list, 0), "");
    EXPECT_EQ(ProgramArgument(list, 1), "");
  }
}

TEST_F(ProgramArgumentTest, NtFamilyReadsTheWideCommandLine) {
  FakeSystem::command_line_w = u"q \"C:\\\u6771\u4eac\\R\u00e9sum\u00e9 \U0001F600.txt\"";
  FakeSystem::command_line_a = "q C:\\??\\R\xe9sum\xe9 ?.txt";
  const ArgumentList list = ArgumentList::Read(kPlatformWin32Nt, calls_);
  EXPECT_EQ(ProgramArgument(list, 1),
            "C:\\\xe6\x9d\xb1\xe4\xba\xac\\R\xc3\xa9sum\xc3\xa9 \xf0\x9f\x98\x80.txt");
  EXPECT_EQ(FakeSystem::acp_calls, 0);
  EXPECT_TRUE(FakeSystem::conversions.empty());
}

TEST_F(ProgramArgumentTest, NtFamilyDropsLoneSurrogates) {
  const struct {
    std::u16string line;
    std::string argument;
  } cases[] = {
      {u"q a\xd800z", "az"},        // high surrogate without its low half
      {u"q a\xdc00z", "az"},        // low surrogate alone
      {u"q a\xdc00\xd800z", "az"},  // a pair in the wrong order
      {u"q \xd800", ""},            // high surrogate at the end
      {u"q a\xd83d\xde00z", "a\xf0\x9f\x98\x80z"},
  };
  for (const auto& c : cases) {
    FakeSystem::command_line_w = c.line.c_str();
    EXPECT_EQ(ProgramArgument(ArgumentList::Read(kPlatformWin32Nt, calls_), 1), c.argument);
  }
}

TEST_F(ProgramArgumentTest, AnsiFamilyConvertsOnlyNonAsciiUnderANonUtf8CodePage) {
  FakeSystem::command_line_a =
      "q C:\\Donn\xe9"
      "es\\R\xe9sum\xe9.txt C:\\plain??.txt";
  const ArgumentList list = ArgumentList::Read(kWindows9x, calls_);
  EXPECT_EQ(ProgramArgument(list, 1),
            "C:\\Donn\xc3\xa9"
            "es\\R\xc3\xa9sum\xc3\xa9.txt");
  ASSERT_EQ(FakeSystem::conversions.size(), 2u);
  const auto& sizing = FakeSystem::conversions[0];
  const auto& filling = FakeSystem::conversions[1];
  for (const auto& call : {sizing, filling}) {
    EXPECT_EQ(call.code_page, 0u);  // CP_ACP
    EXPECT_EQ(call.flags, 1u);      // MB_PRECOMPOSED
    EXPECT_EQ(call.text,
              "C:\\Donn\xe9"
              "es\\R\xe9sum\xe9.txt");
    EXPECT_EQ(call.length, 21);  // no terminator counted
  }
  EXPECT_FALSE(sizing.has_buffer);
  EXPECT_EQ(sizing.size, 0);
  EXPECT_TRUE(filling.has_buffer);
  EXPECT_EQ(filling.size, 21);  // exactly what the sizing call returned

  // Plain ASCII is taken as it is, without a conversion. A character the
  // code page replaced before we read it passes on as is.
  FakeSystem::conversions.clear();
  EXPECT_EQ(ProgramArgument(list, 2), "C:\\plain??.txt");
  EXPECT_TRUE(FakeSystem::conversions.empty());
}

TEST_F(ProgramArgumentTest, AnsiFamilyTakesBytesUnchangedUnderUtf8CodePage) {
  FakeSystem::acp = 65001;
  FakeSystem::command_line_a = "q R\xc3\xa9sum\xc3\xa9 bad\xe9\x80";
  const ArgumentList list = ArgumentList::Read(kWindows9x, calls_);
  EXPECT_EQ(ProgramArgument(list, 1), "R\xc3\xa9sum\xc3\xa9");
  EXPECT_EQ(ProgramArgument(list, 2), "bad\xe9\x80");  // not even validated
  EXPECT_TRUE(FakeSystem::conversions.empty());
  EXPECT_EQ(FakeSystem::acp_calls, 1);  // the decision is made once and kept
}

TEST_F(ProgramArgumentTest, FailedConversionGivesEmpty) {
  FakeSystem::conversion_fails = true;
  FakeSystem::command_line_a = "q R\xe9sum\xe9.txt";
  EXPECT_EQ(ProgramArgument(ArgumentList::Read(kWindows9x, calls_), 1), "");
  EXPECT_EQ(FakeSystem::conversions.size(), 1u);  // no filling call after a 0
}

TEST_F(ProgramArgumentTest, NonUtf8CodePageConvertsHighBytesThroughTheCodePage) {
  FakeSystem::command_line_a = "q \x80.txt";
  EXPECT_EQ(ProgramArgument(ArgumentList::Read(kWindows9x, calls_), 1), "\xe2\x82\xac.txt");
}

// The family comes from whether kernel32's Unicode side works, never from a
// version function, which a compatibility mode makes lie.
TEST_F(ProgramArgumentTest, PlatformFamilyFromTheUnicodeSideOfKernel32) {
  const struct {
    const char* what;
    std::uint32_t module_w_error;
    std::uint32_t family;
  } cases[] = {
      {"GetModuleFileNameW works: NT, whatever the version functions say", 0, 2},
      {"GetModuleFileNameW is a stub (ERROR_CALL_NOT_IMPLEMENTED): the ANSI family", 120, 1},
      {"any other failure is still NT", 122 /* ERROR_INSUFFICIENT_BUFFER */, 2},
  };
  for (const auto& c : cases) {
    SetUp();
    FakeSystem::module_w_error = c.module_w_error;
    FakeSystem::last_error = 0;
    EXPECT_EQ(PlatformFamily(calls_), c.family) << c.what;
  }
}

}  // namespace
}  // namespace qlookup
