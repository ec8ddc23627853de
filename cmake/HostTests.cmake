# Native unit tests of the portable core, and the configure-time checks.
find_package(GTest REQUIRED)
include(GoogleTest)

add_executable(core_tests
  tests/unit/command_line_test.cpp
  tests/unit/term_test.cpp
  tests/unit/utf_test.cpp
  tests/unit/search_url_test.cpp
  tests/unit/open_in_browser_test.cpp)
target_link_libraries(core_tests PRIVATE qlookup_core GTest::gtest_main)
gtest_discover_tests(core_tests PROPERTIES LABELS unit)

# The settings checks, case by case, in script mode.
set(good_host www.google.com)
set(good_id quorvane-placeholder-0000000%3A0000000000)
set(settings_cases
  "good|${good_host}|${good_id}|"
  "host_short|a|${good_id}|"
  "host_digits_hyphens|cse-1.example-2.net|${good_id}|"
  "host_empty||${good_id}|QLOOKUP_SEARCH_HOST"
  "host_slash|evil.example/path|${good_id}|QLOOKUP_SEARCH_HOST"
  "host_at|user@evil.example|${good_id}|QLOOKUP_SEARCH_HOST"
  "host_port|www.google.com:8080|${good_id}|QLOOKUP_SEARCH_HOST"
  "host_empty_label|www..google.com|${good_id}|QLOOKUP_SEARCH_HOST"
  "host_leading_dot|.google.com|${good_id}|QLOOKUP_SEARCH_HOST"
  "host_trailing_hyphen|www-.google.com|${good_id}|QLOOKUP_SEARCH_HOST"
  "host_leading_hyphen|-www.google.com|${good_id}|QLOOKUP_SEARCH_HOST"
  "host_long_label|aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.com|${good_id}|QLOOKUP_SEARCH_HOST"
  "host_underscore|www_x.google.com|${good_id}|QLOOKUP_SEARCH_HOST"
  "id_colon_unescaped|${good_host}|quorvane-placeholder-0000000:0000000000|QLOOKUP_ENGINE_ID"
  "id_first_short|${good_host}|quorvane-placeholder-000000%3A0000000000|QLOOKUP_ENGINE_ID"
  "id_second_long|${good_host}|quorvane-placeholder-0000000%3A00000000000|QLOOKUP_ENGINE_ID"
  "id_letter_in_second|${good_host}|quorvane-placeholder-0000000%3A000000000a|QLOOKUP_ENGINE_ID"
  "id_ampersand|${good_host}|quorvane-placeholder-00&q=0%3A0000000000|QLOOKUP_ENGINE_ID"
  "id_empty|${good_host}||QLOOKUP_ENGINE_ID")
foreach(entry IN LISTS settings_cases)
  string(REPLACE "|" ";" fields "${entry}")
  list(GET fields 0 name)
  list(GET fields 1 host)
  list(GET fields 2 id)
  list(GET fields 3 variable)
  add_test(NAME settings.${name}
           COMMAND ${CMAKE_COMMAND} "-DHOST=${host}" "-DENGINE_ID=${id}"
                   -P ${CMAKE_SOURCE_DIR}/cmake/QlookupSettings.cmake)
  set_tests_properties(settings.${name} PROPERTIES LABELS settings)
  if(variable)
    # FATAL_ERROR is the only way this message is printed, so it proves the refusal.
    set_tests_properties(settings.${name} PROPERTIES
      PASS_REGULAR_EXPRESSION "${variable}[ \n]+is[ \n]+'[^']*',[ \n]+but[ \n]+it[ \n]+must")
  endif()
endforeach()

# One real configure with a bad value proves that the project runs the checks.
add_test(NAME settings.configure_refuses_bad_host
         COMMAND ${CMAKE_COMMAND} -S ${CMAKE_SOURCE_DIR}
                 -B ${CMAKE_BINARY_DIR}/settings-configure-check
                 -DQLOOKUP_BUILD_TESTS=OFF "-DQLOOKUP_SEARCH_HOST=evil.example/x?")
set_tests_properties(settings.configure_refuses_bad_host PROPERTIES LABELS settings
  PASS_REGULAR_EXPRESSION "QLOOKUP_SEARCH_HOST[ \n]+is[ \n]+'evil.example/x\\?'")

# The committed icon is what the generator draws.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_test(NAME icon.regenerates_identically
         COMMAND ${CMAKE_COMMAND} -DPYTHON=${Python3_EXECUTABLE}
                 -DSOURCE_DIR=${CMAKE_SOURCE_DIR} -DWORK_DIR=${CMAKE_BINARY_DIR}
                 -P ${CMAKE_SOURCE_DIR}/tests/icon/regenerate.cmake)
set_tests_properties(icon.regenerates_identically PROPERTIES LABELS icon)

# Style and static analysis of our own sources.
add_test(NAME lint.clang_format COMMAND ${CMAKE_SOURCE_DIR}/tests/lint/clang-format.sh ${CMAKE_SOURCE_DIR})
add_test(NAME lint.clang_tidy COMMAND ${CMAKE_SOURCE_DIR}/tests/lint/clang-tidy.sh ${CMAKE_SOURCE_DIR})
set_tests_properties(lint.clang_format lint.clang_tidy PROPERTIES LABELS lint TIMEOUT 600)

# The core benchmark (bench/run.sh runs it; it is not a test).
find_package(benchmark QUIET)
if(benchmark_FOUND)
  add_executable(core_bench bench/core_bench.cpp)
  target_link_libraries(core_bench PRIVATE qlookup_core benchmark::benchmark)
endif()

# Two builds of the product and its release zip from two folders must be the
# same bytes, and the zip must hold what it should.
add_test(NAME release.reproducible COMMAND ${CMAKE_SOURCE_DIR}/tests/release/reproducible.sh ${CMAKE_SOURCE_DIR})
set_tests_properties(release.reproducible PROPERTIES LABELS release TIMEOUT 600)

if(QLOOKUP_SANITIZE)
  # libFuzzer targets over the core, each run for a bounded time.
  foreach(target command_line wide_command_line utf)
    add_executable(fuzz_${target} tests/fuzz/fuzz_${target}.cpp)
    target_link_libraries(fuzz_${target} PRIVATE qlookup_core)
    target_compile_options(fuzz_${target} PRIVATE -fsanitize=fuzzer)
    target_link_options(fuzz_${target} PRIVATE -fsanitize=fuzzer)
    add_test(NAME fuzz.${target}
             COMMAND ${CMAKE_SOURCE_DIR}/tests/fuzz/run-fuzzer.sh $<TARGET_FILE:fuzz_${target}>
                     ${CMAKE_SOURCE_DIR}/tests/fuzz/corpus/${target})
    set_tests_properties(fuzz.${target} PROPERTIES LABELS fuzz TIMEOUT 900)
  endforeach()
  target_compile_options(qlookup_core PRIVATE -fsanitize=fuzzer-no-link)
endif()
