# Checks of the build-time settings. Both go into the search address exactly
# as given, so a bad value must stop the configure step, not reach users.

function(qlookup_check_search_host host)
  set(form "a DNS host name: dot-separated labels of 1 to 63 letters, digits or hyphens, no label starting or ending with a hyphen, at most 253 characters in all (for example www.google.com)")
  string(LENGTH "${host}" length)
  if(length EQUAL 0 OR length GREATER 253 OR NOT host MATCHES "^[A-Za-z0-9.-]+$"
     OR host MATCHES "^[.]|[.][.]|[.]$")  # an empty label
    message(FATAL_ERROR "QLOOKUP_SEARCH_HOST is '${host}', but it must be ${form}.")
  endif()
  string(REPLACE "." ";" labels "${host}")
  foreach(label IN LISTS labels)
    string(LENGTH "${label}" label_length)
    if(label_length EQUAL 0 OR label_length GREATER 63
       OR NOT label MATCHES "^[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?$")
      message(FATAL_ERROR "QLOOKUP_SEARCH_HOST is '${host}', but it must be ${form}.")
    endif()
  endforeach()
endfunction()

function(qlookup_check_engine_id id)
  string(REPEAT "[A-Za-z0-9-]" 28 first)
  string(REPEAT "[0-9]" 10 second)
  if(NOT id MATCHES "^${first}%3A${second}$")
    message(FATAL_ERROR "QLOOKUP_ENGINE_ID is '${id}', but it must be 28 letters, digits or hyphens, then %3A (the escaped colon), then 10 digits: 41 characters, for example 0123456789abcdefghij-klmnopq%3A0123456789.")
  endif()
endfunction()

# Script mode, for the configure checks' own tests:
#   cmake -DHOST=... -DENGINE_ID=... -P QlookupSettings.cmake
if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  cmake_minimum_required(VERSION 3.25)
  qlookup_check_search_host("${HOST}")
  qlookup_check_engine_id("${ENGINE_ID}")
endif()
