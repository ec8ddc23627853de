#include "launcher/startup/dll_search.h"

#include <string>

namespace qlookup {

DllSearchCalls Win32DllSearchCalls() {
  return {ProcAddress<BOOL(WINAPI*)(DWORD)>(GetModuleHandleW(L"kernel32.dll"),
                                            "SetDefaultDllDirectories"),
          SetDllDirectoryW, GetSystemDirectoryW, LoadLibraryExW};
}

bool RestrictDllSearch(const DllSearchCalls& calls) {
  if (calls.set_default_dll_directories != nullptr &&
      calls.set_default_dll_directories(LOAD_LIBRARY_SEARCH_SYSTEM32)) {
    return true;
  }
  calls.set_dll_directory(L"");
  wchar_t folder[MAX_PATH];
  const UINT length = calls.get_system_directory(folder, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return false;
  for (const wchar_t* name : kPreloadedDlls) {
    const std::wstring path = std::wstring(folder, length) + L"\\" + name;
    // Its own imports are then looked for beside it, in System32, first.
    calls.load_library_ex(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  }
  return false;
}

HMODULE LoadSystemLibrary(const wchar_t* name) {
  HMODULE module = LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (module == nullptr && GetLastError() == ERROR_INVALID_PARAMETER)
    module = LoadLibraryExW(name, nullptr, 0);
  return module;
}

namespace {

// Before every other constructor of ours (the stack guard's seeding, at 102,
// loads advapi32) and before WinMain: only the exe's own imports, all of them
// known DLLs, are loaded by then.
__attribute__((constructor(101))) void RestrictDllSearchAtStart() {
  RestrictDllSearch(Win32DllSearchCalls());
}

}  // namespace
}  // namespace qlookup
