# Writes the import library of QELTSCardCert.dll for __stdcall callers: each
# name of the export list as its _name@N symbol, imported by the undecorated
# name. The argument bytes N come from the library's own objects.
#   cmake -DNM=.. -DDLLTOOL=.. -DEXPORTS=exports.txt -DDLL=QELTSCardCert.dll
#         -DDEF=out.def -DOUTPUT=lib.dll.a -DOBJECTS=a.obj|b.obj -P ImportLibrary.cmake
string(REPLACE "|" ";" objects "${OBJECTS}")
execute_process(COMMAND ${NM} --defined-only --extern-only ${objects}
                OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} failed")
endif()
file(STRINGS ${EXPORTS} names)
set(def "LIBRARY ${DLL}\nEXPORTS\n")
set(ordinal 1)
foreach(name IN LISTS names)
  if(NOT symbols MATCHES " T _${name}@([0-9]+)\n")
    message(FATAL_ERROR "${name}: no __stdcall definition in the library's objects")
  endif()
  string(APPEND def "  ${name}@${CMAKE_MATCH_1} @${ordinal}\n")
  math(EXPR ordinal "${ordinal} + 1")
endforeach()
file(WRITE ${DEF} "${def}")
execute_process(COMMAND ${DLLTOOL} --kill-at --input-def ${DEF} --dllname ${DLL}
                        --output-lib ${OUTPUT}
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${DLLTOOL} failed")
endif()
