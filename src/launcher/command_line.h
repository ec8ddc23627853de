// The process command line: splitting it into words and reading argument n.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/platform.h"

namespace qlookup {

// Splits a command line into words. Reading stops at the first zero unit.
//  - Units 0x01-0x20 are blanks; an unquoted blank ends a word.
//  - A quotation mark toggles quoting and is never part of a word.
//  - Two quotation marks in a row add nothing: no character, no toggle.
//    Between words they still begin a word, which may stay empty.
//  - The backslash is an ordinary character; it escapes nothing.
//  - An unclosed quoted stretch runs to the end.
// The same rules apply to bytes (ANSI) and to UTF-16 units.
std::vector<std::string> SplitCommandLine(std::string_view line);
std::vector<std::u16string> SplitCommandLine(std::u16string_view line);

// The system calls that reading the arguments needs, with the signatures of
// their Win32 namesakes (char16_t standing for WCHAR), so that tests can
// stand in for them.
struct ArgumentCalls {
  const char16_t* (*get_command_line_w)();
  std::uint32_t (*get_module_file_name_w)(void* module, char16_t* buffer, std::uint32_t size);
  const char* (*get_command_line_a)();
  std::uint32_t (*get_module_file_name_a)(void* module, char* buffer, std::uint32_t size);
  unsigned (*get_acp)();
  int (*multi_byte_to_wide_char)(unsigned code_page, std::uint32_t flags, const char* text,
                                 int length, char16_t* buffer, int size);
  std::uint32_t (*get_last_error)();
};

// The platform family: kPlatformWin32Nt, or kPlatformWin32Windows where
// kernel32's Unicode side is only stubbed (Windows 95, 98 and Me, where
// GetModuleFileNameW fails with ERROR_CALL_NOT_IMPLEMENTED). Not from a
// version function: a compatibility mode (Windows 98 in a file's Properties,
// or __COMPAT_LAYER) makes all of them report the ANSI family on NT, whose
// ANSI command line has already lost every character outside the code page.
std::uint32_t PlatformFamily(const ArgumentCalls& calls);

// The argument list, read once at start-up. On the NT family it comes from
// the UTF-16 command line, because the ANSI one has already replaced every
// character outside the ANSI code page; on the other family from the ANSI one.
class ArgumentList {
 public:
  static ArgumentList Read(std::uint32_t platform_id, const ArgumentCalls& calls);

  std::int32_t Count() const;

 private:
  friend std::string ProgramArgument(const ArgumentList& list, std::int32_t n);

  explicit ArgumentList(const ArgumentCalls& calls) : calls_(&calls) {}
  bool AnsiCodePageIsUtf8() const;

  const ArgumentCalls* calls_;
  bool wide_ = false;
  std::vector<std::u16string> wide_entries_;
  std::vector<std::string> ansi_entries_;
  mutable std::optional<bool> acp_is_utf8_;  // decided once, when first needed
};

// Argument n as UTF-8; empty when n is outside 0..Count()-1.
std::string ProgramArgument(const ArgumentList& list, std::int32_t n);

}  // namespace qlookup
