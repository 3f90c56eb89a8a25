# The version, from the VERSION file, as the programs see it. The library's
# Windows resource takes the same PROJECT_VERSION_* numbers in
# src/frame/QELTSCardCert.rc.in.
if(NOT PROJECT_VERSION_TWEAK)
  set(PROJECT_VERSION_TWEAK 0)
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/QeltVersion.h.in
               ${CMAKE_BINARY_DIR}/generated/QeltVersion.h @ONLY)
add_library(qelt_version INTERFACE)
target_include_directories(qelt_version INTERFACE ${CMAKE_BINARY_DIR}/generated)

# Every other Windows binary of the release carries the same version, in a
# resource of its own: qelt_version_resource(TARGET FILE DESCRIPTION).
if(WIN32)
  enable_language(RC)
endif()
function(qelt_version_resource target file description)
  if(NOT WIN32)
    return()
  endif()
  if(file MATCHES "\\.exe$")
    set(QELT_RC_FILETYPE VFT_APP)
  else()
    set(QELT_RC_FILETYPE VFT_DLL)
  endif()
  string(REGEX REPLACE "\\.[^.]*$" "" QELT_RC_NAME ${file})
  set(QELT_RC_FILE ${file})
  set(QELT_RC_DESCRIPTION ${description})
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}.version.rc)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/ModuleVersion.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
endfunction()
