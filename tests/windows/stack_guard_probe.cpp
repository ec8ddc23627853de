// A test-only program around the launcher's stack protector run time.
//
//   stack_guard_probe guard       prints this process's guard (hex)
//   stack_guard_probe fallback    prints a guard made without RtlGenRandom
//   stack_guard_probe source      prints where this process's guard came from
//   stack_guard_probe overrun     writes past a stack buffer
//
// The overrun must end the process with 0xC0000409 before anything else
// happens; otherwise it exits with 3 (caught) or 4 (returned).
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "launcher/startup/stack_guard.h"

// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
extern "C" std::uintptr_t __stack_chk_guard;
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)

namespace {

BOOLEAN WINAPI NoRandom(PVOID /*buffer*/, ULONG /*length*/) { return FALSE; }

// The empty asm hides where target points, so the optimizer can neither
// drop the stores past the end nor reason from them.
__attribute__((noinline)) int Overrun(std::size_t count) {
  char buffer[16] = {};
  char* target = buffer;
  __asm__ volatile("" : "+r"(target));
  for (std::size_t i = 0; i < count; ++i) target[i] = 'x';
  __asm__ volatile("" : : "r"(target) : "memory");
  return buffer[0];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const char* mode = argv[1];
  if (std::strcmp(mode, "guard") == 0) {
    std::printf("%llx\n", static_cast<unsigned long long>(__stack_chk_guard));
    return 0;
  }
  if (std::strcmp(mode, "fallback") == 0) {
    std::printf("%llx\n", static_cast<unsigned long long>(qlookup::NewStackGuard(NoRandom).value));
    return 0;
  }
  if (std::strcmp(mode, "source") == 0) {
    std::fputs(qlookup::StackGuardFromRandom() ? "RtlGenRandom" : "fallback", stdout);
    return 0;
  }
  if (std::strcmp(mode, "overrun") != 0) return 2;
  try {
    Overrun(64);
  } catch (...) {
    return 3;
  }
  return 4;
}
