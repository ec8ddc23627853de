/*
 * Hands an address to the shell through the table of calls it is given, making no Win32 call of
 * its own. The address is widened to UTF-16 first; the NT family gets that text directly, while
 * other platforms get it converted once more to the ANSI code page. The search form on top
 * composes the address and, when a long one is refused, composes and tries a shorter one.
 */
#include "shell/open_in_browser.h"

#include <string>

#include "launcher/platform.h"
#include "launcher/utf.h"

namespace qlookup {

bool OpenInBrowser(std::string_view address, std::uint32_t platform_id, const ShellCalls& calls) {
  if (address.empty()) return false;
  constexpr std::uint32_t kMask = kSeeMaskNoAsync | kSeeMaskFlagNoUi;
  const std::u16string wide = Utf8ToUtf16(address);
  if (platform_id == kPlatformWin32Nt) {
    // The request only points into wide, which therefore has to live until the call returns.
    const ShellExecuteRequest<char16_t> request{kMask,   nullptr, u"open",      wide.c_str(),
                                                nullptr, nullptr, kSwShowNormal};
    return calls.shell_execute_ex_w(request) != 0;
  }
  const int length = static_cast<int>(wide.size());
  // Without a buffer the call only reports the size needed. As the length is given explicitly,
  // that size counts no terminating zero; the std::string supplies it for c_str().
  const int bytes = calls.wide_char_to_multi_byte(kCodePageAnsi, kWcNoBestFitChars, wide.data(),
                                                  length, nullptr, 0, nullptr, nullptr);
  std::string ansi(bytes > 0 ? static_cast<std::size_t>(bytes) : 0, '\0');
  if (bytes > 0) {
    const int filled = calls.wide_char_to_multi_byte(kCodePageAnsi, kWcNoBestFitChars, wide.data(),
                                                     length, ansi.data(), bytes, nullptr, nullptr);
    ansi.resize(filled > 0 ? static_cast<std::size_t>(filled) : 0);
  }
  const ShellExecuteRequest<char> request{kMask,   nullptr, "open",       ansi.c_str(),
                                          nullptr, nullptr, kSwShowNormal};
  return calls.shell_execute_ex_a(request) != 0;
}

bool OpenSearchInBrowser(const UrlPieces& pieces, std::uint32_t platform_id,
                         const ShellCalls& calls) {
  const std::string url = ComposeSearchUrl(pieces);
  if (OpenInBrowser(url, platform_id, calls)) return true;
  // A short address that fails (no browser registered, say) fails again.
  if (url.size() <= kShellUrlLimit) return false;
  return OpenInBrowser(ComposeSearchUrl(pieces, kShellUrlLimit), platform_id, calls);
}

}  // namespace qlookup
