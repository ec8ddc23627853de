# Checks of the build-time settings. Both search settings go into the search
# address exactly as given, so a bad value must stop the configure step, not
# reach users.

# The settings' table (settings.tsv beside this file). QLOOKUP_SETTINGS lists
# its names; QLOOKUP_SETTING_<name>_<COLUMN> holds each row's CHECK, RELEASE,
# DEFAULT, EXAMPLE, DESCRIPTION and FORM, empty where the table has "-".
function(qlookup_read_settings)
  file(STRINGS "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/settings.tsv" rows REGEX "^QLOOKUP_")
  set(names "")
  foreach(row IN LISTS rows)
    string(REPLACE "\t" ";" fields "${row}")
    list(LENGTH fields count)
    if(NOT count EQUAL 7)
      message(FATAL_ERROR "cmake/settings.tsv: a row of ${count} columns, not 7: ${row}")
    endif()
    list(POP_FRONT fields name)
    list(APPEND names ${name})
    foreach(column CHECK RELEASE DEFAULT EXAMPLE DESCRIPTION FORM)
      list(POP_FRONT fields value)
      if(value STREQUAL "-")
        set(value "")
      endif()
      set(QLOOKUP_SETTING_${name}_${column} "${value}" PARENT_SCOPE)
    endforeach()
  endforeach()
  set(QLOOKUP_SETTINGS "${names}" PARENT_SCOPE)
endfunction()
qlookup_read_settings()

# The default engine id, so that a first build and the tests need no account.
# It names no engine that exists: a release is never packed with it.
set(QLOOKUP_PLACEHOLDER_ENGINE_ID "${QLOOKUP_SETTING_QLOOKUP_ENGINE_ID_DEFAULT}")

function(qlookup_check_search_host name host)
  set(form "${QLOOKUP_SETTING_${name}_FORM}")
  string(LENGTH "${host}" length)
  if(length EQUAL 0 OR length GREATER 253 OR NOT host MATCHES "^[A-Za-z0-9.-]+$"
     OR host MATCHES "^[.]|[.][.]|[.]$")  # an empty label
    message(FATAL_ERROR "${name} is '${host}', but it must be ${form}.")
  endif()
  string(REPLACE "." ";" labels "${host}")
  foreach(label IN LISTS labels)
    string(LENGTH "${label}" label_length)
    if(label_length EQUAL 0 OR label_length GREATER 63
       OR NOT label MATCHES "^[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?$")
      message(FATAL_ERROR "${name} is '${host}', but it must be ${form}.")
    endif()
  endforeach()
endfunction()

# Engine ids come in three forms: today's 17 lower-case letters and digits
# (b1bd162924030a980), the older <21 digits>:<11 characters>
# (008945028460834109019:kn_kwux2xms), and a partner's <28>:<10 digits>. The
# colon may be written as the control panel shows it or as %3A; out_var gets
# the form it takes in the address, %3A. Nothing else may stand in the value:
# it must not be able to end the cx key or add a key of its own.
function(qlookup_check_engine_id name id out_var)
  string(REPLACE "%3A" ":" plain "${id}")
  string(LENGTH "${plain}" length)
  if(length GREATER 64 OR NOT plain MATCHES "^[A-Za-z0-9_-]+(:[A-Za-z0-9_-]+)?$")
    message(FATAL_ERROR "${name} is '${id}', but it must be ${QLOOKUP_SETTING_${name}_FORM}.")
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
# refuses it. with_version: the address must hold {version}, for the
# version's own folder, and elsewhere it must not.
function(qlookup_check_release_address name value with_version)
  if(value STREQUAL "")
    return()
  endif()
  string(REPLACE "{version}" "" rest "${value}")
  string(LENGTH "${value}" length)
  set(host "[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?([.][A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?)*")
  set(path_character "[A-Za-z0-9._~!&()*+,;=:@/-]|%[0-9A-Fa-f][0-9A-Fa-f]")
  if(length GREATER 1024 OR NOT rest MATCHES "^https://${host}(:[0-9]+)?(/(${path_character})*)?$"
     OR (with_version AND rest STREQUAL value) OR (NOT with_version AND NOT rest STREQUAL value))
    message(FATAL_ERROR "${name} is '${value}', but it must be ${QLOOKUP_SETTING_${name}_FORM}.")
  endif()
endfunction()

# A setting's value through its row's check. The engine id's form in the
# address goes to <name>_IN_ADDRESS.
function(qlookup_check_setting name value)
  set(check "${QLOOKUP_SETTING_${name}_CHECK}")
  if(check STREQUAL "search_host")
    qlookup_check_search_host(${name} "${value}")
  elseif(check STREQUAL "engine_id")
    qlookup_check_engine_id(${name} "${value}" in_address)
    set(${name}_IN_ADDRESS "${in_address}" PARENT_SCOPE)
  elseif(check STREQUAL "release_address_with_version")
    qlookup_check_release_address(${name} "${value}" TRUE)
  elseif(check STREQUAL "release_address")
    qlookup_check_release_address(${name} "${value}" FALSE)
  elseif(NOT check STREQUAL "")
    message(FATAL_ERROR "cmake/settings.tsv: ${name} names the check '${check}', which there is not")
  endif()
endfunction()

# The checked settings as cache entries, each checked as it stands.
macro(qlookup_settings)
  foreach(setting IN LISTS QLOOKUP_SETTINGS)
    if(NOT QLOOKUP_SETTING_${setting}_CHECK STREQUAL "")
      set(${setting} "${QLOOKUP_SETTING_${setting}_DEFAULT}" CACHE STRING "${QLOOKUP_SETTING_${setting}_DESCRIPTION}")
      qlookup_check_setting(${setting} "${${setting}}")
    endif()
  endforeach()
endmacro()

# Script mode, for the configure checks' own tests and scripts/release: each
# checked setting of the table, as -D<name>=<value> gives it (empty if not).
#   cmake -DQLOOKUP_SEARCH_HOST=... -DQLOOKUP_ENGINE_ID=... [...] -P QlookupSettings.cmake
if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  cmake_minimum_required(VERSION 3.25)
  foreach(setting IN LISTS QLOOKUP_SETTINGS)
    qlookup_check_setting(${setting} "${${setting}}")
  endforeach()
  message(STATUS "cx in the address: '${QLOOKUP_ENGINE_ID_IN_ADDRESS}'")
endif()
