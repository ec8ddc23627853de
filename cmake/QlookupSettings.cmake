# Checks of the build-time settings. Both go into the search address exactly
# as given, so a bad value must stop the configure step, not reach users.

# The default engine id, so that a first build and the tests need no account.
# It names no engine that exists: a release is never packed with it.
set(QLOOKUP_PLACEHOLDER_ENGINE_ID "quorvane-placeholder-0000000%3A0000000000")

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

# Engine ids come in three forms: today's 17 lower-case letters and digits
# (b1bd162924030a980), the older <21 digits>:<11 characters>
# (008945028460834109019:kn_kwux2xms), and a partner's <28>:<10 digits>. The
# colon may be written as the control panel shows it or as %3A; out_var gets
# the form it takes in the address, %3A. Nothing else may stand in the value:
# it must not be able to end the cx key or add a key of its own.
function(qlookup_check_engine_id id out_var)
  set(forms "a custom-search engine id: 1 to 64 letters, digits, hyphens or underscores, with at most one colon (written : or %3A) between two non-empty parts, such as b1bd162924030a980, 008945028460834109019:kn_kwux2xms or 0123456789abcdefghij-klmnopq%3A0123456789")
  string(REPLACE "%3A" ":" plain "${id}")
  string(LENGTH "${plain}" length)
  if(length GREATER 64 OR NOT plain MATCHES "^[A-Za-z0-9_-]+(:[A-Za-z0-9_-]+)?$")
    message(FATAL_ERROR "QLOOKUP_ENGINE_ID is '${id}', but it must be ${forms}.")
  endif()
  string(REPLACE ":" "%3A" in_address "${plain}")
  set(${out_var} "${in_address}" PARENT_SCOPE)
endfunction()

# Script mode, for the configure checks' own tests:
#   cmake -DHOST=... -DENGINE_ID=... -P QlookupSettings.cmake
if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  cmake_minimum_required(VERSION 3.25)
  qlookup_check_search_host("${HOST}")
  qlookup_check_engine_id("${ENGINE_ID}" in_address)
  message(STATUS "cx in the address: '${in_address}'")
endif()
