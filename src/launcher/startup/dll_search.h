// Where the process looks for the DLLs it loads by name. People keep the exe
// in Downloads or on the Desktop, where other downloads write too; a DLL that
// is not one of Windows' known DLLs is looked for in the exe's own folder
// first, and one of that name there would run in this process. So the first
// thing the process does is to restrict the search to System32.
#pragma once

#include <windows.h>

namespace qlookup {

// The calls behind the restriction, replaceable for tests.
struct DllSearchCalls {
  // kernel32's SetDefaultDllDirectories; null where it lacks it (Windows 7
  // without its 2011 loader update, KB2533623).
  BOOL(WINAPI* set_default_dll_directories)(DWORD flags);
  BOOL(WINAPI* set_dll_directory)(LPCWSTR path);
  UINT(WINAPI* get_system_directory)(LPWSTR buffer, UINT size);
  HMODULE(WINAPI* load_library_ex)(LPCWSTR name, HANDLE file, DWORD flags);
};

DllSearchCalls Win32DllSearchCalls();

// The DLLs a launch has loaded by name that are not known DLLs, loaded by full
// path from System32 where the search cannot be restricted.
inline constexpr const wchar_t* kPreloadedDlls[] = {
    L"uxtheme.dll", L"dwmapi.dll",  L"cryptbase.dll", L"cryptsp.dll", L"propsys.dll",
    L"profapi.dll", L"userenv.dll", L"version.dll",   L"apphelp.dll", L"sspicli.dll",
};

// SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32): true when it took.
// Otherwise the current folder leaves the search (SetDllDirectoryW(L"")) and
// the DLLs above are loaded from System32 ahead of anyone asking for them by
// name, as NSIS does.
bool RestrictDllSearch(const DllSearchCalls& calls);

// A Windows DLL by name, from System32 alone. Where the search could not be
// restricted the flag is refused and the name is looked up as usual; the DLLs
// asked for this way (comctl32, advapi32) are then found before the exe's
// folder, through the manifest's side-by-side redirection or as known DLLs.
HMODULE LoadSystemLibrary(const wchar_t* name);

// An export of a loaded module as the function type it has.
template <class Function>
Function ProcAddress(HMODULE module, const char* name) {
  if (module == nullptr) return nullptr;
  // Through void(*)(): a cast between function types that is meant.
  return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

}  // namespace qlookup
