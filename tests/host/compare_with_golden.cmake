# Compares what a run printed with its reviewed transcript and shows a unified diff when they
# differ. With PINNIX_UPDATE_GOLDEN=1 in the environment the transcript is rewritten instead
# (review the change with git diff before committing it).
function(compare_with_golden output expected work_dir)
  if("$ENV{PINNIX_UPDATE_GOLDEN}" STREQUAL "1")
    file(WRITE ${expected} "${output}")
  endif()
  file(READ ${expected} expected_output)
  if(output STREQUAL expected_output)
    return()
  endif()
  set(actual ${work_dir}/actual.transcript)
  file(WRITE ${actual} "${output}")
  # The diff goes straight to the output, line for line as diff writes it.
  execute_process(COMMAND diff -u --label "${expected}" --label "this run" ${expected} ${actual}
                  RESULT_VARIABLE diff_result)
  if(NOT diff_result EQUAL 1)
    message(STATUS "no diff at hand; this run printed:\n${output}")
  endif()
  message(FATAL_ERROR "the transcript differs from ${expected} (this run's in ${actual}); "
                      "if the change is meant, rewrite it with PINNIX_UPDATE_GOLDEN=1")
endfunction()
