// The Win32 calls behind the shell hand-off.
#pragma once

#include "shell/open_in_browser.h"

namespace qlookup {

const ShellCalls& Win32ShellCalls();

}  // namespace qlookup
