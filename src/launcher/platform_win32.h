// The Win32 calls behind the argument list and the platform family.
#pragma once

#include <cstdint>

#include "launcher/command_line.h"

namespace qlookup {

const ArgumentCalls& Win32ArgumentCalls();

}  // namespace qlookup
