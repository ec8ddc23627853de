# The Windows programs: the launcher, and (with tests on) the Windows-side
# tests, the test helpers and the checks that run them under wine.

add_compile_definitions(UNICODE _UNICODE)

# Release form for every Windows target: reproducible (no time stamp, no
# build paths, no debug sections), hardened (ASLR with relocations, DEP,
# stack protector, fortified string calls), and small (unused code dropped).
add_compile_options(-ffunction-sections -fdata-sections -fstack-protector-strong
                    -ffile-prefix-map=${CMAKE_SOURCE_DIR}/= -ffile-prefix-map=${CMAKE_BINARY_DIR}/=)
add_compile_definitions(_FORTIFY_SOURCE=2)
add_link_options(-fstack-protector-strong -s -Wl,--gc-sections -Wl,--no-insert-timestamp -Wl,--dynamicbase -Wl,--nxcompat)
if(CMAKE_SYSTEM_PROCESSOR STREQUAL "x86_64")
  add_link_options(-Wl,--high-entropy-va)
endif()

# The thin Windows layer: nothing here but system calls.
add_library(qlookup_win STATIC
  src/app/application.cpp
  src/launcher/platform_win32.cpp
  src/shell/shell_win32.cpp)
target_link_libraries(qlookup_win PUBLIC qlookup_core ole32 comctl32 shell32 user32)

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

# The stack protector's run time, in every Windows program of ours in place
# of libssp's guard, whose seeding loads the crypto providers into each run.
add_library(qlookup_stack_guard OBJECT src/launcher/stack_guard.cpp)
target_link_libraries(qlookup_stack_guard PUBLIC qlookup_core advapi32)

set(QLOOKUP_LAUNCHER_SOURCES src/launcher/main.cpp src/launcher/terminate_handler.cpp
                             src/launcher/throw_helpers.cpp)
add_executable(qlookup WIN32 ${QLOOKUP_LAUNCHER_SOURCES} ${QLOOKUP_RESOURCES})
target_link_libraries(qlookup PRIVATE qlookup_win qlookup_stack_guard)
# The map shows what the file's size is made of.
target_link_options(qlookup PRIVATE -Wl,-Map=${CMAKE_BINARY_DIR}/qlookup.map)

if(CMAKE_SYSTEM_PROCESSOR STREQUAL "i686")
  include(cmake/Package.cmake)
endif()

if(QLOOKUP_BUILD_TESTS)
  include(cmake/WindowsTests.cmake)
endif()
