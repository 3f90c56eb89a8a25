# cmake -DPROGRAM=... -DARGUMENT=... -DOUTPUT=... -P RunToFile.cmake
# Runs PROGRAM ARGUMENT with the default outside libraries and writes its
# standard output to OUTPUT, whole or not at all.
get_filename_component(dir ${OUTPUT} DIRECTORY)
file(MAKE_DIRECTORY ${dir})
unset(ENV{LD_LIBRARY_PATH})
execute_process(COMMAND ${PROGRAM} ${ARGUMENT} OUTPUT_FILE ${OUTPUT}.tmp
                RESULT_VARIABLE status ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  file(REMOVE ${OUTPUT}.tmp)
  message(FATAL_ERROR "${PROGRAM} ${ARGUMENT} failed (${status}): ${errors}")
endif()
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
