// Win32 values the core passes to and reads from the system, spelled out so
// that the core needs no <windows.h>: the platform families and the code
// pages the argument and the address are converted with.
#pragma once

#include <cstdint>

namespace qlookup {

inline constexpr std::uint32_t kPlatformWin32Nt = 2;            // VER_PLATFORM_WIN32_NT
inline constexpr std::uint32_t kPlatformWin32Windows = 1;       // VER_PLATFORM_WIN32_WINDOWS
inline constexpr unsigned kCodePageUtf8 = 65001;                // CP_UTF8
inline constexpr unsigned kCodePageAnsi = 0;                    // CP_ACP
inline constexpr std::uint32_t kMbPrecomposed = 1;              // MB_PRECOMPOSED
inline constexpr std::uint32_t kErrorCallNotImplemented = 120;  // ERROR_CALL_NOT_IMPLEMENTED

}  // namespace qlookup
