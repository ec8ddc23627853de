/*
 * Binds the table of calls that the argument code goes through to the real Win32 functions. The
 * wrappers adapt types at most, so results and the last-error value reach the caller as the system
 * left them.
 */
#include "launcher/platform_win32.h"

#include <windows.h>

#include "launcher/wide_cast.h"

namespace qlookup {
namespace {

const char16_t* CommandLineW() { return AsUtf16(GetCommandLineW()); }

std::uint32_t ModuleFileNameW(void* module, char16_t* buffer, std::uint32_t size) {
  return GetModuleFileNameW(static_cast<HMODULE>(module), AsWide(buffer), size);
}

const char* CommandLineA() { return GetCommandLineA(); }

std::uint32_t ModuleFileNameA(void* module, char* buffer, std::uint32_t size) {
  return GetModuleFileNameA(static_cast<HMODULE>(module), buffer, size);
}

unsigned AnsiCodePage() { return GetACP(); }

int MultiByteToWide(unsigned code_page, std::uint32_t flags, const char* text, int length,
                    char16_t* buffer, int size) {
  return MultiByteToWideChar(code_page, flags, text, length, AsWide(buffer), size);
}

std::uint32_t LastError() { return GetLastError(); }

}  // namespace

// The initializers are positional and must follow the member order of ArgumentCalls. Being static,
// the table outlives an ArgumentList that keeps its address.
const ArgumentCalls& Win32ArgumentCalls() {
  static const ArgumentCalls calls{CommandLineW, ModuleFileNameW, CommandLineA, ModuleFileNameA,
                                   AnsiCodePage, MultiByteToWide, LastError};
  return calls;
}

}  // namespace qlookup
