# Compares what a run printed with its reviewed transcript, or rewrites the transcript when
# UPDATE=1 is set in the environment.
function(compare_with_golden output expected work_dir)
  if("$ENV{UPDATE}" STREQUAL "1")
    file(WRITE ${expected} "${output}")
  endif()
  file(READ ${expected} expected_output)
  if(NOT output STREQUAL expected_output)
    file(WRITE ${work_dir}/actual.transcript "${output}")
    message(FATAL_ERROR "transcript differs from ${expected}:\n${output}\n"
                        "(actual output in ${work_dir}/actual.transcript)")
  endif()
endfunction()
