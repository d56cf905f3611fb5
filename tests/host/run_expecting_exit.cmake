# Runs PROGRAM with ARGUMENTS (a list) and fails unless it exits with STATUS and prints, on
# standard output and error together, exactly the one line LINE.
execute_process(COMMAND ${PROGRAM} ${ARGUMENTS} RESULT_VARIABLE status
                OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT status STREQUAL STATUS OR NOT output STREQUAL "${LINE}\n")
  message(FATAL_ERROR "expected exit status ${STATUS} and the line\n  ${LINE}\n"
                      "got exit status ${status} and:\n${output}")
endif()
