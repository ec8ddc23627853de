// The Win32 calls behind the shell hand-off.
#pragma once

#include <windows.h>

#include <shellapi.h>  // needs windows.h before it

#include "shell/open_in_browser.h"

namespace qlookup {

const ShellCalls& Win32ShellCalls();

// The structures handed to ShellExecuteExW and ShellExecuteExA: cbSize, the
// request's members, and every other member zero.
SHELLEXECUTEINFOW ShellExecuteInfo(const ShellExecuteRequest<char16_t>& request);
SHELLEXECUTEINFOA ShellExecuteInfo(const ShellExecuteRequest<char>& request);

}  // namespace qlookup
