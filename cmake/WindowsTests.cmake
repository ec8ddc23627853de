# Windows-side tests. They run under wine: wine64 for the x86_64 build here;
# the i686 build has its own tier (see tests/wine32).

# Test variants of the launcher, from the same sources (nothing of them goes
# into the product):
# - qlookup_noicon: the same resource script without MAINICON, to show that
#   the run does not depend on the icon;
# - qlookup_custom_engine: another host and a 17-character engine id, the
#   form that engines made today have, to show that the address follows the
#   settings;
# - qlookup_colon_engine: an engine id of the older form written with its
#   raw colon, as the control panel shows it, which the address must carry
#   as %3A;
# - qlookup_failing: its shell hand-off throws, so a failure escapes the launch
#   sequence and the failure box shows.
# The launcher's own sources read no setting (the settings and the shell
# hand-off come in by link), so the variants share one compile of them.
add_library(qlookup_launcher_objects OBJECT ${QLOOKUP_LAUNCHER_SOURCES})
target_link_libraries(qlookup_launcher_objects PUBLIC qlookup_core)
set(variant_sources $<TARGET_OBJECTS:qlookup_launcher_objects>)

file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/qlookup_noicon.rc
  CONTENT "#define QLOOKUP_NO_ICON\n#include \"qlookup.rc\"\n")
qlookup_resource_script(${CMAKE_BINARY_DIR}/qlookup_noicon.rc)
qlookup_launcher(qlookup_noicon ${CMAKE_BINARY_DIR}/qlookup_noicon.rc qlookup_settings qlookup_shell
                 ${variant_sources})

set(QLOOKUP_TEST_SEARCH_HOST cse.qlookup-test.example)
set(QLOOKUP_TEST_ENGINE_ID b1bd162924030a980)
qlookup_settings_library(qlookup_settings_custom "${QLOOKUP_TEST_SEARCH_HOST}" "${QLOOKUP_TEST_ENGINE_ID}")
qlookup_launcher(qlookup_custom_engine ${QLOOKUP_RESOURCES} qlookup_settings_custom qlookup_shell
                 ${variant_sources})
set(QLOOKUP_TEST_COLON_ENGINE_ID 008945028460834109019:kn_kwux2xms)
qlookup_settings_library(qlookup_settings_colon "${QLOOKUP_TEST_SEARCH_HOST}"
                         "${QLOOKUP_TEST_COLON_ENGINE_ID}")
qlookup_launcher(qlookup_colon_engine ${QLOOKUP_RESOURCES} qlookup_settings_colon qlookup_shell
                 ${variant_sources})

add_library(qlookup_failing_shell OBJECT tests/support/failing_shell.cpp)
target_link_libraries(qlookup_failing_shell PUBLIC qlookup_core)
qlookup_launcher(qlookup_failing ${QLOOKUP_RESOURCES} qlookup_settings qlookup_failing_shell
                 ${variant_sources})

# Which launcher runs the end-to-end table with which settings: the host and
# the engine id as configured, the driver composing the address itself.
# The i686 tier reads the same rows from e2e-launchers.tsv.
set(e2e_launchers
  "qlookup|${QLOOKUP_SEARCH_HOST}|${QLOOKUP_ENGINE_ID}"
  "qlookup_noicon|${QLOOKUP_SEARCH_HOST}|${QLOOKUP_ENGINE_ID}"
  "qlookup_custom_engine|${QLOOKUP_TEST_SEARCH_HOST}|${QLOOKUP_TEST_ENGINE_ID}"
  "qlookup_colon_engine|${QLOOKUP_TEST_SEARCH_HOST}|${QLOOKUP_TEST_COLON_ENGINE_ID}")
list(JOIN e2e_launchers "\n" e2e_table)
string(REPLACE "|" "\t" e2e_table "${e2e_table}")
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/e2e-launchers.tsv CONTENT "${e2e_table}\n")
# Every launcher the build makes but the failing one, which has its own
# check: the i686 tier runs each through the table and fails on one that has
# no row above.
get_property(launchers GLOBAL PROPERTY QLOOKUP_LAUNCHERS)
list(REMOVE_ITEM launchers qlookup_failing)
list(JOIN launchers "\n" launchers)
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/launchers.txt CONTENT "${launchers}\n")

# A DLL that only leaves a trace when it is loaded, planted beside the
# launcher under the names of the DLLs a launch loads.
add_library(marker_dll SHARED tests/support/marker_dll.cpp)
set_target_properties(marker_dll PROPERTIES PREFIX "" OUTPUT_NAME marker)
target_compile_options(marker_dll PRIVATE -fno-stack-protector)
# Statically, as the programs are (the toolchain's -static is for executables
# only): on i686 it would import libgcc_s_dw2-1.dll, which no prefix has, and
# never load at all.
target_link_options(marker_dll PRIVATE -fno-stack-protector -static -static-libgcc)

add_executable(marker_loader tests/support/marker_loader.cpp)
target_compile_options(marker_loader PRIVATE -fno-stack-protector)
target_link_options(marker_loader PRIVATE -municode -fno-stack-protector)

add_executable(trust_check tests/support/trust_check.cpp)
target_link_libraries(trust_check PRIVATE wintrust qlookup_startup)
target_link_options(trust_check PRIVATE -municode)

add_executable(standin_browser WIN32 tests/support/standin_browser.cpp)
target_link_libraries(standin_browser PRIVATE qlookup_startup)
if(CMAKE_SYSTEM_PROCESSOR STREQUAL "i686")
  # The stand-in and the driver as on 64-bit Windows, x86_64: the browsers
  # are, and so is Explorer, which starts the launcher there. The 32-bit
  # launcher is started and hands the address over across WoW64 as it is
  # and does there, and a case under qemu-i386 emulates the launcher alone.
  find_program(QLOOKUP_X64_CXX x86_64-w64-mingw32-g++-win32 REQUIRED)
  set(startup_sources src/launcher/startup/dll_search.cpp src/launcher/startup/stack_guard.cpp)
  # The definitions every Windows target of ours compiles with (Windows.cmake).
  get_directory_property(definitions COMPILE_DEFINITIONS)
  list(TRANSFORM definitions PREPEND -D)
  foreach(program standin_browser e2e_driver)
    set(sources tests/support/${program}.cpp ${startup_sources})
    list(TRANSFORM sources PREPEND ${CMAKE_SOURCE_DIR}/)
    # The stand-in is a GUI program; the driver has wmain.
    if(program STREQUAL "standin_browser")
      set(kind -mwindows)
    else()
      set(kind -municode)
    endif()
    add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/${program}_x64.exe
      COMMAND ${QLOOKUP_X64_CXX} -std=c++20 -O2 -Wall -Wextra -Werror ${definitions}
              ${kind} -I${CMAKE_SOURCE_DIR}/src ${sources}
              -static -static-libgcc -static-libstdc++ -o ${CMAKE_BINARY_DIR}/${program}_x64.exe
      DEPENDS ${sources} src/launcher/startup/dll_search.h src/launcher/startup/stack_guard.h
      COMMENT "Building the x86_64 ${program}" VERBATIM)
    add_custom_target(${program}_x64 ALL DEPENDS ${CMAKE_BINARY_DIR}/${program}_x64.exe)
  endforeach()
endif()
add_executable(e2e_driver tests/support/e2e_driver.cpp)
# It composes the addresses it expects from plain settings, never from the
# product's own code.
target_link_libraries(e2e_driver PRIVATE qlookup_startup)
target_link_options(e2e_driver PRIVATE -municode)

# The test program carries the product's resources, so MAINICON is there,
# and the launcher's throw helpers and stack guard, so their tests run on the
# same link.
add_executable(app_tests tests/windows/application_test.cpp tests/windows/throw_helpers_test.cpp
                         tests/windows/stack_guard_test.cpp tests/windows/shell_info_test.cpp
                         src/launcher/startup/throw_helpers.cpp ${QLOOKUP_RESOURCES})
target_link_libraries(app_tests PRIVATE qlookup_win qlookup_shell qlookup_startup gtest_main)
add_executable(stack_guard_probe tests/windows/stack_guard_probe.cpp)
target_link_libraries(stack_guard_probe PRIVATE qlookup_startup)

add_executable(resource_tests tests/windows/resource_test.cpp)
target_link_libraries(resource_tests PRIVATE gtest version qlookup_startup)
target_link_options(resource_tests PRIVATE -municode)

# The benchmark's floor (bench/run.sh builds it; no test runs it), with the
# launcher's resources. No stack protector: the floor is the required steps
# alone.
add_executable(bench_reference WIN32 EXCLUDE_FROM_ALL bench/reference.cpp ${QLOOKUP_RESOURCES})
target_compile_options(bench_reference PRIVATE -fno-stack-protector)
target_link_libraries(bench_reference PRIVATE ole32 comctl32 shell32 user32)

add_custom_target(windows_tests ALL
  DEPENDS qlookup_noicon qlookup_custom_engine qlookup_colon_engine qlookup_failing marker_dll
          marker_loader trust_check standin_browser
          e2e_driver app_tests stack_guard_probe resource_tests)

# The files themselves, read with Debian's python3-pefile (Debian's own python3).
set(QLOOKUP_DEBIAN_PYTHON /usr/bin/python3 CACHE FILEPATH "A python3 that has python3-pefile")
if(CMAKE_SYSTEM_PROCESSOR STREQUAL "x86_64")
  set(pe_machine amd64)
  set(pe_prefix pe64)
else()
  set(pe_machine i386)
  set(pe_prefix pe32)
endif()
set(pe_check ${QLOOKUP_DEBIAN_PYTHON} ${CMAKE_SOURCE_DIR}/tests/pe/check_exe.py)
add_test(NAME ${pe_prefix}.image COMMAND ${pe_check} image $<TARGET_FILE:qlookup> --machine ${pe_machine})
add_test(NAME ${pe_prefix}.hardening COMMAND ${pe_check} hardening $<TARGET_FILE:qlookup> --machine ${pe_machine})
add_test(NAME ${pe_prefix}.resources
         COMMAND ${pe_check} resources $<TARGET_FILE:qlookup> --source-dir ${CMAKE_SOURCE_DIR})
add_test(NAME ${pe_prefix}.resources_without_icon
         COMMAND ${pe_check} resources $<TARGET_FILE:qlookup_noicon> --source-dir ${CMAKE_SOURCE_DIR}
                 --no-icon)
set_tests_properties(${pe_prefix}.image ${pe_prefix}.hardening ${pe_prefix}.resources
                     ${pe_prefix}.resources_without_icon
  PROPERTIES LABELS pe)

if(CMAKE_SYSTEM_PROCESSOR STREQUAL "x86_64")
  set(wine_tool ${CMAKE_SOURCE_DIR}/tests/wine/wine-prefix.sh)
  set(wine_state ${CMAKE_BINARY_DIR}/wine-state)
  add_test(NAME wine64.prefix.setup
           COMMAND ${wine_tool} setup ${wine_state} $<TARGET_FILE:standin_browser>)
  add_test(NAME wine64.prefix.teardown COMMAND ${wine_tool} teardown ${wine_state})
  set_tests_properties(wine64.prefix.setup PROPERTIES FIXTURES_SETUP wine64 LABELS wine64)
  set_tests_properties(wine64.prefix.teardown PROPERTIES FIXTURES_CLEANUP wine64 LABELS wine64)

  add_test(NAME wine64.app_tests COMMAND ${wine_tool} run ${wine_state} $<TARGET_FILE:app_tests>)
  foreach(row IN LISTS e2e_launchers)
    string(REPLACE "|" ";" fields "${row}")
    list(GET fields 0 exe)
    list(GET fields 1 host)
    list(GET fields 2 engine_id)
    add_test(NAME wine64.e2e.${exe}
             COMMAND ${wine_tool} e2e ${wine_state} $<TARGET_FILE:e2e_driver> $<TARGET_FILE:${exe}>
                     ${CMAKE_SOURCE_DIR}/tests/e2e/cases.tsv ${host} ${engine_id})
    list(APPEND wine64_tests wine64.e2e.${exe})
  endforeach()
  # The product told by wine that it runs on Windows 98, as a compatibility
  # mode does: the version functions lie, and the search must not change.
  add_test(NAME wine64.e2e.qlookup.windows98
           COMMAND ${wine_tool} version-lie ${wine_state} $<TARGET_FILE:e2e_driver> $<TARGET_FILE:qlookup>
                   ${CMAKE_SOURCE_DIR}/tests/e2e/cases.tsv ${QLOOKUP_SEARCH_HOST} ${QLOOKUP_ENGINE_ID})
  list(APPEND wine64_tests wine64.e2e.qlookup.windows98)
  # The table on a prefix whose wine has just stopped, so that no desktop
  # process runs when the driver starts.
  add_test(NAME wine64.e2e.qlookup.cold_desktop
           COMMAND ${CMAKE_SOURCE_DIR}/tests/wine/cold-desktop.sh ${wine_state} $<TARGET_FILE:e2e_driver>
                   $<TARGET_FILE:qlookup> ${CMAKE_SOURCE_DIR}/tests/e2e/cases.tsv ${QLOOKUP_SEARCH_HOST}
                   ${QLOOKUP_ENGINE_ID})
  list(APPEND wine64_tests wine64.e2e.qlookup.cold_desktop)
  foreach(exe qlookup qlookup_noicon)
    add_test(NAME wine64.e2e.${exe}.no_browser
             COMMAND ${wine_tool} no-browser ${wine_state} $<TARGET_FILE:e2e_driver> $<TARGET_FILE:${exe}>)
    list(APPEND wine64_tests wine64.e2e.${exe}.no_browser)
  endforeach()
  add_test(NAME wine64.failure_box
           COMMAND ${wine_tool} failure-box ${wine_state} $<TARGET_FILE:e2e_driver>
                   $<TARGET_FILE:qlookup_failing>)
  add_test(NAME wine64.launch_calls
           COMMAND ${CMAKE_SOURCE_DIR}/tests/wine/launch-calls.sh ${wine_state} $<TARGET_FILE:qlookup>
                   ${QLOOKUP_SEARCH_HOST} ${QLOOKUP_ENGINE_ID})
  add_test(NAME wine64.planted_dlls
           COMMAND ${CMAKE_SOURCE_DIR}/tests/wine/planted-dlls.sh ${wine_state} $<TARGET_FILE:qlookup>
                   $<TARGET_FILE:marker_dll> ${QLOOKUP_SEARCH_HOST} ${QLOOKUP_ENGINE_ID}
                   $<TARGET_FILE:marker_loader>)
  list(APPEND wine64_tests wine64.failure_box wine64.launch_calls wine64.planted_dlls)
  # The product is the i686 file; a 64-bit process reads it as data just as well.
  set(QLOOKUP_WIN32_EXE ${CMAKE_SOURCE_DIR}/build/win32/qlookup.exe CACHE FILEPATH
      "The i686 qlookup.exe whose resources the wine64 tests read too")
  add_test(NAME wine64.resources
           COMMAND ${wine_tool} run ${wine_state} $<TARGET_FILE:resource_tests>
                   path:$<TARGET_FILE:qlookup> path:${QLOOKUP_WIN32_EXE}
                   --no-icon path:$<TARGET_FILE:qlookup_noicon>)
  add_test(NAME wine64.no_crypto_providers
           COMMAND ${CMAKE_SOURCE_DIR}/tests/wine/no-crypto-dlls.sh ${wine_state} $<TARGET_FILE:qlookup>)
  list(APPEND wine64_tests wine64.no_crypto_providers)
  # One at a time: the no-browser runs change the prefix's registration.
  set_tests_properties(wine64.app_tests ${wine64_tests} wine64.resources PROPERTIES
    FIXTURES_REQUIRED wine64 LABELS wine64 RESOURCE_LOCK wine64-standin)
endif()

if(CMAKE_SYSTEM_PROCESSOR STREQUAL "i686")
  # The signed release (tests/release/signing.sh): keys made for the run on a
  # SoftHSM2 token and in key files, a timestamp server on the loopback, the
  # package signed and checked, every bad input refused,
  # scripts/verify-release on good and altered zips, and Windows' own check
  # of the files under wine. On one clone of the source: the steps that
  # build in its build folder (BUILD_STEPS, package first) one after the
  # other; the steps that only read the zips (READ_STEPS) side by side once
  # package has made them.
  #   qlookup_signing_tests(NAME BUILD_STEPS step... READ_STEPS step... [ENVIRONMENT change...])
  # NAME: the tests' prefix and work folder; ENVIRONMENT: ctest's
  # ENVIRONMENT_MODIFICATION for all of them.
  function(qlookup_signing_tests name)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "BUILD_STEPS;READ_STEPS;ENVIRONMENT")
    set(signing ${CMAKE_SOURCE_DIR}/tests/release/signing.sh)
    set(work ${CMAKE_BINARY_DIR}/${name})
    add_test(NAME ${name}.setup COMMAND ${signing} setup ${work} ${CMAKE_SOURCE_DIR})
    set(tests ${name}.setup)
    set(previous "")
    list(GET arg_BUILD_STEPS 0 first)
    string(REPLACE "-" "_" first ${first})
    set(first ${name}.${first})
    foreach(step IN LISTS arg_BUILD_STEPS arg_READ_STEPS)
      string(REPLACE "-" "_" test_step ${step})
      set(test ${name}.${test_step})
      # windows takes the build folder, the others the source.
      if(step STREQUAL "windows")
        set(where ${CMAKE_BINARY_DIR})
      else()
        set(where ${CMAKE_SOURCE_DIR})
      endif()
      add_test(NAME ${test} COMMAND ${signing} ${step} ${work} ${where})
      set_tests_properties(${test} PROPERTIES FIXTURES_REQUIRED ${name})
      if(step IN_LIST arg_BUILD_STEPS)
        set_tests_properties(${test} PROPERTIES RESOURCE_LOCK ${name}-build)
        if(previous)
          set_tests_properties(${test} PROPERTIES DEPENDS ${previous})
        endif()
        set(previous ${test})
      else()
        set_tests_properties(${test} PROPERTIES DEPENDS ${first})
      endif()
      list(APPEND tests ${test})
    endforeach()
    add_test(NAME ${name}.teardown COMMAND ${signing} teardown ${work})
    list(APPEND tests ${name}.teardown)
    set_tests_properties(${name}.setup PROPERTIES FIXTURES_SETUP ${name} RESOURCE_LOCK ${name}-build)
    set_tests_properties(${name}.teardown PROPERTIES FIXTURES_CLEANUP ${name})
    set_tests_properties(${tests} PROPERTIES LABELS signing TIMEOUT 900)
    # The chain that the rest waits for first, the longest reader next.
    set_tests_properties(${name}.setup ${first} PROPERTIES COST 1000)
    if(arg_ENVIRONMENT)
      set_tests_properties(${tests} PROPERTIES ENVIRONMENT_MODIFICATION "${arg_ENVIRONMENT}")
    endif()
  endfunction()
  # With the osslsigncode installed, and with Debian 12's own 2.5, unpacked
  # from its package into the build tree. On 2.5 only the steps in which
  # osslsigncode does the work: the refusals verify-release makes before it
  # builds and Windows' own check of the files depend on no osslsigncode.
  qlookup_signing_tests(signing BUILD_STEPS package refusals docs
                        READ_STEPS verify-release verify-refusals release windows)
  set_tests_properties(signing.verify_release PROPERTIES COST 800)
  set(osslsigncode_25 ${CMAKE_BINARY_DIR}/osslsigncode-2.5)
  add_test(NAME signing-2.5.unpack
           COMMAND ${CMAKE_SOURCE_DIR}/tests/release/osslsigncode-2.5.sh ${osslsigncode_25})
  set_tests_properties(signing-2.5.unpack PROPERTIES FIXTURES_SETUP osslsigncode-2.5
                       LABELS signing TIMEOUT 300)
  qlookup_signing_tests(signing-2.5 BUILD_STEPS package refusals docs READ_STEPS verify-release
                        ENVIRONMENT "PATH=path_list_prepend:${osslsigncode_25}/usr/bin"
                                    "QLOOKUP_EXPECT_OSSLSIGNCODE=set:2.5")
  set_tests_properties(signing-2.5.setup PROPERTIES FIXTURES_REQUIRED osslsigncode-2.5)

  # The product itself, as 64-bit Windows runs it (tests/wine32).
  add_test(NAME wine32.tier
           COMMAND ${CMAKE_SOURCE_DIR}/tests/wine32/run-wine32.sh ${CMAKE_BINARY_DIR}/wine-state
                   ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR}/tests/e2e/cases.tsv)
  set_tests_properties(wine32.tier PROPERTIES LABELS wine32 TIMEOUT 1800 COST 900)
  # Waited for by a teardown that only removes, so that ctest starts it with
  # the rows others wait for (as release.in_root.teardown waits for the
  # host tree's long rows), not last.
  set_tests_properties(signing.teardown PROPERTIES DEPENDS wine32.tier)
  # The tier and the signing tests each set up WoW64 on this build, side by side.
  add_test(NAME wine32.side_by_side
           COMMAND ${CMAKE_SOURCE_DIR}/tests/wine32/side-by-side.sh ${CMAKE_BINARY_DIR})
  set_tests_properties(wine32.side_by_side PROPERTIES LABELS wine32 TIMEOUT 300)
endif()

# A limit on every row, for one that sets none 300 s on win64 and 600 s on
# win32, carried by the row itself: scripts/test-all runs the trees in one
# ctest, which reads no preset.
if(CMAKE_SYSTEM_PROCESSOR STREQUAL "i686")
  set(default_limit 600)
else()
  set(default_limit 300)
endif()
get_property(windows_tests DIRECTORY PROPERTY TESTS)
foreach(test IN LISTS windows_tests)
  get_test_property(${test} TIMEOUT limit)
  if(NOT limit)
    set_tests_properties(${test} PROPERTIES TIMEOUT ${default_limit})
  endif()
endforeach()
