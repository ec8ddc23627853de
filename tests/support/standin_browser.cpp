// Registered as the prefix's http/https "open" command in place of a browser:
// it appends the command line the shell started it with, as UTF-8 and ended
// by a line feed, to the file named by QLOOKUP_STANDIN_RECORD. One record a
// start, so a reader sees it when the shell starts the browser twice. The
// record goes out in one append, which no other start can split.
#include <windows.h>

#include <string>

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  wchar_t record[32768];
  const DWORD length = GetEnvironmentVariableW(L"QLOOKUP_STANDIN_RECORD", record, 32768);
  if (length == 0 || length >= 32768) return 2;

  const wchar_t* line = GetCommandLineW();
  const int line_length = lstrlenW(line);
  std::string utf8(static_cast<std::size_t>(line_length) * 4 + 1, '\0');
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, line, line_length, utf8.data(),
                                        static_cast<int>(utf8.size()), nullptr, nullptr);
  if (line_length > 0 && bytes <= 0) return 3;
  utf8.resize(static_cast<std::size_t>(bytes > 0 ? bytes : 0));
  utf8 += '\n';

  const HANDLE file = CreateFileW(record, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 4;
  DWORD written = 0;
  const BOOL ok = WriteFile(file, utf8.data(), static_cast<DWORD>(utf8.size()), &written, nullptr);
  CloseHandle(file);
  return ok && written == utf8.size() ? 0 : 5;
}
