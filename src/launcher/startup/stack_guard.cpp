// The stack protector's run time, in place of libssp's. Its guard seeding
// calls CryptAcquireContext and CryptGenRandom, which load rsaenh.dll,
// crypt32.dll and bcrypt.dll into every run: a real cost for a program that
// lives a fraction of a second. RtlGenRandom gives the same quality without
// a cryptographic service provider.
//
// Defining these two keeps libssp's ssp.o out of the link. Should anything
// need another of its symbols (__stack_chk_fail_local, __chk_fail), the
// linker pulls ssp.o in and fails on the duplicates rather than mixing two
// guards.
#include "launcher/startup/stack_guard.h"

#include "launcher/startup/dll_search.h"

namespace {

constexpr UINT kStatusStackBufferOverrun = 0xC0000409;

// A detected overrun means this process's stack can no longer be trusted: end
// it at once with the status __fastfail gives, with no unwinding, handler or
// failure box. Not int 0x29 itself: wine 8 dispatches that as an ordinary
// exception, and the process then ended with 0.
[[noreturn]] void EndAtOnce() {
  TerminateProcess(GetCurrentProcess(), kStatusStackBufferOverrun);
  __builtin_trap();
}

}  // namespace

// The names are the ones GCC's generated code refers to; that is the point.
// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
extern "C" {

std::uintptr_t __stack_chk_guard = 0;

__attribute__((noreturn)) void __stack_chk_fail() { EndAtOnce(); }

}  // extern "C"

namespace {

bool g_guard_from_random = false;

// Runs before WinMain and right after the DLL search is restricted (101), so
// no protected frame that is live now outlives the change; only the C run
// time's start-up frames are, and they are not protected. It must not be
// protected itself.
__attribute__((constructor(102), no_stack_protector)) void SeedStackGuard() {
  const qlookup::StackGuard guard = qlookup::NewStackGuard(qlookup::SystemRandom());
  __stack_chk_guard = guard.value;
  g_guard_from_random = guard.from_random;
}

}  // namespace
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)

namespace qlookup {

StackGuard NewStackGuard(RandomCall random) {
  std::uintptr_t guard = 0;
  const bool from_random = random != nullptr && random(&guard, sizeof(guard)) && guard != 0;
  if (!from_random) {
    FILETIME time{};
    GetSystemTimeAsFileTime(&time);
    LARGE_INTEGER counter{};
    QueryPerformanceCounter(&counter);
    std::uint64_t mix = (std::uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime;
    mix ^= GetCurrentProcessId();
    mix ^= std::uint64_t{GetCurrentThreadId()} << 32;
    mix ^= GetTickCount64() << 24;
    const auto count = static_cast<std::uint64_t>(counter.QuadPart);
    mix ^= (count << 32) ^ count;
    guard = static_cast<std::uintptr_t>(mix);
    if constexpr (sizeof(guard) < sizeof(mix)) guard ^= static_cast<std::uintptr_t>(mix >> 32);
  }
  // 0 is the unseeded value. The guard's own address moves with ASLR.
  if (guard == 0) guard = reinterpret_cast<std::uintptr_t>(&__stack_chk_guard);
  return {guard, from_random};
}

RandomCall SystemRandom() {
  return ProcAddress<RandomCall>(LoadSystemLibrary(L"advapi32.dll"), "SystemFunction036");
}

bool StackGuardFromRandom() { return g_guard_from_random; }

}  // namespace qlookup
