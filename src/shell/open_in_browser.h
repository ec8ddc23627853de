// Handing an address to the system shell's "open" verb.
#pragma once

#include <cstdint>
#include <string_view>

namespace qlookup {

// The shell calls, with the signatures of their Win32 namesakes (char16_t
// standing for WCHAR, void* for HWND, uintptr_t for HINSTANCE), so tests can
// stand in for them.
struct ShellCalls {
  std::uintptr_t (*shell_execute_w)(void* owner, const char16_t* verb, const char16_t* file,
                                    const char16_t* parameters, const char16_t* directory,
                                    int show);
  std::uintptr_t (*shell_execute_a)(void* owner, const char* verb, const char* file,
                                    const char* parameters, const char* directory, int show);
  int (*wide_char_to_multi_byte)(unsigned code_page, std::uint32_t flags, const char16_t* text,
                                 int length, char* buffer, int size, const char* default_char,
                                 int* used_default);
};

inline constexpr int kSwShowNormal = 1;                    // SW_SHOWNORMAL
inline constexpr std::uint32_t kWcNoBestFitChars = 0x400;  // WC_NO_BEST_FIT_CHARS

// Opens the address with the shell: ShellExecuteW on the NT family (platform
// id 2), otherwise the address in the ANSI code page through ShellExecuteA.
// True when the shell's result, read unsigned, is above 32. An empty address
// is refused without a call.
bool OpenInBrowser(std::string_view address, std::uint32_t platform_id, const ShellCalls& calls);

}  // namespace qlookup
