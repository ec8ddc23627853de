// The stack protector's run time, seen from outside: stack_guard_probe.exe
// (beside this program) in a process of its own for each run.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr DWORD kStackBufferOverrun = 0xC0000409;
constexpr DWORD kProbeTimeoutMs = 60000;

struct ProbeRun {
  DWORD exit_code = 0;
  std::string output;
};

std::wstring ProbePath() {
  wchar_t path[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring folder(path, length);
  folder.resize(folder.find_last_of(L"\\/") + 1);
  return folder + L"stack_guard_probe.exe";
}

// Runs the probe with one argument; its standard output comes back whole.
// No console for it (DETACHED_PROCESS): wine would start a console host that
// inherits the pipe's write end and outlives the probe. And no read is left
// waiting for the pipe to close: once the probe has ended, all it wrote is in
// the pipe, and only that is read. Under qemu-i386 a read that completes
// later is signalled to this thread, and in a process with a second thread
// (gtest starts one) the signal can leave this thread on the other's thread
// block, where its next wait never ends.
ProbeRun RunProbe(const std::wstring& mode) {
  SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  EXPECT_TRUE(CreatePipe(&read_end, &write_end, &inherit, 0));
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = write_end;
  startup.hStdError = write_end;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  std::wstring command_line = L"stack_guard_probe.exe " + mode;
  PROCESS_INFORMATION process{};
  const std::wstring probe = ProbePath();
  const BOOL started = CreateProcessW(probe.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                                      DETACHED_PROCESS, nullptr, nullptr, &startup, &process);
  CloseHandle(write_end);
  ProbeRun run;
  if (!started) {
    ADD_FAILURE() << "CreateProcessW failed, error " << GetLastError();
    CloseHandle(read_end);
    return run;
  }
  // Its few bytes fit in the pipe, so it ends without anyone reading.
  const DWORD waited = WaitForSingleObject(process.hProcess, kProbeTimeoutMs);
  if (waited != WAIT_OBJECT_0) TerminateProcess(process.hProcess, 1);
  EXPECT_EQ(waited, WAIT_OBJECT_0) << "the probe did not end (is it showing something?)";
  DWORD available = 0;
  while (PeekNamedPipe(read_end, nullptr, 0, nullptr, &available, nullptr) && available > 0) {
    std::string chunk(available, '\0');
    DWORD got = 0;
    if (!ReadFile(read_end, chunk.data(), available, &got, nullptr) || got == 0) break;
    run.output.append(chunk, 0, got);
  }
  CloseHandle(read_end);
  GetExitCodeProcess(process.hProcess, &run.exit_code);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return run;
}

TEST(StackGuard, EachProcessGetsItsOwnGuard) {
  for (const wchar_t* mode : {L"guard", L"fallback"}) {
    const ProbeRun first = RunProbe(mode);
    const ProbeRun second = RunProbe(mode);
    SCOPED_TRACE(std::string(first.output) + " / " + second.output);
    ASSERT_EQ(first.exit_code, 0U);
    ASSERT_EQ(second.exit_code, 0U);
    EXPECT_NE(first.output, "0\n");
    EXPECT_NE(second.output, "0\n");
    EXPECT_NE(first.output, second.output);
  }
}

TEST(StackGuard, SeededByRtlGenRandomWhereItIsThere) {
  const ProbeRun run = RunProbe(L"source");
  ASSERT_EQ(run.exit_code, 0U);
  EXPECT_EQ(run.output, "RtlGenRandom");
}

TEST(StackGuard, DetectedOverrunEndsTheProcessAtOnce) {
  // 3 would mean a handler caught it, 4 that the probe went on.
  const ProbeRun run = RunProbe(L"overrun");
  EXPECT_EQ(run.exit_code, kStackBufferOverrun) << "exit code " << std::hex << run.exit_code;
  EXPECT_EQ(run.output, "");
}

}  // namespace
