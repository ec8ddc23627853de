# Windows-side tests. They run under wine: wine64 for the x86_64 build here;
# the i686 build has its own tier (see tests/wine32).

# A variant without the icon, to show that the run does not depend on it.
add_executable(qlookup_noicon WIN32 src/launcher/main.cpp)
target_link_libraries(qlookup_noicon PRIVATE qlookup_win)

add_executable(standin_browser WIN32 tests/support/standin_browser.cpp)
add_executable(e2e_driver tests/support/e2e_driver.cpp)
target_link_libraries(e2e_driver PRIVATE qlookup_core)
target_link_options(e2e_driver PRIVATE -municode)

add_executable(app_tests tests/windows/application_test.cpp)
target_link_libraries(app_tests PRIVATE qlookup_win gtest_main)

add_custom_target(windows_tests ALL DEPENDS qlookup_noicon standin_browser e2e_driver app_tests)

if(CMAKE_SYSTEM_PROCESSOR STREQUAL "x86_64")
  set(wine_tool ${CMAKE_SOURCE_DIR}/tests/wine/wine-prefix.sh)
  set(wine_state ${CMAKE_BINARY_DIR}/wine-state)
  add_test(NAME wine64.prefix.setup
           COMMAND ${wine_tool} setup ${wine_state} win64 $<TARGET_FILE:standin_browser>)
  add_test(NAME wine64.prefix.teardown COMMAND ${wine_tool} teardown ${wine_state})
  set_tests_properties(wine64.prefix.setup PROPERTIES FIXTURES_SETUP wine64 LABELS wine64)
  set_tests_properties(wine64.prefix.teardown PROPERTIES FIXTURES_CLEANUP wine64 LABELS wine64)

  add_test(NAME wine64.app_tests COMMAND ${wine_tool} run ${wine_state} $<TARGET_FILE:app_tests>)
  foreach(exe qlookup qlookup_noicon)
    add_test(NAME wine64.e2e.${exe}
             COMMAND ${wine_tool} e2e ${wine_state} $<TARGET_FILE:e2e_driver> $<TARGET_FILE:${exe}>
                     ${CMAKE_SOURCE_DIR}/tests/e2e/cases.tsv)
  endforeach()
  set_tests_properties(wine64.app_tests wine64.e2e.qlookup wine64.e2e.qlookup_noicon PROPERTIES
    FIXTURES_REQUIRED wine64 LABELS wine64 RESOURCE_LOCK wine64-standin)
endif()
