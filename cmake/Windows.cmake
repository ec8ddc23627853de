# The Windows programs: the launcher, and (with tests on) the Windows-side
# tests, the test helpers and the checks that run them under wine.

# Lean: <windows.h> without the rarely used headers it would pull in (each
# file includes what it needs beyond it, as shell_win32.h does shellapi.h),
# which is most of its parse time; the programs are the same bytes.
add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN)

# Release form for every Windows target: reproducible (no time stamp, no
# build paths, no debug sections), hardened (ASLR with relocations, DEP,
# stack protector), small (unused code dropped), marked with the oldest
# Windows it starts on, 7 SP1 (6.1): it imports nothing that came later, and
# terminal-server aware, as Microsoft's linker marks an application: without
# it a Remote Desktop or Citrix host gives each start a per-user copy of the
# Windows folder and a compatibility shim.
add_compile_options(-ffunction-sections -fdata-sections -fstack-protector-strong
                    -ffile-prefix-map=${CMAKE_SOURCE_DIR}/= -ffile-prefix-map=${CMAKE_BINARY_DIR}/=)
add_link_options(-fstack-protector-strong -s -Wl,--gc-sections -Wl,--no-insert-timestamp
                 -Wl,--dynamicbase -Wl,--nxcompat -Wl,--tsaware
                 -Wl,--major-os-version=6 -Wl,--minor-os-version=1
                 -Wl,--major-subsystem-version=6 -Wl,--minor-subsystem-version=1)
if(CMAKE_SYSTEM_PROCESSOR STREQUAL "x86_64")
  add_link_options(-Wl,--high-entropy-va)
else()
  # 32-bit: no code of ours registers an SEH frame (exceptions unwind through
  # DWARF tables), so the image says it has no handlers at all. With neither
  # this nor a SafeSEH table, any address in the image could act as one.
  add_link_options(-Wl,--no-seh)
endif()

# The thin Windows layer: nothing here but system calls. The shell hand-off
# is an object of its own, so that a test variant can put a failing one in
# its place.
add_library(qlookup_win STATIC
  src/launcher/application.cpp
  src/launcher/platform_win32.cpp)
target_link_libraries(qlookup_win PUBLIC qlookup_core ole32 user32)
add_library(qlookup_shell OBJECT src/shell/shell_win32.cpp)
target_link_libraries(qlookup_shell PUBLIC qlookup_core shell32)

set(QLOOKUP_RESOURCES ${CMAKE_SOURCE_DIR}/res/qlookup.rc)
configure_file(res/version.h.in ${CMAKE_BINARY_DIR}/generated/res/qlookup_version.h @ONLY)
# windres finds the icon and the manifest in res/, and the version numbers in
# the generated folder (a source property, so that CMake quotes the folders:
# they may hold blanks).
function(qlookup_resource_script script)
  set_property(SOURCE ${script} PROPERTY INCLUDE_DIRECTORIES ${CMAKE_SOURCE_DIR}/res
                                                             ${CMAKE_BINARY_DIR}/generated/res)
  set_property(SOURCE ${script} APPEND PROPERTY OBJECT_DEPENDS ${CMAKE_SOURCE_DIR}/res/qlookup.rc
    ${CMAKE_SOURCE_DIR}/res/qlookup.ico ${CMAKE_SOURCE_DIR}/res/qlookup.manifest
    ${CMAKE_BINARY_DIR}/generated/res/qlookup_version.h)
endfunction()
qlookup_resource_script(${QLOOKUP_RESOURCES})

# What runs before WinMain in every Windows program of ours: the DLL search
# restricted to System32, then the stack protector's guard seeded (our own
# run time, in place of libssp's, whose seeding loads the crypto providers
# into each run).
add_library(qlookup_startup OBJECT src/launcher/startup/dll_search.cpp src/launcher/startup/stack_guard.cpp)
target_link_libraries(qlookup_startup PUBLIC qlookup_core)

# The launcher from its sources, with a resource script, the settings object
# it searches with and the shell hand-off it makes: the product, and (with
# tests on) its test variants.
set(QLOOKUP_LAUNCHER_SOURCES src/launcher/main.cpp src/launcher/startup/terminate_handler.cpp
                             src/launcher/startup/throw_helpers.cpp)
# Its sources come after the other arguments: the product's own, or (for a
# test variant) the objects they made once.
function(qlookup_launcher name resource_script settings shell)
  add_executable(${name} WIN32 ${ARGN} ${resource_script})
  target_link_libraries(${name} PRIVATE qlookup_win ${shell} ${settings} qlookup_startup)
  set_property(GLOBAL APPEND PROPERTY QLOOKUP_LAUNCHERS ${name})
endfunction()
qlookup_launcher(qlookup ${QLOOKUP_RESOURCES} qlookup_settings qlookup_shell ${QLOOKUP_LAUNCHER_SOURCES})
# The map shows what the file's size is made of.
target_link_options(qlookup PRIVATE -Wl,-Map=${CMAKE_BINARY_DIR}/qlookup.map)

if(CMAKE_SYSTEM_PROCESSOR STREQUAL "i686")
  include(cmake/Package.cmake)
endif()

if(QLOOKUP_BUILD_TESTS)
  include(cmake/WindowsTests.cmake)
endif()
