// Invariants shared by the fuzz targets. A broken one aborts with a message,
// which libFuzzer reports as a crash together with the input.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "launcher/command_line.h"
#include "launcher/utf.h"
#include "search/search_url.h"
#include "search/term.h"
#include "shell/open_in_browser.h"

namespace qlookup::fuzz {

[[noreturn]] inline void Fail(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

inline void Require(bool condition, const char* what) {
  if (!condition) Fail(what);
}

// Well-formed UTF-8 by the Unicode standard's table of byte sequences,
// written independently of the decoder under test.
inline bool IsWellFormedUtf8(std::string_view s) {
  std::size_t i = 0;
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const auto in = [](unsigned char b, unsigned lo, unsigned hi) { return b >= lo && b <= hi; };
  while (i < s.size()) {
    const unsigned char b = at(i);
    std::size_t n = 0;
    unsigned lo = 0x80, hi = 0xBF;  // the second byte's range
    if (b < 0x80)
      n = 1;
    else if (in(b, 0xC2, 0xDF))
      n = 2;
    else if (b == 0xE0)
      n = 3, lo = 0xA0;
    else if (in(b, 0xE1, 0xEC) || in(b, 0xEE, 0xEF))
      n = 3;
    else if (b == 0xED)
      n = 3, hi = 0x9F;
    else if (b == 0xF0)
      n = 4, lo = 0x90;
    else if (in(b, 0xF1, 0xF3))
      n = 4;
    else if (b == 0xF4)
      n = 4, hi = 0x8F;
    else
      return false;
    if (i + n > s.size()) return false;
    if (n > 1 && !in(at(i + 1), lo, hi)) return false;
    for (std::size_t k = 2; k < n; ++k) {
      if (!in(at(i + k), 0x80, 0xBF)) return false;
    }
    i += n;
  }
  return true;
}

inline int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;  // lower case is not what the encoder writes
}

// Decodes q the way the server reads a query (form encoding: '+' is a
// blank), so anything the encoder let through unescaped shows up.
inline std::string FormDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] != '%') {
      out.push_back(s[i]);
    } else {
      Require(i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0,
              "a % in q that is not followed by two upper-case hex digits");
      out.push_back(static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])));
      i += 2;
    }
  }
  return out;
}

// Fuzz input read as little-endian UTF-16 units (a trailing odd byte dropped).
inline std::u16string UnitsFromBytes(const std::uint8_t* data, std::size_t size) {
  std::u16string units;
  for (std::size_t i = 0; i + 1 < size; i += 2) {
    units.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
  }
  return units;
}

// What the shell is handed, caught by a stand-in ShellExecuteExW.
inline std::u16string g_handed_over;
inline int RecordExecuteW(const ShellExecuteRequest<char16_t>& request) {
  g_handed_over = request.file;
  return 1;
}
inline int NoExecuteA(const ShellExecuteRequest<char>&) {
  Fail("the ANSI shell call on the NT family");
}
inline int NoConversion(unsigned, std::uint32_t, const char16_t*, int, char*, int, const char*,
                        int*) {
  Fail("an ANSI conversion on the NT family");
}

// Argument 1 (UTF-8) -> term -> address -> shell, with every invariant of
// the address checked on the way.
inline void CheckArgumentToShell(const std::string& argument) {
  const std::string term = TermFromPath(argument);
  Require(argument.find(term) != std::string::npos, "the term is not a run of argument 1");
  const UrlPieces pieces{std::string(SearchUrlBaseValue()), std::string(kQueryPrefix), term,
                         std::string(kSubmitSuffix)};
  const std::string url = ComposeSearchUrl(pieces);
  for (const char c : url) {
    const auto byte = static_cast<unsigned char>(c);
    Require(byte > 0x20 && byte < 0x7F, "the address holds a byte that is not printable ASCII");
  }
  Require(url.rfind(SearchUrlBaseValue(), 0) == 0, "the address does not begin with the base");

  const std::string_view query = std::string_view(url).substr(url.find('?') + 1);
  const char* const keys[] = {"cx", "ie", "q", "sa"};
  std::size_t start = 0;
  std::string q;
  for (std::size_t k = 0; k < 4; ++k) {
    const std::size_t end = k < 3 ? query.find('&', start) : query.size();
    Require(end != std::string_view::npos, "fewer than four query keys");
    const std::string_view pair = query.substr(start, end - start);
    const std::size_t equals = pair.find('=');
    Require(equals != std::string_view::npos && pair.substr(0, equals) == keys[k],
            "the query keys are not cx, ie, q, sa in this order");
    if (k == 2) q = std::string(pair.substr(equals + 1));
    if (k == 3) Require(pair == "sa=Search", "the address does not end with sa=Search");
    start = end + 1;
  }
  Require(FormDecode(q) == term, "q does not decode to the term");

  // The address cut to fit half the room its term takes: within the limit,
  // the same up to q, and q a prefix of the term that ends on a character.
  const std::size_t q_start = url.size() - q.size() - kSubmitSuffix.size();
  const std::size_t limit = url.size() - q.size() / 2;
  const std::string cut = ComposeSearchUrl(pieces, limit);
  Require(cut.size() <= limit, "the cut address is longer than its limit");
  Require(cut.compare(0, q_start, url, 0, q_start) == 0, "the cut address changed what precedes q");
  Require(
      cut.size() >= q_start + kSubmitSuffix.size() &&
          cut.compare(cut.size() - kSubmitSuffix.size(), kSubmitSuffix.size(), kSubmitSuffix) == 0,
      "the cut address does not end with sa=Search");
  const std::string cut_term = FormDecode(
      std::string_view(cut).substr(q_start, cut.size() - q_start - kSubmitSuffix.size()));
  Require(term.compare(0, cut_term.size(), cut_term) == 0,
          "the cut term is not a prefix of the term");
  // A split sequence would decode to '?' where the whole one gives its character.
  const std::u16string whole_text = Utf8ToUtf16(term);
  Require(whole_text.compare(0, Utf8ToUtf16(cut_term).size(), Utf8ToUtf16(cut_term)) == 0,
          "the cut splits a character");

  const ShellCalls shell{RecordExecuteW, NoExecuteA, NoConversion};
  g_handed_over.clear();
  Require(OpenInBrowser(url, kPlatformWin32Nt, shell), "the hand-off failed");
  Require(g_handed_over == std::u16string(url.begin(), url.end()),
          "the shell was not handed the address unit for unit");
}

}  // namespace qlookup::fuzz
