#include "shell/shell_win32.h"

#include <windows.h>

#include <shellapi.h>  // needs windows.h before it

#include "text/wide_cast.h"

namespace qlookup {
namespace {

std::uintptr_t ExecuteW(void* owner, const char16_t* verb, const char16_t* file,
                        const char16_t* parameters, const char16_t* directory, int show) {
  return reinterpret_cast<std::uintptr_t>(ShellExecuteW(static_cast<HWND>(owner), AsWide(verb),
                                                        AsWide(file), AsWide(parameters),
                                                        AsWide(directory), show));
}

std::uintptr_t ExecuteA(void* owner, const char* verb, const char* file, const char* parameters,
                        const char* directory, int show) {
  return reinterpret_cast<std::uintptr_t>(
      ShellExecuteA(static_cast<HWND>(owner), verb, file, parameters, directory, show));
}

int WideToMultiByte(unsigned code_page, std::uint32_t flags, const char16_t* text, int length,
                    char* buffer, int size, const char* default_char, int* used_default) {
  return WideCharToMultiByte(code_page, flags, AsWide(text), length, buffer, size, default_char,
                             used_default);
}

}  // namespace

const ShellCalls& Win32ShellCalls() {
  static const ShellCalls calls{ExecuteW, ExecuteA, WideToMultiByte};
  return calls;
}

}  // namespace qlookup
