// Planted beside the launcher under the name of a DLL it loads. If it is ever
// loaded, its DllMain appends its own path to the file named by
// QLOOKUP_MARKER_TRACE: a planted DLL ran in the launcher's process.
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID /*reserved*/) {
  if (reason != DLL_PROCESS_ATTACH) return TRUE;
  wchar_t trace[MAX_PATH];
  const DWORD length = GetEnvironmentVariableW(L"QLOOKUP_MARKER_TRACE", trace, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return TRUE;
  wchar_t self[MAX_PATH];
  const DWORD self_length = GetModuleFileNameW(instance, self, MAX_PATH);
  const HANDLE file = CreateFileW(trace, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file != INVALID_HANDLE_VALUE) {
    DWORD written = 0;
    WriteFile(file, self, self_length * sizeof(wchar_t), &written, nullptr);
    WriteFile(file, L"\n", sizeof(wchar_t), &written, nullptr);
    CloseHandle(file);
  }
  return TRUE;
}
