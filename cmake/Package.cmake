# The release package: build/win32/qlookup-<version>-win32.zip, made by
#   cmake --build --preset win32 --target package
# Our own target, not CPack's: CPack's zip records the builder's user and
# group ids and the build machine's local time, so two machines would not
# give the same bytes. It always repacks, so the entries carry the time of
# the commit it is built from.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(QLOOKUP_PACKAGE_NAME qlookup-${PROJECT_VERSION}-win32.zip)
set(QLOOKUP_PACKAGE ${CMAKE_BINARY_DIR}/${QLOOKUP_PACKAGE_NAME})
if(QLOOKUP_ENGINE_ID_IN_ADDRESS STREQUAL QLOOKUP_PLACEHOLDER_ENGINE_ID)
  # Every search from such a copy would go to an engine that does not exist:
  # refuse, and leave no zip from an earlier build behind either.
  add_custom_target(package
    COMMAND ${CMAKE_COMMAND} -DZIP=${QLOOKUP_PACKAGE}
            -P ${CMAKE_SOURCE_DIR}/package/pack/refuse_placeholder.cmake
    VERBATIM)
else()
  # Signing, when QLOOKUP_SIGN_KEY is set (README.md, "Signing a release").
  # The PIN or password is never a setting: QLOOKUP_SIGN_PIN in the
  # environment of the build that packs.
  set(QLOOKUP_SIGN_KEY "" CACHE STRING
      "Signing key: a pkcs11: URI of a key on a token, or a key file (PEM or PKCS#12); empty: not signed")
  set(QLOOKUP_SIGN_PKCS11_MODULE "" CACHE FILEPATH "The token's PKCS#11 module, for a pkcs11: key")
  set(QLOOKUP_SIGN_CERTS "" CACHE FILEPATH "The certificate chain, PEM, the signer's own first")
  set(QLOOKUP_SIGN_CAFILE "" CACHE FILEPATH
      "Trust anchors the signature is verified against; empty: the system's bundle")
  set(QLOOKUP_SIGN_TIMESTAMP_URL "" CACHE STRING "An RFC 3161 timestamp server; empty: none")
  # How scripts/verify-release packs a release again: the release's own
  # signature, put on the rebuilt exe, in place of signing it.
  set(QLOOKUP_SIGN_ATTACH "" CACHE FILEPATH
      "A detached Authenticode signature (PKCS#7, DER) to put on qlookup.exe instead of signing it")
  mark_as_advanced(QLOOKUP_SIGN_ATTACH)
  find_program(QLOOKUP_OSSLSIGNCODE osslsigncode)
  if((QLOOKUP_SIGN_KEY OR QLOOKUP_SIGN_ATTACH) AND NOT QLOOKUP_OSSLSIGNCODE)
    message(FATAL_ERROR "QLOOKUP_SIGN_KEY is set, but osslsigncode is not installed (scripts/install-deps)")
  endif()
  # A pkcs11: URI holds semicolons, which a command would split at.
  string(REPLACE ";" "$<SEMICOLON>" sign_key "${QLOOKUP_SIGN_KEY}")
  add_custom_target(package
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/package/pack/make_zip.py
            --out ${QLOOKUP_PACKAGE} --exe $<TARGET_FILE:qlookup>
            --readme ${CMAKE_SOURCE_DIR}/package/pack/README.txt.in
            --license ${CMAKE_SOURCE_DIR}/LICENSE --map ${CMAKE_BINARY_DIR}/qlookup.map
            --components ${CMAKE_SOURCE_DIR}/package/floor/linked-components.tsv
            --version ${PROJECT_VERSION} --source-dir ${CMAKE_SOURCE_DIR}
            --search-host ${QLOOKUP_SEARCH_HOST} --engine-id ${QLOOKUP_ENGINE_ID_IN_ADDRESS}
            --sign-key=${sign_key} --sign-certs=${QLOOKUP_SIGN_CERTS}
            --sign-pkcs11-module=${QLOOKUP_SIGN_PKCS11_MODULE} --sign-cafile=${QLOOKUP_SIGN_CAFILE}
            --sign-timestamp-url=${QLOOKUP_SIGN_TIMESTAMP_URL}
            --osslsigncode=${QLOOKUP_OSSLSIGNCODE} --attach-signature=${QLOOKUP_SIGN_ATTACH}
    BYPRODUCTS ${QLOOKUP_PACKAGE}
    COMMENT "Packing ${QLOOKUP_PACKAGE_NAME}"
    VERBATIM)
  add_dependencies(package qlookup)
endif()
