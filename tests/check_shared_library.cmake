# The Linux module exports the seven entry points and nothing else, and leaves exactly
# the four host services for the loading program to provide.
execute_process(COMMAND nm -D --defined-only ${MODULE} OUTPUT_VARIABLE defined
                COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND nm -D --undefined-only ${MODULE} OUTPUT_VARIABLE undefined
                COMMAND_ERROR_IS_FATAL ANY)
string(REGEX MATCHALL "[^ \n]+\n" exported "${defined}")
list(TRANSFORM exported STRIP)
list(SORT exported)
set(expected on_client on_command on_inet on_module on_onet on_wndproc on_world)
if(NOT exported STREQUAL expected)
  message(FATAL_ERROR "exports: ${exported}\nexpected: ${expected}")
endif()
string(REGEX MATCHALL "f2_[a-z]+" services "${undefined}")
list(SORT services)
if(NOT services STREQUAL "f2_cancelline;f2_modenable;f2_modroot;f2_speak")
  message(FATAL_ERROR "undefined host services: ${services}")
endif()
message(STATUS "exports: ${exported}; binds at load: ${services}")
