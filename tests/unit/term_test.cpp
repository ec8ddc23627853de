/*
 * Checks how TermFromPath turns a path into a search term: it keeps what follows the last
 * backslash or colon, then drops the last full stop and what comes after it.
 */
#include "search/term.h"

#include <gtest/gtest.h>

namespace qlookup {
namespace {

TEST(TermFromPath, FolderAndExtensionAreCut) {
  // A forward slash is no separator, so "Data.old/readme" loses everything from its full stop on.
  // In "a:b\c:d.e.f" the last colon wins, leaving "d.e.f" and then "d.e". Spaces around the name
  // stay.
  const struct {
    const char* path;
    const char* term;
  } cases[] = {
      {R"(C:\Data\Some Title.bin)", "Some Title"},
      {"Some Title.bin", "Some Title"},
      {"C:Some Title.bin", "Some Title"},
      {R"(C:\Data\Reports\)", ""},
      {R"(C:\Data\.bin)", ""},
      {R"(C:\Data\archive.tar.gz)", "archive.tar"},
      {R"(C:\Data.old\readme)", "readme"},
      {"C:/Data/Some Title.bin", "/Data/Some Title"},
      {"Data/Some Title.bin", "Data/Some Title"},
      {"Data.old/readme", "Data"},
      {"", ""},
      {R"(C:\Data\memo.)", "memo"},
      {R"(\\server\share\Data\Some Title.bin)", "Some Title"},
      {R"(\\server\share)", "share"},
      {"C:", ""},
      {R"(C:\Data\report.txt:notes)", "notes"},
      {"C:\\Donn\xc3\xa9"
       "es\\R\xc3\xa9sum\xc3\xa9 2011.docx",
       "R\xc3\xa9sum\xc3\xa9 2011"},
      {R"(C:\Data\Q&A #2.txt)", "Q&A #2"},
      {".a.b", ".a"},
      {"..", "."},
      {".", ""},
      {R"(C:\Data\ note .txt)", " note "},
      {"C:\\Data\\\xe6\x9d\xb1\xe4\xba\xac.txt", "\xe6\x9d\xb1\xe4\xba\xac"},
      {"a:b\\c:d.e.f", "d.e"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TermFromPath(c.path), c.term) << "path: " << c.path;
  }
}

TEST(TermFromPath, KeepsEveryOtherByte) {
  // Bytes that are not backslash, colon or full stop have no role, zero included.
  const std::string path("x\\a\0b/c\x80\xff.z", 11);
  // The explicit lengths, 11 and 7, are needed because a string built from the bare literal would
  // end at the zero byte.
  EXPECT_EQ(TermFromPath(path), std::string("a\0b/c\x80\xff", 7));
}

}  // namespace
}  // namespace qlookup
