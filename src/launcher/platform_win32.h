// The Win32 calls behind the argument list and the platform family.
#pragma once

#include <cstdint>

#include "launcher/command_line.h"

namespace qlookup {

// dwPlatformId from GetVersionExA: 2 on the NT family.
std::uint32_t ReadPlatformId();

const ArgumentCalls& Win32ArgumentCalls();

}  // namespace qlookup
