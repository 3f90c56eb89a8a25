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
