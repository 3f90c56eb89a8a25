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
add_custom_target(qelt_help_pages ALL
  DEPENDS ${QELT_HELP_DIR}/man/man1/qelt.1 ${QELT_HELP_DIR}/bash-completion/completions/qelt)
install(FILES ${QELT_HELP_DIR}/man/man1/qelt.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
install(FILES ${QELT_HELP_DIR}/bash-completion/completions/qelt
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions COMPONENT tools)
