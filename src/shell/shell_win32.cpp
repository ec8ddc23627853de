#include "shell/shell_win32.h"

#include "text/wide_cast.h"

namespace qlookup {
namespace {

int ExecuteExW(const ShellExecuteRequest<char16_t>& request) {
  SHELLEXECUTEINFOW info = ShellExecuteInfo(request);
  return ShellExecuteExW(&info);
}

int ExecuteExA(const ShellExecuteRequest<char>& request) {
  SHELLEXECUTEINFOA info = ShellExecuteInfo(request);
  return ShellExecuteExA(&info);
}

int WideToMultiByte(unsigned code_page, std::uint32_t flags, const char16_t* text, int length,
                    char* buffer, int size, const char* default_char, int* used_default) {
  return WideCharToMultiByte(code_page, flags, AsWide(text), length, buffer, size, default_char,
                             used_default);
}

}  // namespace

SHELLEXECUTEINFOW ShellExecuteInfo(const ShellExecuteRequest<char16_t>& request) {
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof(info);
  info.fMask = request.mask;
  info.hwnd = static_cast<HWND>(request.owner);
  info.lpVerb = AsWide(request.verb);
  info.lpFile = AsWide(request.file);
  info.lpParameters = AsWide(request.parameters);
  info.lpDirectory = AsWide(request.directory);
  info.nShow = request.show;
  return info;
}

SHELLEXECUTEINFOA ShellExecuteInfo(const ShellExecuteRequest<char>& request) {
  SHELLEXECUTEINFOA info{};
  info.cbSize = sizeof(info);
  info.fMask = request.mask;
  info.hwnd = static_cast<HWND>(request.owner);
  info.lpVerb = request.verb;
  info.lpFile = request.file;
  info.lpParameters = request.parameters;
  info.lpDirectory = request.directory;
  info.nShow = request.show;
  return info;
}

const ShellCalls& Win32ShellCalls() {
  static const ShellCalls calls{ExecuteExW, ExecuteExA, WideToMultiByte};
  return calls;
}

}  // namespace qlookup
