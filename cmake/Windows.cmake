# The Windows programs: the launcher, and (with tests on) the Windows-side
# tests, the test helpers and the checks that run them under wine.


add_compile_definitions(UNICODE _UNICODE)

# The thin Windows layer: nothing here but system calls.
add_library(qlookup_win STATIC
  src/app/application.cpp
  src/launcher/platform_win32.cpp
  src/shell/shell_win32.cpp)
target_link_libraries(qlookup_win PUBLIC qlookup_core ole32 comctl32 shell32 user32)

# windres looks for the icon and the manifest beside the script.
set(CMAKE_RC_FLAGS "${CMAKE_RC_FLAGS} -I${CMAKE_SOURCE_DIR}/res")
set(QLOOKUP_RESOURCES ${CMAKE_SOURCE_DIR}/res/qlookup.rc)
set_property(SOURCE ${QLOOKUP_RESOURCES} APPEND PROPERTY OBJECT_DEPENDS
  ${CMAKE_SOURCE_DIR}/res/qlookup.ico ${CMAKE_SOURCE_DIR}/res/qlookup.manifest)

add_executable(qlookup WIN32 src/launcher/main.cpp ${QLOOKUP_RESOURCES})
target_link_libraries(qlookup PRIVATE qlookup_win)

if(QLOOKUP_BUILD_TESTS)
  include(cmake/WindowsTests.cmake)
endif()
