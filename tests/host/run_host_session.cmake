# Runs the stand-in host on a script in an empty folder and compares everything it
# prints with the reviewed transcript (compare_with_golden.cmake says how to rewrite it).
# MODULE, if given, is the module it loads instead of the one beside it.
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
set(module_arguments "")
if(DEFINED MODULE)
  set(module_arguments --module ${MODULE})
endif()
execute_process(
  COMMAND ${EMULATOR} ${HOST} ${module_arguments} ${SCRIPT}
  WORKING_DIRECTORY ${WORK_DIR}
  OUTPUT_VARIABLE output ERROR_VARIABLE output
  RESULT_VARIABLE result)
string(REPLACE "\r\n" "\n" output "${output}")
string(APPEND output "exit: ${result}\n")
# The settings file the session left in the module's folder, if any.
if(EXISTS ${WORK_DIR}/PNX.ini)
  # Read as hex: a text read would drop the carriage returns, which matter here.
  file(READ ${WORK_DIR}/PNX.ini bytes HEX)
  string(APPEND output "PNX.ini:\n")
  string(LENGTH "${bytes}" length)
  foreach(at RANGE 0 ${length} 2)
    string(SUBSTRING "${bytes}" ${at} 2 byte)
    if(byte STREQUAL "")
      break()
    elseif(byte STREQUAL "0d")
      string(APPEND output "\\r")
    else()
      math(EXPR code "0x${byte}")
      string(ASCII ${code} character)
      string(APPEND output "${character}")
    endif()
  endforeach()
endif()
include(${CMAKE_CURRENT_LIST_DIR}/compare_with_golden.cmake)
compare_with_golden("${output}" ${EXPECTED} ${WORK_DIR})
