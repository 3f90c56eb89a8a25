# The man page and the bash completion of qelt, written by the built tool
# from the same command tree that prints its --help, so they never disagree.
# The tool loads the library and, through it, the simulated set.
set(QELT_HELP_DIR ${CMAKE_BINARY_DIR}/share)
set(qelt_help_deps qelt QELTSCardCert ${QELT_SIM_LIBRARIES})
add_custom_command(
  OUTPUT ${QELT_HELP_DIR}/man/man1/qelt.1 ${QELT_HELP_DIR}/bash-completion/completions/qelt
  COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:qelt> -DARGUMENT=--print-man-page
          -DOUTPUT=${QELT_HELP_DIR}/man/man1/qelt.1 -P ${CMAKE_CURRENT_LIST_DIR}/RunToFile.cmake
  COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:qelt> -DARGUMENT=--print-bash-completion
          -DOUTPUT=${QELT_HELP_DIR}/bash-completion/completions/qelt
          -P ${CMAKE_CURRENT_LIST_DIR}/RunToFile.cmake
  DEPENDS ${qelt_help_deps} ${CMAKE_CURRENT_LIST_DIR}/RunToFile.cmake
  COMMENT "Writing the man page and bash completion of qelt"
  VERBATIM)
# Debian wants man pages gzipped, without a name or time stamp inside.
find_program(QELT_GZIP gzip)
set(qelt_man_page ${QELT_HELP_DIR}/man/man1/qelt.1)
if(QELT_GZIP)
  add_custom_command(
    OUTPUT ${qelt_man_page}.gz
    COMMAND ${QELT_GZIP} -9 -n -f -k ${qelt_man_page}
    DEPENDS ${qelt_man_page}
    COMMENT "Compressing the man page of qelt"
    VERBATIM)
  set(qelt_man_page ${qelt_man_page}.gz)
endif()
add_custom_target(qelt_help_pages ALL
  DEPENDS ${qelt_man_page} ${QELT_HELP_DIR}/bash-completion/completions/qelt)
install(FILES ${qelt_man_page}
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
install(FILES ${QELT_HELP_DIR}/bash-completion/completions/qelt
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions COMPONENT tools)
