# Writes the import libraries of a DLL for __stdcall callers: each name of
# the export list as its _name@N symbol, imported by the undecorated name.
# The argument bytes N come from the DLL's own objects.
#   cmake -DNM=.. -DEXPORTS=exports.txt | -DNAMES=a|b -DDLL=x.dll -DDEF=out.def
#         -DOBJECTS=a.obj|b.obj [-DDLLTOOL=.. -DOUTPUT=lib.dll.a]
#         [-DLLVM_DLLTOOL=.. -DMSVC_OUTPUT=x.lib] -P ImportLibrary.cmake
# OUTPUT is for GNU linkers. MSVC_OUTPUT is for Microsoft's kind: short
# import members, which a linker with SafeSEH on takes (GNU dlltool's
# members carry no SafeSEH mark and are refused).
string(REPLACE "|" ";" objects "${OBJECTS}")
execute_process(COMMAND ${NM} --defined-only --extern-only ${objects}
                OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} failed")
endif()
if(DEFINED NAMES)
  string(REPLACE "|" ";" names "${NAMES}")
else()
  file(STRINGS ${EXPORTS} names)
endif()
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
if(DEFINED OUTPUT)
  execute_process(COMMAND ${DLLTOOL} --kill-at --input-def ${DEF} --dllname ${DLL}
                          --output-lib ${OUTPUT}
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${DLLTOOL} failed")
  endif()
endif()
if(DEFINED MSVC_OUTPUT)
  # -k: the symbol _name@N, the import by the name without its decoration.
  execute_process(COMMAND ${LLVM_DLLTOOL} -m i386 -k -d ${DEF} -D ${DLL} -l ${MSVC_OUTPUT}
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${LLVM_DLLTOOL} failed")
  endif()
endif()
