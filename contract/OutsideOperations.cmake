# The rows of OutsideOperations.h for one outside library, read through the
# C preprocessor so that the header stays the only list. Sets out_var to a
# list of NAME:ARGUMENT_COUNT in row order; LIBRARY is SCardCert, MCardCert,
# ZCardCert, HCardCert or MwUsbD.
set(QELT_OUTSIDE_OPERATIONS_HEADER ${CMAKE_CURRENT_LIST_DIR}/OutsideOperations.h)

function(qelt_outside_operations library out_var)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${QELT_OUTSIDE_OPERATIONS_HEADER})
  string(TOUPPER ${library} upper)
  set(probe ${CMAKE_CURRENT_BINARY_DIR}/${library}Operations.c)
  file(WRITE ${probe}
    "#include \"${QELT_OUTSIDE_OPERATIONS_HEADER}\"\n"
    "#define ROW(library, name, result, parameters, arguments, count, kind, op) "
    "QELT_ROW name count QELT_END\n"
    "QELT_${upper}_OPERATIONS(ROW)\n")
  execute_process(COMMAND ${CMAKE_C_COMPILER} -E -P ${probe}
                  OUTPUT_VARIABLE text ERROR_VARIABLE errors RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "reading ${QELT_OUTSIDE_OPERATIONS_HEADER}: ${errors}")
  endif()
  string(REGEX MATCHALL "QELT_ROW [A-Za-z0-9_]+ [0-9]+ QELT_END" rows "${text}")
  if(NOT rows)
    message(FATAL_ERROR "${QELT_OUTSIDE_OPERATIONS_HEADER}: no rows for ${library}")
  endif()
  set(result "")
  foreach(row IN LISTS rows)
    string(REGEX REPLACE "QELT_ROW ([A-Za-z0-9_]+) ([0-9]+) QELT_END" "\\1:\\2" row "${row}")
    list(APPEND result ${row})
  endforeach()
  set(${out_var} ${result} PARENT_SCOPE)
endfunction()

# A module-definition file for an HCardCert.dll: one ordinal a row, no names.
# Each name carries the __stdcall decoration (4 bytes an argument).
function(qelt_hcardcert_def output)
  qelt_outside_operations(HCardCert rows)
  set(def "LIBRARY HCardCert.dll\nEXPORTS\n")
  foreach(row IN LISTS rows)
    string(REGEX REPLACE "^(.*_([0-9]+)):([0-9]+)$" "\\1;\\2;\\3" row "${row}")
    list(GET row 0 name)
    list(GET row 1 ordinal)
    list(GET row 2 count)
    math(EXPR bytes "4 * ${count}")
    string(APPEND def "  ${name}@${bytes} @${ordinal} NONAME\n")
  endforeach()
  file(CONFIGURE OUTPUT ${output} CONTENT "${def}")
endfunction()
