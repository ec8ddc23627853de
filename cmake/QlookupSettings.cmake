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

# The addresses a release publishes (scripts/release): where its files are
# downloaded from and the project's homepage. They go into the package
# managers' manifests as they are, so nothing may stand in them that a YAML
# or JSON reader, a shell or Scoop's $variables would read otherwise: an
# https address of a host and a path, no query, no fragment, no blank or
# quote. Empty is allowed here (a plain build needs neither); the release
# refuses it. variable names the setting; with_version: the address must hold
# {version}, for the version's own folder, and elsewhere it must not.
function(qlookup_check_release_address variable value with_version)
  if(value STREQUAL "")
    return()
  endif()
  if(with_version)
    set(form "an https address of the folder a release's files are published in, with {version} where the version goes, and no query, fragment, blank or quote (for example https://github.com/<owner>/qlookup/releases/download/v{version}/)")
  else()
    set(form "an https address with no {version}, query, fragment, blank or quote (for example https://github.com/<owner>/qlookup)")
  endif()
  string(REPLACE "{version}" "" rest "${value}")
  string(LENGTH "${value}" length)
  set(host "[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?([.][A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?)*")
  set(path_character "[A-Za-z0-9._~!&()*+,;=:@/-]|%[0-9A-Fa-f][0-9A-Fa-f]")
  if(length GREATER 1024 OR NOT rest MATCHES "^https://${host}(:[0-9]+)?(/(${path_character})*)?$"
     OR (with_version AND rest STREQUAL value) OR (NOT with_version AND NOT rest STREQUAL value))
    message(FATAL_ERROR "${variable} is '${value}', but it must be ${form}.")
  endif()
endfunction()

# Script mode, for the configure checks' own tests and scripts/release:
#   cmake -DHOST=... -DENGINE_ID=... [-DRELEASE_URL=... -DHOMEPAGE=...] -P QlookupSettings.cmake
if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  cmake_minimum_required(VERSION 3.25)
  qlookup_check_search_host("${HOST}")
  qlookup_check_engine_id("${ENGINE_ID}" in_address)
  qlookup_check_release_address(QLOOKUP_RELEASE_URL "${RELEASE_URL}" TRUE)
  qlookup_check_release_address(QLOOKUP_HOMEPAGE "${HOMEPAGE}" FALSE)
  message(STATUS "cx in the address: '${in_address}'")
endif()
