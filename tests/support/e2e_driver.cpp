// End-to-end driver: starts the launcher with exact command lines through
// CreateProcessW (no quoting layer in between), and checks its exit code and
// the address that reached the stand-in browser.
//
//   e2e_driver <launcher.exe> <cases.tsv> <record file> <open command> <host> <engine id>
//   e2e_driver --no-browser <launcher.exe> <record file>
//   e2e_driver --failure-box <launcher.exe>
//
// The host and the engine id are the settings the launcher was built with,
// as configured; the driver composes the address it expects from them (and
// the fixed keys) itself, a colon of the engine id written %3A.
//
// Each run of a case gets a record file of its own (the given name, this
// driver's process id and the case), passed to the stand-in through
// QLOOKUP_STANDIN_RECORD, which the launcher and the shell hand on. Parallel
// drivers in one prefix therefore never share a record. The stand-in appends
// one record a start, and the launcher runs in a job object, which the
// browser it has the shell start joins too: once the job is empty, every
// start has written its record, and a case needs exactly one.
//
// cases.tsv: UTF-8, one case a line: the command line, a tab (the line's last),
// the expected value of q as it stands in the address. Lines starting with #
// are notes; a line with no tab fails the table.
// The open command is the registered template; "%1" becomes the address.
//
// --no-browser points the http/https open command at a program that does not
// exist, for one run: the launcher must still end with 0 at once and leave no
// window behind. The registration is put back afterwards. It changes what
// every program in the prefix sees, so nothing else may run meanwhile.
//
// --failure-box runs a launcher whose launch sequence fails (the
// qlookup_failing variant) twice: its failure box must show, with the title,
// the failure's message, OK and Cancel; answered OK the launcher must end
// with 217, answered Cancel with 0.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr DWORD kLauncherTimeoutMs = 60000;
constexpr DWORD kRecordTimeoutMs = 60000;
// "Ends at once" with no browser to start: a run here takes about a second,
// under qemu included.
constexpr DWORD kNoBrowserTimeoutMs = 10000;
constexpr wchar_t kMissingBrowser[] = L"\"C:\\qlookup-missing\\no-such-browser.exe\" \"%1\"";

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

// The cases, or an empty list and the reason.
std::vector<Case> ReadCases(const std::wstring& path, std::string& error) {
  std::ifstream in(path.c_str(), std::ios::binary);
  if (!in) {
    error = "cannot open " + Narrow(path);
    return {};
  }
  std::vector<Case> cases;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    const std::size_t tab = line.rfind('\t');  // q never holds a tab; a command line may
    if (tab == std::string::npos) {
      error = Narrow(path) + " line " + std::to_string(number) + " has no tab: " + line;
      return {};
    }
    cases.push_back({line.substr(0, tab), line.substr(tab + 1)});
  }
  if (cases.empty()) error = "no cases in " + Narrow(path);
  return cases;
}

// The records the stand-in appended, each without its line feed; none when
// the file does not exist.
bool ReadRecords(const std::wstring& path, std::vector<std::string>& records, DWORD& error) {
  records.clear();
  const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
  }
  std::string text;
  char buffer[4096];
  DWORD got = 0;
  BOOL ok = TRUE;
  while ((ok = ReadFile(file, buffer, sizeof(buffer), &got, nullptr)) && got > 0)
    text.append(buffer, got);
  error = ok ? ERROR_SUCCESS : GetLastError();
  CloseHandle(file);
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find('\n', start);
    records.push_back(text.substr(start, end == std::string::npos ? end : end - start));
    start = end == std::string::npos ? text.size() : end + 1;
  }
  return ok;
}

std::string Hex(DWORD value) {
  char text[16];
  std::snprintf(text, sizeof(text), "0x%08lX", static_cast<unsigned long>(value));
  return text;
}

// Starts the launcher with exactly this command line; an empty return means
// process holds it. With a job, the launcher runs in it from its first
// instruction, and so does every process it starts.
std::string StartLauncher(const std::wstring& launcher, const std::string& command_line,
                          HANDLE& process, HANDLE job = nullptr) {
  std::wstring line = Wide(command_line);
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION started{};
  if (!CreateProcessW(launcher.c_str(), line.data(), nullptr, nullptr, FALSE,
                      job != nullptr ? CREATE_SUSPENDED : 0, nullptr, nullptr, &startup,
                      &started)) {
    return "CreateProcessW failed, error " + std::to_string(GetLastError());
  }
  if (job != nullptr) {
    if (!AssignProcessToJobObject(job, started.hProcess)) {
      const DWORD error = GetLastError();
      TerminateProcess(started.hProcess, 1);
      CloseHandle(started.hThread);
      CloseHandle(started.hProcess);
      return "AssignProcessToJobObject failed, error " + std::to_string(error);
    }
    ResumeThread(started.hThread);
  }
  CloseHandle(started.hThread);
  process = started.hProcess;
  return {};
}

// The processes in a job: id and image path ("?" where it cannot be read).
bool JobMembers(HANDLE job, std::vector<std::pair<DWORD, std::wstring>>& members) {
  struct {
    JOBOBJECT_BASIC_PROCESS_ID_LIST list;
    ULONG_PTR more[63];
  } ids{};
  if (!QueryInformationJobObject(job, JobObjectBasicProcessIdList, &ids, sizeof(ids), nullptr))
    return false;
  members.clear();
  for (DWORD i = 0; i < ids.list.NumberOfProcessIdsInList; ++i) {
    const DWORD id = static_cast<DWORD>(ids.list.ProcessIdList[i]);
    std::wstring image = L"?";
    const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id);
    if (process != nullptr) {
      wchar_t path[MAX_PATH];
      DWORD size = MAX_PATH;
      if (QueryFullProcessImageNameW(process, 0, path, &size)) image.assign(path, size);
      CloseHandle(process);
    }
    members.emplace_back(id, image);
  }
  return true;
}

// Waits until no process the launcher started is left in the job, so every
// browser start has written its record.
bool WaitForEmptyJob(HANDLE job, DWORD timeout_ms) {
  const DWORD start = GetTickCount();
  std::vector<std::pair<DWORD, std::wstring>> members;
  for (;;) {
    if (!JobMembers(job, members)) return false;
    if (members.empty()) return true;
    if (GetTickCount() - start > timeout_ms) return false;
    Sleep(20);
  }
}

// The processes still in the job, by file name and id: what a case that ran
// out of time was waiting for.
std::string JobProcesses(HANDLE job) {
  std::vector<std::pair<DWORD, std::wstring>> members;
  if (!JobMembers(job, members))
    return "the job's processes could not be listed, error " + std::to_string(GetLastError());
  std::string listed;
  for (const auto& [id, image] : members) {
    listed += (listed.empty() ? "" : ", ") + Narrow(image.substr(image.find_last_of(L"\\/") + 1)) +
              " (" + std::to_string(id) + ")";
  }
  return listed.empty() ? "no process listed" : listed;
}

// Starts the launcher and waits for it and everything it started; an empty
// return means it ended with 0 within the limit and so did its children.
std::string RunLauncher(const std::wstring& launcher, const std::string& command_line,
                        const std::wstring& record, DWORD timeout_ms) {
  // Process ids come round again, and with them record names: nothing of an
  // earlier run may count for this one.
  if (!DeleteFileW(record.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND)
    return "could not remove an earlier record, error " + std::to_string(GetLastError());
  if (!SetEnvironmentVariableW(L"QLOOKUP_STANDIN_RECORD", record.c_str()))
    return "SetEnvironmentVariableW failed, error " + std::to_string(GetLastError());
  const HANDLE job = CreateJobObjectW(nullptr, nullptr);
  if (job == nullptr) return "CreateJobObjectW failed, error " + std::to_string(GetLastError());
  HANDLE process = nullptr;
  if (std::string failure = StartLauncher(launcher, command_line, process, job); !failure.empty()) {
    CloseHandle(job);
    return failure;
  }
  const DWORD waited = WaitForSingleObject(process, timeout_ms);
  DWORD exit_code = 0;
  GetExitCodeProcess(process, &exit_code);
  if (waited != WAIT_OBJECT_0) TerminateProcess(process, 1);
  CloseHandle(process);
  const bool emptied = waited == WAIT_OBJECT_0 && WaitForEmptyJob(job, kRecordTimeoutMs);
  const std::string left = emptied ? std::string() : JobProcesses(job);
  if (!emptied) TerminateJobObject(job, 1);
  CloseHandle(job);
  if (waited != WAIT_OBJECT_0)
    return "the launcher did not end within " + std::to_string(timeout_ms / 1000) +
           " s (is it showing something?); in its job: " + left;
  // An NTSTATUS such as 0xC0000005 means the launcher itself crashed.
  if (exit_code != 0) return "the launcher ended with exit code " + Hex(exit_code);
  if (!emptied)
    return "what the launcher started was still running after " +
           std::to_string(kRecordTimeoutMs / 1000) + " s: " + left;
  return {};
}

// https://<host>/cse?cx=<engine id>, the colon of an id written as in an address.
std::string AddressBase(const std::string& host, const std::string& engine_id) {
  std::string cx;
  for (const char c : engine_id) cx += c == ':' ? std::string("%3A") : std::string(1, c);
  return "https://" + host + "/cse?cx=" + cx;
}

// Runs one case; an empty return means it passed.
std::string RunCase(const std::wstring& launcher, const Case& c, const std::wstring& record,
                    const std::string& open_command, const std::string& base) {
  if (std::string failure = RunLauncher(launcher, c.command_line, record, kLauncherTimeoutMs);
      !failure.empty()) {
    return failure;
  }

  std::vector<std::string> records;
  DWORD error = ERROR_SUCCESS;
  if (!ReadRecords(record, records, error))
    return "the stand-in's record could not be read, error " + std::to_string(error);
  if (records.empty()) return "nothing reached the stand-in browser";
  if (records.size() > 1)
    return "the shell started the browser " + std::to_string(records.size()) + " times";
  const std::string& recorded = records[0];
  const std::string address = base + "&ie=UTF-8&q=" + c.q + "&sa=Search";
  std::string expected = open_command;
  expected.replace(expected.find("%1"), 2, address);
  if (recorded != expected)
    return "the shell handed over\n    " + recorded + "\n  expected\n    " + expected;
  return {};
}

// The default value of HKCR\<scheme>\shell\open\command, read or written in
// this process's own registry view, which is the launcher's too (both are
// built for the same processor).
bool ReadOpenCommand(const wchar_t* scheme, std::wstring& value) {
  const std::wstring key = std::wstring(scheme) + L"\\shell\\open\\command";
  wchar_t buffer[2048];
  DWORD size = sizeof(buffer);
  if (RegGetValueW(HKEY_CLASSES_ROOT, key.c_str(), nullptr, RRF_RT_REG_SZ | RRF_NOEXPAND, nullptr,
                   buffer, &size) != ERROR_SUCCESS) {
    return false;
  }
  value.assign(buffer);
  return true;
}

bool WriteOpenCommand(const wchar_t* scheme, const std::wstring& value) {
  const std::wstring key = std::wstring(scheme) + L"\\shell\\open\\command";
  return RegSetKeyValueW(HKEY_CLASSES_ROOT, key.c_str(), nullptr, REG_SZ, value.c_str(),
                         static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
}

BOOL CALLBACK CollectVisible(HWND window, LPARAM list) {
  if (IsWindowVisible(window)) reinterpret_cast<std::vector<HWND>*>(list)->push_back(window);
  return TRUE;
}

std::vector<HWND> VisibleTopLevelWindows() {
  std::vector<HWND> windows;
  EnumWindows(CollectVisible, reinterpret_cast<LPARAM>(&windows));
  return windows;
}

std::string Describe(HWND window) {
  wchar_t class_name[256] = L"";
  wchar_t title[256] = L"";
  GetClassNameW(window, class_name, 256);
  GetWindowTextW(window, title, 256);
  DWORD process = 0;
  GetWindowThreadProcessId(window, &process);
  return "class \"" + Narrow(class_name) + "\", title \"" + Narrow(title) + "\", process " +
         std::to_string(process);
}

// The shell cannot start the browser: an empty return means the launcher
// still ended with 0 at once, nothing was started, and no window stayed.
std::string RunWithoutBrowser(const std::wstring& launcher, const std::wstring& record) {
  const wchar_t* const schemes[] = {L"http", L"https"};
  std::wstring saved[2];
  for (int i = 0; i < 2; ++i) {
    if (!ReadOpenCommand(schemes[i], saved[i]))
      return "no open command registered for " + Narrow(schemes[i]) + " to replace";
  }
  std::string failure;
  for (int i = 0; i < 2 && failure.empty(); ++i) {
    if (!WriteOpenCommand(schemes[i], kMissingBrowser))
      failure = "could not register the missing browser for " + Narrow(schemes[i]);
  }
  if (failure.empty()) {
    const std::vector<HWND> before = VisibleTopLevelWindows();
    failure = RunLauncher(launcher, "qlookup.exe \"C:\\Data\\Some Title.bin\"", record,
                          kNoBrowserTimeoutMs);
    if (failure.empty() && GetFileAttributesW(record.c_str()) != INVALID_FILE_ATTRIBUTES)
      failure = "the stand-in browser was started: the registration did not take";
    for (const HWND window : VisibleTopLevelWindows()) {
      if (failure.empty() && std::find(before.begin(), before.end(), window) == before.end())
        failure = "a window was left behind: " + Describe(window);
    }
  }
  for (int i = 0; i < 2; ++i) {
    if (!WriteOpenCommand(schemes[i], saved[i]) && failure.empty())
      failure = "could not put back the open command for " + Narrow(schemes[i]);
  }
  return failure;
}

constexpr wchar_t kTitle[] = L"Google Search for Quorvane";
constexpr wchar_t kFailureMessage[] = L"qlookup_failing: the shell hand-off failed on purpose";

struct BoxSearch {
  DWORD process;
  HWND box;
};

BOOL CALLBACK FindBox(HWND window, LPARAM search_address) {
  auto* search = reinterpret_cast<BoxSearch*>(search_address);
  DWORD process = 0;
  GetWindowThreadProcessId(window, &process);
  wchar_t class_name[16] = L"";
  GetClassNameW(window, class_name, 16);
  if (process != search->process || !IsWindowVisible(window) ||
      std::wstring(class_name) != L"#32770") {
    return TRUE;
  }
  search->box = window;
  return FALSE;
}

BOOL CALLBACK CollectText(HWND child, LPARAM texts) {
  wchar_t text[512] = L"";
  GetWindowTextW(child, text, 512);
  reinterpret_cast<std::vector<std::wstring>*>(texts)->push_back(text);
  return TRUE;
}

// Waits for the launcher's failure box, checks it and answers it; an empty
// return means the box was right and the launcher then ended with exit_code.
std::string AnswerFailureBox(const std::wstring& launcher, int answer, DWORD exit_code) {
  HANDLE process = nullptr;
  std::string failure =
      StartLauncher(launcher, "qlookup.exe \"C:\\Data\\Some Title.bin\"", process);
  if (!failure.empty()) return failure;
  BoxSearch search{GetProcessId(process), nullptr};
  const DWORD start = GetTickCount();
  while (search.box == nullptr && failure.empty()) {
    if (WaitForSingleObject(process, 50) == WAIT_OBJECT_0) {
      DWORD early = 0;
      GetExitCodeProcess(process, &early);
      failure = "the launcher ended with exit code " + Hex(early) + " without a failure box";
    } else if (GetTickCount() - start > kLauncherTimeoutMs) {
      failure = "no failure box within " + std::to_string(kLauncherTimeoutMs / 1000) + " s";
    } else {
      EnumWindows(FindBox, reinterpret_cast<LPARAM>(&search));
    }
  }
  if (failure.empty()) {
    wchar_t caption[256] = L"";
    GetWindowTextW(search.box, caption, 256);
    std::vector<std::wstring> texts;
    EnumChildWindows(search.box, CollectText, reinterpret_cast<LPARAM>(&texts));
    if (std::wstring(caption) != kTitle) {
      failure = "the failure box is titled \"" + Narrow(caption) + "\"";
    } else if (std::find(texts.begin(), texts.end(), kFailureMessage) == texts.end()) {
      failure = "the failure box does not show the failure's message";
    } else if (GetDlgItem(search.box, IDOK) == nullptr ||
               GetDlgItem(search.box, IDCANCEL) == nullptr) {
      failure = "the failure box lacks OK or Cancel";
    }
    PostMessageW(search.box, WM_COMMAND, MAKEWPARAM(answer, BN_CLICKED),
                 reinterpret_cast<LPARAM>(GetDlgItem(search.box, answer)));
  }
  if (WaitForSingleObject(process, kLauncherTimeoutMs) != WAIT_OBJECT_0) {
    TerminateProcess(process, 1);
    if (failure.empty()) failure = "the launcher did not end once its failure box was answered";
  } else if (failure.empty()) {
    DWORD ended = 0;
    GetExitCodeProcess(process, &ended);
    if (ended != exit_code)
      failure = "the launcher ended with exit code " + std::to_string(ended) + ", expected " +
                std::to_string(exit_code);
  }
  CloseHandle(process);
  return failure;
}

void Report(const std::string& what, const std::string& failure, int& passed, int& failed) {
  if (failure.empty()) {
    ++passed;
    std::printf("ok    %s\n", what.c_str());
  } else {
    ++failed;
    std::printf("FAIL  %s\n  %s\n", what.c_str(), failure.c_str());
  }
  std::fflush(stdout);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  // The desktop first, outside any job. On Windows it is there before any
  // program runs; wine starts its desktop process from whichever process
  // first needs it, and started from a launcher inside a case's job it
  // would stay in that job for good, so that the job never empties.
  GetDesktopWindow();
  if (argc == 4 && std::wstring(argv[1]) == L"--no-browser") {
    const std::wstring record =
        std::wstring(argv[3]) + L"." + std::to_wstring(GetCurrentProcessId()) + L".no-browser";
    const std::string failure = RunWithoutBrowser(argv[2], record);
    if (failure.empty()) {
      std::printf("ok    no browser can be started: exit code 0 at once, no window left\n");
    } else {
      std::printf("FAIL  no browser can be started\n  %s\n", failure.c_str());
    }
    std::printf("e2e: %d passed, %d failed\n", failure.empty() ? 1 : 0, failure.empty() ? 0 : 1);
    return failure.empty() ? 0 : 1;
  }
  if (argc == 3 && std::wstring(argv[1]) == L"--failure-box") {
    int passed = 0;
    int failed = 0;
    Report("failure box answered OK: exit code 217", AnswerFailureBox(argv[2], IDOK, 217), passed,
           failed);
    Report("failure box answered Cancel: exit code 0", AnswerFailureBox(argv[2], IDCANCEL, 0),
           passed, failed);
    std::printf("e2e: %d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
  }
  if (argc != 7) {
    std::fprintf(stderr,
                 "usage: e2e_driver <launcher.exe> <cases.tsv> <record> <open command> <host> "
                 "<engine id>\n"
                 "       e2e_driver --no-browser <launcher.exe> <record>\n"
                 "       e2e_driver --failure-box <launcher.exe>\n");
    return 2;
  }
  const std::string base = AddressBase(Narrow(argv[5]), Narrow(argv[6]));
  std::printf("expected address base: %s\n", base.c_str());
  std::string error;
  const std::vector<Case> cases = ReadCases(argv[2], error);
  if (cases.empty()) {
    std::printf("FAIL  %s\ne2e: 0 passed, 1 failed\n", error.c_str());
    return 1;
  }
  int passed = 0;
  int failed = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::wstring record = std::wstring(argv[3]) + L"." +
                                std::to_wstring(GetCurrentProcessId()) + L"." +
                                std::to_wstring(i + 1);
    Report(c.command_line, RunCase(argv[1], c, record, Narrow(argv[4]), base), passed, failed);
  }
  std::printf("e2e: %d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
