// End-to-end driver: starts the launcher with exact command lines through
// CreateProcessW (no quoting layer in between), and checks its exit code and
// the address that reached the stand-in browser.
//
//   e2e_driver <launcher.exe> <cases.tsv> <record file> <open command>
//
// Each run of a case gets a record file of its own (the given name, this
// driver's process id, the case and the attempt), passed to the stand-in
// through QLOOKUP_STANDIN_RECORD, which the launcher and the shell hand on.
// With one name deleted and reused for every case, a case under wine now and
// then found no record or an empty one; a name used once leaves nothing to
// race.
//
// cases.tsv: UTF-8, one case a line: the command line, a tab (the line's last),
// the expected value of q as it stands in the address. Lines starting with #
// are notes.
// The open command is the registered template; "%1" becomes the address.
#include <windows.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "search/build_settings.h"

namespace {

constexpr DWORD kLauncherTimeoutMs = 60000;
constexpr DWORD kRecordTimeoutMs = 60000;
constexpr char kNothingReached[] = "nothing reached the stand-in browser";

std::wstring Wide(const std::string& utf8) {
  if (utf8.empty()) return {};
  const int units = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(),
                                        static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(units), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()),
                      out.data(), units);
  return out;
}

std::string Narrow(const std::wstring& wide) {
  if (wide.empty()) return {};
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                        nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), bytes,
                      nullptr, nullptr);
  return out;
}

struct Case {
  std::string command_line;
  std::string q;
};

std::vector<Case> ReadCases(const std::wstring& path) {
  std::ifstream in(path.c_str(), std::ios::binary);
  std::vector<Case> cases;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    const std::size_t tab = line.rfind('\t');  // q never holds a tab; a command line may
    if (tab == std::string::npos) continue;
    cases.push_back({line.substr(0, tab), line.substr(tab + 1)});
  }
  return cases;
}

// The stand-in renames its record into place, so once the name exists the
// content is whole. Until it exists, and should an open be refused, the read
// is tried again within the same limit.
bool ReadRecord(const std::wstring& path, std::string& text, DWORD& error) {
  const DWORD start = GetTickCount();
  for (;;) {
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      text.clear();
      char buffer[4096];
      DWORD got = 0;
      BOOL ok = TRUE;
      while ((ok = ReadFile(file, buffer, sizeof(buffer), &got, nullptr)) && got > 0)
        text.append(buffer, got);
      error = ok ? ERROR_SUCCESS : GetLastError();
      CloseHandle(file);
      if (ok) return true;
    } else {
      error = GetLastError();
    }
    if (GetTickCount() - start > kRecordTimeoutMs) return false;
    Sleep(20);
  }
}

// Runs one case; an empty return means it passed.
std::string RunCase(const std::wstring& launcher, const Case& c, const std::wstring& record,
                    const std::string& open_command) {
  if (!SetEnvironmentVariableW(L"QLOOKUP_STANDIN_RECORD", record.c_str()))
    return "SetEnvironmentVariableW failed, error " + std::to_string(GetLastError());
  std::wstring command_line = Wide(c.command_line);
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(launcher.c_str(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                      nullptr, &startup, &process)) {
    return "CreateProcessW failed, error " + std::to_string(GetLastError());
  }
  CloseHandle(process.hThread);
  const DWORD waited = WaitForSingleObject(process.hProcess, kLauncherTimeoutMs);
  DWORD exit_code = 0;
  GetExitCodeProcess(process.hProcess, &exit_code);
  if (waited != WAIT_OBJECT_0) TerminateProcess(process.hProcess, 1);
  CloseHandle(process.hProcess);
  if (waited != WAIT_OBJECT_0) return "the launcher did not end (is it showing something?)";
  if (exit_code != 0) return "exit code " + std::to_string(exit_code);

  std::string recorded;
  DWORD error = ERROR_SUCCESS;
  if (!ReadRecord(record, recorded, error)) {
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return kNothingReached;
    return "the stand-in's record could not be read, error " + std::to_string(error);
  }
  const std::string address =
      std::string(qlookup::kBuiltInSearchUrlBase) + "&ie=UTF-8&q=" + c.q + "&sa=Search";
  std::string expected = open_command;
  expected.replace(expected.find("%1"), 2, address);
  if (recorded != expected)
    return "the shell handed over\n    " + recorded + "\n  expected\n    " + expected;
  return {};
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: e2e_driver <launcher.exe> <cases.tsv> <record> <open command>\n");
    return 2;
  }
  const std::vector<Case> cases = ReadCases(argv[2]);
  if (cases.empty()) {
    std::fprintf(stderr, "no cases in %s\n", Narrow(argv[2]).c_str());
    return 2;
  }
  int passed = 0;
  int failed = 0;
  int second_tries = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const auto record = [&](int attempt) {
      return std::wstring(argv[3]) + L"." + std::to_wstring(GetCurrentProcessId()) + L"." +
             std::to_wstring(i + 1) + L"." + std::to_wstring(attempt);
    };
    std::string failure = RunCase(argv[1], c, record(1), Narrow(argv[4]));
    // Under wine a launcher run that ended with 0 has, rarely, left no record
    // at all within a minute. That one outcome gets a second run, shown in the
    // output; a wrong address or exit code fails at once.
    const bool second_try = failure == kNothingReached;
    if (second_try) {
      ++second_tries;
      failure = RunCase(argv[1], c, record(2), Narrow(argv[4]));
    }
    if (failure.empty()) {
      ++passed;
      std::printf("ok    %s%s\n", c.command_line.c_str(),
                  second_try ? "    (on a second try: the first hand-off never arrived)" : "");
    } else {
      ++failed;
      std::printf("FAIL  %s\n  %s\n", c.command_line.c_str(), failure.c_str());
    }
    std::fflush(stdout);
  }
  std::printf("e2e: %d passed, %d failed, %d second tries\n", passed, failed, second_tries);
  return failed == 0 ? 0 : 1;
}
