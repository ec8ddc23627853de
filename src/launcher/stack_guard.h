// The stack protector's guard value, seeded by the program itself.
#pragma once

#include <windows.h>

#include <cstdint>

namespace qlookup {

// RtlGenRandom's form (advapi32's SystemFunction036).
using RandomCall = BOOLEAN(WINAPI*)(PVOID buffer, ULONG length);

// A new guard: from random when it delivers, else a mix of the system time,
// the process and thread ids, the tick count and the performance counter, as
// MSVC seeds its /GS cookie. Never 0, the value before seeding.
std::uintptr_t NewStackGuard(RandomCall random);

}  // namespace qlookup
