# Writes the import library of one outside DLL from the import stub object:
# every __stdcall name the object leaves undefined (_name@N), imported by
# the undecorated name, or by ordinal only with -DORDINALS=ON (name
# <prefix>_Ordinal_<n> is ordinal n).
#   cmake -DNM=.. -DDLLTOOL=.. -DDLL=X.dll -DDEF=X.def -DOUTPUT=libX.dll.a
#         -DOBJECT=stub.obj [-DORDINALS=ON] -P ImportLibrary.cmake
execute_process(COMMAND ${NM} --undefined-only ${OBJECT} OUTPUT_VARIABLE symbols
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} failed")
endif()
string(REGEX MATCHALL "U (__imp_)?_[A-Za-z0-9_]+@[0-9]+" refs "${symbols}")
if(NOT refs)
  message(FATAL_ERROR "${OBJECT}: no __stdcall imports")
endif()
set(def "LIBRARY ${DLL}\nEXPORTS\n")
foreach(ref IN LISTS refs)
  string(REGEX REPLACE "^U (__imp_)?_" "" decorated "${ref}")
  if(ORDINALS)
    if(NOT decorated MATCHES "_Ordinal_([0-9]+)@")
      message(FATAL_ERROR "${decorated}: no ordinal in the name")
    endif()
    string(APPEND def "  ${decorated} @${CMAKE_MATCH_1} NONAME\n")
  else()
    string(APPEND def "  ${decorated}\n")
  endif()
endforeach()
file(WRITE ${DEF} "${def}")
set(kill_at --kill-at)
if(ORDINALS)
  set(kill_at)
endif()
execute_process(COMMAND ${DLLTOOL} ${kill_at} --input-def ${DEF} --dllname ${DLL}
                        --output-lib ${OUTPUT}
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${DLLTOOL} failed")
endif()
