# Draws the icon afresh and compares it with the committed res/qlookup.ico.
execute_process(COMMAND ${PYTHON} ${SOURCE_DIR}/tools/make_icon.py ${WORK_DIR}/regenerated.ico
                RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "tools/make_icon.py failed: ${result}")
endif()
file(SHA256 ${WORK_DIR}/regenerated.ico fresh)
file(SHA256 ${SOURCE_DIR}/res/qlookup.ico committed)
if(NOT fresh STREQUAL committed)
  message(FATAL_ERROR "res/qlookup.ico is not what tools/make_icon.py draws: run it and commit the result")
endif()
