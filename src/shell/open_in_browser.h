// Handing an address to the system shell's "open" verb.
#pragma once

#include <cstdint>
#include <string_view>

#include "search/search_url.h"

namespace qlookup {

// What the hand-off puts into SHELLEXECUTEINFO; the Windows layer sets cbSize
// and leaves every other member zero.
template <class Char>
struct ShellExecuteRequest {
  std::uint32_t mask;
  void* owner;
  const Char* verb;
  const Char* file;
  const Char* parameters;
  const Char* directory;
  int show;
};

// The shell calls, with the meaning of their Win32 namesakes (char16_t
// standing for WCHAR): ShellExecuteExW and ShellExecuteExA return their BOOL.
// Tests stand in for them.
struct ShellCalls {
  int (*shell_execute_ex_w)(const ShellExecuteRequest<char16_t>& request);
  int (*shell_execute_ex_a)(const ShellExecuteRequest<char>& request);
  int (*wide_char_to_multi_byte)(unsigned code_page, std::uint32_t flags, const char16_t* text,
                                 int length, char* buffer, int size, const char* default_char,
                                 int* used_default);
};

inline constexpr int kSwShowNormal = 1;                    // SW_SHOWNORMAL
inline constexpr std::uint32_t kWcNoBestFitChars = 0x400;  // WC_NO_BEST_FIT_CHARS
// The process ends right after the call and runs no message loop, so the
// shell must finish the launch (DDE, a DelegateExecute handler) before it
// returns; and no error box may appear where no browser is registered.
inline constexpr std::uint32_t kSeeMaskNoAsync = 0x100;   // SEE_MASK_NOASYNC
inline constexpr std::uint32_t kSeeMaskFlagNoUi = 0x400;  // SEE_MASK_FLAG_NO_UI

// Opens the address with the shell: ShellExecuteExW on the NT family
// (platform id 2), otherwise the address in the ANSI code page through
// ShellExecuteExA. True when the shell reports success. An empty address is
// refused without a call.
bool OpenInBrowser(std::string_view address, std::uint32_t platform_id, const ShellCalls& calls);

// The longest address we hand over a second time. Windows' shell refuses an
// address past its URL limit (about 2,081 characters, less in some
// versions): nothing opens and, with no error box, nobody learns why.
inline constexpr std::size_t kShellUrlLimit = 2048;

// Opens the search for the pieces: the whole address first. Only when the
// shell refuses one longer than kShellUrlLimit, once more with the term cut
// so that the whole address fits. The address is ASCII (the settings are
// checked, the term is percent-encoded), so its length in bytes is its length
// in UTF-16 units and in any ANSI code page. True when a call succeeded.
bool OpenSearchInBrowser(const UrlPieces& pieces, std::uint32_t platform_id,
                         const ShellCalls& calls);

}  // namespace qlookup
