/*
 * Supplies the Win32 side of the shell hand-off as a table of plain functions that pass their
 * arguments on to the matching API. The two execute functions first turn the request into the
 * native structure through one shared template, so the wide and the ANSI form are filled alike. No
 * text is copied: the structure points at the request's strings, which must outlive it.
 */
#include "shell/shell_win32.h"

#include "launcher/wide_cast.h"

namespace qlookup {
namespace {

// This pair of overloads lets Filled handle both character types; only the wide text needs a cast.
const wchar_t* Native(const char16_t* text) { return AsWide(text); }
const char* Native(const char* text) { return text; }

// cbSize, the request's members, and every other member zero.
template <class Info, class Char>
Info Filled(const ShellExecuteRequest<Char>& request) {
  Info info{};
  info.cbSize = sizeof(info);
  info.fMask = request.mask;
  info.hwnd = static_cast<HWND>(request.owner);
  info.lpVerb = Native(request.verb);
  info.lpFile = Native(request.file);
  info.lpParameters = Native(request.parameters);
  info.lpDirectory = Native(request.directory);
  info.nShow = request.show;
  return info;
}

int ExecuteExW(const ShellExecuteRequest<char16_t>& request) {
  // A local, modifiable structure, because the API also writes results into it, such as hInstApp.
  SHELLEXECUTEINFOW info = ShellExecuteInfo(request);
  return ShellExecuteExW(&info);
}

int ExecuteExA(const ShellExecuteRequest<char>& request) {
  SHELLEXECUTEINFOA info = ShellExecuteInfo(request);
  return ShellExecuteExA(&info);
}

int WideToMultiByte(unsigned code_page, std::uint32_t flags, const char16_t* text, int length,
                    char* buffer, int size, const char* default_char, int* used_default) {
  // BOOL is int, so used_default passes as it is, and only the text needs a cast.
  return WideCharToMultiByte(code_page, flags, AsWide(text), length, buffer, size, default_char,
                             used_default);
}

}  // namespace

SHELLEXECUTEINFOW ShellExecuteInfo(const ShellExecuteRequest<char16_t>& request) {
  return Filled<SHELLEXECUTEINFOW>(request);
}

SHELLEXECUTEINFOA ShellExecuteInfo(const ShellExecuteRequest<char>& request) {
  return Filled<SHELLEXECUTEINFOA>(request);
}

const ShellCalls& Win32ShellCalls() {
  // Static, so that the reference returned stays valid after the call.
  static const ShellCalls calls{ExecuteExW, ExecuteExA, WideToMultiByte};
  return calls;
}

}  // namespace qlookup
