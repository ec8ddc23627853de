// The shell hand-off of the qlookup_failing test variant: it throws instead
// of calling the shell, so a failure escapes the launch sequence between
// initialize and terminate, where the failure box must show.
#include <stdexcept>

#include "shell/shell_win32.h"

namespace qlookup {
namespace {

int FailW(const ShellExecuteRequest<char16_t>&) {
  throw std::runtime_error("qlookup_failing: the shell hand-off failed on purpose");
}

int FailA(const ShellExecuteRequest<char>&) {
  throw std::runtime_error("qlookup_failing: the shell hand-off failed on purpose");
}

int NoConversion(unsigned, std::uint32_t, const char16_t*, int, char*, int, const char*, int*) {
  return 0;
}

}  // namespace

const ShellCalls& Win32ShellCalls() {
  static const ShellCalls calls{FailW, FailA, NoConversion};
  return calls;
}

}  // namespace qlookup
