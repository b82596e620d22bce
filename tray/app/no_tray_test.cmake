# zarno-manager on a display without any tray: a clear message and exit code 1.
string(RANDOM LENGTH 8 tag)
set(home "${CMAKE_CURRENT_BINARY_DIR}/no-tray-home-${tag}")
file(MAKE_DIRECTORY "${home}")
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env QT_QPA_PLATFORM=offscreen HOME=${home} ${PROGRAM}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 30)
file(REMOVE_RECURSE "${home}")
if(NOT rc EQUAL 1)
  message(FATAL_ERROR "expected exit code 1, got '${rc}'; stderr: ${err}")
endif()
string(FIND "${err}" "Error: no system tray is available." at)
if(at EQUAL -1)
  message(FATAL_ERROR "missing message on stderr: ${err}")
endif()
