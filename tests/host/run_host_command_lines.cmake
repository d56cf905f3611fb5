# Runs the stand-in host once for each line of CASES, with that line's arguments, in a folder
# set up for them, and compares everything it printed with the reviewed transcript.
# The cases and the transcript name the module files as on Linux (Pinnix.so); elsewhere the
# names are mapped to the platform's (MODULE_SUFFIX) and back.
include(${CMAKE_CURRENT_LIST_DIR}/compare_with_golden.cmake)

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR}/a-folder)
file(WRITE ${WORK_DIR}/a-file "")
file(COPY_FILE ${CMAKE_CURRENT_LIST_DIR}/golden/command_lines_script.txt ${WORK_DIR}/script.txt)
file(COPY_FILE ${MODULE} ${WORK_DIR}/Pinnix${MODULE_SUFFIX})
file(COPY_FILE ${NOT_A_MODULE} ${WORK_DIR}/not_a_module${MODULE_SUFFIX})

set(output "")
file(STRINGS ${CASES} lines)
foreach(line IN LISTS lines)
  if(line STREQUAL "" OR line MATCHES "^#")
    continue()
  endif()
  string(APPEND output "$ pinnix-host ${line}\n")
  string(REPLACE ".so" "${MODULE_SUFFIX}" line "${line}")
  separate_arguments(arguments UNIX_COMMAND "${line}")
  # Through cmake_language(EVAL), so that an empty argument reaches the program as one.
  set(command "")
  foreach(word IN LISTS EMULATOR)
    string(APPEND command " [==[${word}]==]")
  endforeach()
  string(APPEND command " [==[${HOST}]==]")
  foreach(argument IN LISTS arguments)
    string(APPEND command " [==[${argument}]==]")
  endforeach()
  cmake_language(EVAL CODE "
    execute_process(COMMAND ${command}
      WORKING_DIRECTORY [==[${WORK_DIR}]==]
      OUTPUT_VARIABLE run_output ERROR_VARIABLE run_output
      RESULT_VARIABLE run_result)")
  string(REPLACE "\r\n" "\n" run_output "${run_output}")
  string(REPLACE "${MODULE_SUFFIX}" ".so" run_output "${run_output}")
  string(APPEND output "${run_output}exit: ${run_result}\n\n")
endforeach()

compare_with_golden("${output}" ${EXPECTED} ${WORK_DIR})
