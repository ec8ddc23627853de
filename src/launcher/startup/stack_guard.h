// The stack protector's guard value, seeded by the program itself.
#pragma once

#include <windows.h>

#include <cstdint>

namespace qlookup {

// RtlGenRandom's form (advapi32's SystemFunction036).
using RandomCall = BOOLEAN(WINAPI*)(PVOID buffer, ULONG length);

struct StackGuard {
  std::uintptr_t value;
  bool from_random;  // random delivered it, rather than the fallback mix
};

// A new guard: from random when it delivers, else a mix of the system time,
// the process and thread ids, the tick count and the performance counter, as
// MSVC seeds its /GS cookie. Never 0, the value before seeding.
StackGuard NewStackGuard(RandomCall random);

// RtlGenRandom, found at run time from System32 (advapi32 forwards it to
// cryptbase.dll, which is not a known DLL); null where it cannot be had.
RandomCall SystemRandom();

// Whether this process's guard came from RtlGenRandom.
bool StackGuardFromRandom();

}  // namespace qlookup
