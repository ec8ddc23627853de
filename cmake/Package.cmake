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
            -P ${CMAKE_SOURCE_DIR}/package/refuse_placeholder.cmake
    VERBATIM)
else()
  add_custom_target(package
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/package/make_zip.py
            --out ${QLOOKUP_PACKAGE} --exe $<TARGET_FILE:qlookup>
            --readme ${CMAKE_SOURCE_DIR}/package/README.txt.in
            --license ${CMAKE_SOURCE_DIR}/LICENSE
            --version ${PROJECT_VERSION} --source-dir ${CMAKE_SOURCE_DIR}
            --search-host ${QLOOKUP_SEARCH_HOST} --engine-id ${QLOOKUP_ENGINE_ID_IN_ADDRESS}
    BYPRODUCTS ${QLOOKUP_PACKAGE}
    COMMENT "Packing ${QLOOKUP_PACKAGE_NAME}"
    VERBATIM)
  add_dependencies(package qlookup)
endif()
