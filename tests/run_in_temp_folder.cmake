# Runs the Windows test program PROGRAM under Wine (EMULATOR, scripts/wine-run.sh, in its PREFIX)
# with %TEMP% and %TMP% in TEMP_FOLDER, made first, and fails when the program fails. Wine takes
# TEMP from its registry, not from the environment CTest passes, so cmd.exe sets it.
file(MAKE_DIRECTORY ${TEMP_FOLDER})
# Wine's drive Z: is /.
string(REPLACE "/" "\\" windows_folder "Z:${TEMP_FOLDER}")
execute_process(COMMAND ${EMULATOR} --cache-dir OUTPUT_VARIABLE cache
                OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
get_filename_component(program_folder ${PROGRAM} DIRECTORY)
get_filename_component(program_name ${PROGRAM} NAME)
execute_process(
  COMMAND ${EMULATOR} ${cache}/${PREFIX}/drive_c/windows/system32/cmd.exe /c
          "set TEMP=${windows_folder}&& set TMP=${windows_folder}&& set TEMP&& ${program_name}"
  WORKING_DIRECTORY ${program_folder}
  OUTPUT_VARIABLE output ERROR_VARIABLE output RESULT_VARIABLE status)
message("${output}")
# The program ran with the folder as its TEMP (as `set TEMP` printed it, up to the letter that
# cmd.exe writes in its own code page).
get_filename_component(parent ${TEMP_FOLDER} DIRECTORY)
string(REPLACE "/" "\\" windows_parent "Z:${parent}\\")
string(FIND "${output}" "TEMP=${windows_parent}" set_at)
if(set_at EQUAL -1)
  message(FATAL_ERROR "cmd.exe did not set TEMP to ${windows_folder}")
endif()
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${program_name} failed with TEMP in ${windows_folder} (exit status ${status})")
endif()
