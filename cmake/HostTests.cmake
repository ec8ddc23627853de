# Native unit tests of the portable core, and the configure-time checks.
find_package(GTest REQUIRED)
include(GoogleTest)

add_executable(core_tests
  tests/unit/command_line_test.cpp
  tests/unit/term_test.cpp
  tests/unit/utf_test.cpp
  tests/unit/search_url_test.cpp
  tests/unit/open_in_browser_test.cpp)
target_link_libraries(core_tests PRIVATE qlookup_settings GTest::gtest_main)
gtest_discover_tests(core_tests PROPERTIES LABELS unit)

# The settings checks, case by case, in script mode: each value is either
# accepted, with the cx value it gives the address, or refused with a message
# that names the variable.
set(good_host www.google.com)
set(good_id b1bd162924030a980)
string(REPEAT a 63 label63)
string(REPEAT b 61 label61)
string(REPEAT c 64 id64)
set(settings_cases
  # name|host|engine id|expected: cx=<value in the address>, or the refused variable
  "good|${good_host}|${good_id}|cx=${good_id}"
  "host_short|a|${good_id}|cx=${good_id}"
  "host_digits_hyphens|cse-1.example-2.net|${good_id}|cx=${good_id}"
  "host_253|${label63}.${label63}.${label63}.${label61}|${good_id}|cx=${good_id}"
  "host_254|${label63}.${label63}.${label63}.${label61}b|${good_id}|QLOOKUP_SEARCH_HOST"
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
  # The forms engines have: today's, the older digits:letters, a partner's.
  "id_17|${good_host}|b1bd162924030a980|cx=b1bd162924030a980"
  "id_digits_colon|${good_host}|008945028460834109019:kn_kwux2xms|cx=008945028460834109019%3Akn_kwux2xms"
  "id_digits_escaped|${good_host}|008945028460834109019%3Akn_kwux2xms|cx=008945028460834109019%3Akn_kwux2xms"
  "id_partner|${good_host}|quorvane-placeholder-0000000%3A0000000000|cx=quorvane-placeholder-0000000%3A0000000000"
  "id_partner_colon|${good_host}|quorvane-placeholder-0000000:0000000000|cx=quorvane-placeholder-0000000%3A0000000000"
  "id_one|${good_host}|x|cx=x"
  "id_64|${good_host}|${id64}|cx=${id64}"
  "id_65|${good_host}|${id64}d|QLOOKUP_ENGINE_ID"
  "id_empty|${good_host}||QLOOKUP_ENGINE_ID"
  "id_ampersand|${good_host}|b1bd1629&q=evil|QLOOKUP_ENGINE_ID"
  "id_keys_before|${good_host}|x&q=evil&cx=${good_id}|QLOOKUP_ENGINE_ID"
  "id_keys_after|${good_host}|${good_id}&q=evil|QLOOKUP_ENGINE_ID"
  "id_number_sign|${good_host}|${good_id}#top|QLOOKUP_ENGINE_ID"
  "id_equals|${good_host}|cx=${good_id}|QLOOKUP_ENGINE_ID"
  "id_plus|${good_host}|b1bd+162924030a980|QLOOKUP_ENGINE_ID"
  "id_question_mark|${good_host}|b1bd?q=x|QLOOKUP_ENGINE_ID"
  "id_slash|${good_host}|b1bd/162924030a980|QLOOKUP_ENGINE_ID"
  "id_blank|${good_host}|b1bd 162924030a980|QLOOKUP_ENGINE_ID"
  "id_other_escape|${good_host}|b1bd%20162924030a980|QLOOKUP_ENGINE_ID"
  "id_lower_case_escape|${good_host}|008945028460834109019%3akn_kwux2xms|QLOOKUP_ENGINE_ID"
  "id_second_colon|${good_host}|a:b:c|QLOOKUP_ENGINE_ID"
  "id_second_escaped_colon|${good_host}|a%3Ab%3Ac|QLOOKUP_ENGINE_ID"
  "id_empty_first_part|${good_host}|:kn_kwux2xms|QLOOKUP_ENGINE_ID"
  "id_empty_second_part|${good_host}|008945028460834109019%3A|QLOOKUP_ENGINE_ID"
  "id_non_ascii|${good_host}|b1bd16292403éa980|QLOOKUP_ENGINE_ID")
foreach(entry IN LISTS settings_cases)
  string(REPLACE "|" ";" fields "${entry}")
  list(GET fields 0 name)
  list(GET fields 1 host)
  list(GET fields 2 id)
  list(GET fields 3 expected)
  add_test(NAME settings.${name}
           COMMAND ${CMAKE_COMMAND} "-DQLOOKUP_SEARCH_HOST=${host}" "-DQLOOKUP_ENGINE_ID=${id}"
                   -P ${CMAKE_SOURCE_DIR}/cmake/QlookupSettings.cmake)
  set_tests_properties(settings.${name} PROPERTIES LABELS settings)
  if(expected MATCHES "^cx=(.*)")
    set_tests_properties(settings.${name} PROPERTIES
      PASS_REGULAR_EXPRESSION "cx in the address: '${CMAKE_MATCH_1}'")
  else()
    # FATAL_ERROR is the only way this message is printed, so it proves the refusal.
    set_tests_properties(settings.${name} PROPERTIES
      PASS_REGULAR_EXPRESSION "${expected}[ \n]+is[ \n]+'[^']*',[ \n]+but[ \n]+it[ \n]+must")
  endif()
endforeach()

# The release's addresses, the same way.
set(address_cases
  # name|release url|homepage|expected: ok, or the refused variable
  "github|https://github.com/o/qlookup/releases/download/v{version}/|https://github.com/o/qlookup|ok"
  "no_trailing_slash|https://dl.example.com/qlookup/{version}|https://example.com/|ok"
  "port_and_escape|https://dl.example.com:8443/q%C3%A9/{version}/|https://example.com|ok"
  "neither|||ok"
  "release_http|http://dl.example.com/{version}/||QLOOKUP_RELEASE_URL"
  "release_blank|https://dl.example.com/a b/{version}/||QLOOKUP_RELEASE_URL"
  "release_quote|https://dl.example.com/{version}/\"x||QLOOKUP_RELEASE_URL"
  "release_apostrophe|https://dl.example.com/{version}/'x||QLOOKUP_RELEASE_URL"
  "release_query|https://dl.example.com/{version}/?x=1||QLOOKUP_RELEASE_URL"
  "release_fragment|https://dl.example.com/{version}/#x||QLOOKUP_RELEASE_URL"
  "release_no_version|https://dl.example.com/latest/||QLOOKUP_RELEASE_URL"
  "release_dollar|https://dl.example.com/\$x/{version}/||QLOOKUP_RELEASE_URL"
  "release_no_host|https:///{version}/||QLOOKUP_RELEASE_URL"
  "release_user|https://user@dl.example.com/{version}/||QLOOKUP_RELEASE_URL"
  "homepage_http||http://example.com|QLOOKUP_HOMEPAGE"
  "homepage_version||https://example.com/{version}|QLOOKUP_HOMEPAGE"
  "homepage_query||https://example.com/?a=b|QLOOKUP_HOMEPAGE"
  "homepage_blank||https://example.com/a b|QLOOKUP_HOMEPAGE")
foreach(entry IN LISTS address_cases)
  string(REPLACE "|" ";" fields "${entry}")
  list(GET fields 0 name)
  list(GET fields 1 release_url)
  list(GET fields 2 homepage)
  list(GET fields 3 expected)
  add_test(NAME settings.address_${name}
           COMMAND ${CMAKE_COMMAND} -DQLOOKUP_SEARCH_HOST=${good_host} -DQLOOKUP_ENGINE_ID=${good_id}
                   "-DQLOOKUP_RELEASE_URL=${release_url}" "-DQLOOKUP_HOMEPAGE=${homepage}"
                   -P ${CMAKE_SOURCE_DIR}/cmake/QlookupSettings.cmake)
  if(expected STREQUAL "ok")
    set(pass "cx in the address")
  else()
    set(pass "${expected}[ \n]+is[ \n]+'.*',[ \n]+but[ \n]+it[ \n]+must")
  endif()
  set_tests_properties(settings.address_${name} PROPERTIES LABELS settings PASS_REGULAR_EXPRESSION "${pass}")
endforeach()

# One real configure with each bad setting proves that the project runs the checks.
add_test(NAME settings.configure_refuses_bad_host
         COMMAND ${CMAKE_COMMAND} -S ${CMAKE_SOURCE_DIR}
                 -B ${CMAKE_BINARY_DIR}/settings-configure-host
                 -DQLOOKUP_BUILD_TESTS=OFF "-DQLOOKUP_SEARCH_HOST=evil.example/x?")
set_tests_properties(settings.configure_refuses_bad_host PROPERTIES LABELS settings
  PASS_REGULAR_EXPRESSION "QLOOKUP_SEARCH_HOST[ \n]+is[ \n]+'evil.example/x\\?'")
add_test(NAME settings.configure_refuses_bad_engine_id
         COMMAND ${CMAKE_COMMAND} -S ${CMAKE_SOURCE_DIR}
                 -B ${CMAKE_BINARY_DIR}/settings-configure-engine-id
                 -DQLOOKUP_BUILD_TESTS=OFF "-DQLOOKUP_ENGINE_ID=b1bd162924030a980&q=evil")
set_tests_properties(settings.configure_refuses_bad_engine_id PROPERTIES LABELS settings
  PASS_REGULAR_EXPRESSION "QLOOKUP_ENGINE_ID[ \n]+is[ \n]+'b1bd162924030a980&q=evil'")
add_test(NAME settings.configure_refuses_bad_release_url
         COMMAND ${CMAKE_COMMAND} -S ${CMAKE_SOURCE_DIR}
                 -B ${CMAKE_BINARY_DIR}/settings-configure-release-url
                 -DQLOOKUP_BUILD_TESTS=OFF "-DQLOOKUP_RELEASE_URL=http://dl.example.com/{version}/")
set_tests_properties(settings.configure_refuses_bad_release_url PROPERTIES LABELS settings
  PASS_REGULAR_EXPRESSION "QLOOKUP_RELEASE_URL[ \n]+is[ \n]+'http://dl.example.com/{version}/'")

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
set_tests_properties(lint.clang_tidy PROPERTIES COST 300)

# The core benchmark (bench/run.sh builds and runs it; it is not a test,
# and the test builds leave it out).
find_package(benchmark QUIET)
if(benchmark_FOUND)
  add_executable(core_bench EXCLUDE_FROM_ALL bench/core_bench.cpp)
  target_link_libraries(core_bench PRIVATE qlookup_settings benchmark::benchmark)
endif()

# Two builds of the product and its release zip from two folders must be the
# same bytes, and the zip must hold what it should.
add_test(NAME release.reproducible COMMAND ${CMAKE_SOURCE_DIR}/tests/release/reproducible.sh ${CMAKE_SOURCE_DIR})
set_tests_properties(release.reproducible PROPERTIES LABELS release TIMEOUT 600)
# Packed as the README says, without SOURCE_DATE_EPOCH: the commit's time.
add_test(NAME release.commit_time COMMAND ${CMAKE_SOURCE_DIR}/tests/release/commit-time.sh ${CMAKE_SOURCE_DIR})
set_tests_properties(release.commit_time PROPERTIES LABELS release TIMEOUT 600)
# The third-party notices in LICENSE.txt, from what the link map shows.
add_test(NAME release.notices
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/release/notices_test.py ${CMAKE_SOURCE_DIR})
set_tests_properties(release.notices PROPERTIES LABELS release TIMEOUT 120)
# The release code's in-process tests, on Debian's python3 (which has
# python3-asn1crypto, python3-cryptography and python3-yaml).
function(qlookup_release_python_test name script timeout)
  add_test(NAME release.${name}
           COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/release/${script} ${CMAKE_SOURCE_DIR})
  set_tests_properties(release.${name} PROPERTIES LABELS release TIMEOUT ${timeout})
endfunction()
# The publishable set from small facts, read back as its consumers read it.
qlookup_release_python_test(set release_set_test.py 120)
# A release signature's checks on a small exe signed here with keys made here.
qlookup_release_python_test(signature signature_test.py 900)
# verify-release's checks that need no build, on a small release made here.
qlookup_release_python_test(verify_checks verify_checks_test.py 120)
# The Debian root's checks that need no root: sources, kept packages and
# folder, commands cut off from the terminal and nothing outliving a check.
qlookup_release_python_test(root_checks root_checks_test.py 120)
# The release code's rooms and floor, and its functions' length, read with ast.
qlookup_release_python_test(rooms rooms_test.py 60)
# scripts/release's refusals before the build, on a small repository with a
# CMake cache written by the test.
qlookup_release_python_test(release_checks release_checks_test.py 300)
# scripts/release: interruptions, a check that fails after the build, two
# releases the same bytes, and the set read back as winget, Scoop and SPDX
# read it.
add_test(NAME release.publish COMMAND ${CMAKE_SOURCE_DIR}/tests/release/release.sh ${CMAKE_SOURCE_DIR})
set_tests_properties(release.publish PROPERTIES LABELS release TIMEOUT 1500 COST 900)
# verify-release building in Debian 12 roots made from this system's apt
# sources, in root mode and in unshare mode, as steps on one work folder:
# setup and the genuine check first, whose kept packages the others start
# from, side by side. The longest first, so that the rest fill the cores.
set(in_root ${CMAKE_SOURCE_DIR}/tests/release/verify-in-root.sh)
set(in_root_steps setup:1000 genuine:900 user-genuine:500 user-networked:500 networked:500 stopped:300
    refusals:100 teardown:0)
foreach(entry IN LISTS in_root_steps)
  string(REPLACE ":" ";" entry ${entry})
  list(GET entry 0 step)
  list(GET entry 1 cost)
  string(REPLACE "-" "_" name ${step})
  add_test(NAME release.in_root.${name}
           COMMAND ${in_root} ${step} ${CMAKE_BINARY_DIR}/in-root.state ${CMAKE_SOURCE_DIR})
  set_tests_properties(release.in_root.${name} PROPERTIES LABELS release TIMEOUT 900 COST ${cost})
  if(step STREQUAL "setup")
    set_tests_properties(release.in_root.setup PROPERTIES FIXTURES_SETUP in_root)
  elseif(step STREQUAL "teardown")
    set_tests_properties(release.in_root.teardown PROPERTIES FIXTURES_CLEANUP in_root)
  else()
    set_tests_properties(release.in_root.${name} PROPERTIES FIXTURES_REQUIRED in_root)
  endif()
endforeach()
set_tests_properties(release.in_root.genuine release.in_root.refusals PROPERTIES DEPENDS release.in_root.setup)
set_tests_properties(release.in_root.stopped release.in_root.networked release.in_root.user_networked
                     release.in_root.user_genuine PROPERTIES DEPENDS release.in_root.genuine)
# ctest starts every row that another waits for before any row that none
# waits for, whatever their COST: a long row that stands alone would start
# last and run on alone. The teardown, which only removes the work folder,
# waits for them too, so that they start with the rest.
set_tests_properties(release.in_root.teardown PROPERTIES DEPENDS "release.publish;lint.clang_tidy")
add_test(NAME release.package_needs_engine_id
         COMMAND ${CMAKE_SOURCE_DIR}/tests/release/package-refusal.sh ${CMAKE_SOURCE_DIR})
set_tests_properties(release.package_needs_engine_id PROPERTIES LABELS release TIMEOUT 300)

if(QLOOKUP_SANITIZE)
  # libFuzzer targets over the core, each run for a bounded time.
  foreach(target command_line wide_command_line utf)
    add_executable(fuzz_${target} tests/fuzz/fuzz_${target}.cpp)
    target_link_libraries(fuzz_${target} PRIVATE qlookup_settings)
    target_compile_options(fuzz_${target} PRIVATE -fsanitize=fuzzer)
    target_link_options(fuzz_${target} PRIVATE -fsanitize=fuzzer)
    add_test(NAME fuzz.${target}
             COMMAND ${CMAKE_SOURCE_DIR}/tests/fuzz/run-fuzzer.sh $<TARGET_FILE:fuzz_${target}>
                     ${CMAKE_SOURCE_DIR}/tests/fuzz/corpus/${target})
    set_tests_properties(fuzz.${target} PROPERTIES LABELS fuzz TIMEOUT 900)
  endforeach()
  target_compile_options(qlookup_core PRIVATE -fsanitize=fuzzer-no-link)
endif()
