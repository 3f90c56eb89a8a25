# cmake --install: the GNU directories (include/, lib/<multiarch>/ or lib/,
# bin/, share/man/man1/, share/doc/). Components, so that a packager can leave
# a part out:
#   library      libQELTSCardCert.so and libwincompat.so, the documentation
#   development  the header, the pkg-config file, the CMake package
#   sim          the simulated outside libraries (the default set)
#   tools        qelt (with its man page and bash completion) and qelt-vcard
# Windows builds install nothing here.
if(WIN32)
  return()
endif()

set(QELT_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/qeltscardcert)

# The library finds the outside libraries next to itself (RUNPATH $ORIGIN):
# the simulated set goes into the same directory. Their file names are their
# sonames, with no version suffix, so no development links are made.
install(TARGETS QELTSCardCert wincompat
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/CHANGELOG.md
        DESTINATION ${QELT_DOC_DIR} COMPONENT library)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION ${QELT_DOC_DIR}
        COMPONENT library FILES_MATCHING PATTERN "*.md")
install(FILES ${PROJECT_SOURCE_DIR}/include/QELTSCardCert.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)

# The package files locate the tree relative to themselves.
set(QELT_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
set(QELT_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/QELTSCardCert)
file(RELATIVE_PATH QELT_PC_TO_PREFIX /prefix/${QELT_PC_DIR} /prefix)
file(RELATIVE_PATH QELT_CMAKE_TO_PREFIX /prefix/${QELT_CMAKE_DIR} /prefix)
configure_file(${CMAKE_CURRENT_LIST_DIR}/QELTSCardCert.pc.in
               ${CMAKE_BINARY_DIR}/package/QELTSCardCert.pc @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/QELTSCardCertConfig.cmake.in
               ${CMAKE_BINARY_DIR}/package/QELTSCardCertConfig.cmake @ONLY)
include(CMakePackageConfigHelpers)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/package/QELTSCardCertConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/package/QELTSCardCert.pc
        DESTINATION ${QELT_PC_DIR} COMPONENT development)
install(FILES ${CMAKE_BINARY_DIR}/package/QELTSCardCertConfig.cmake
              ${CMAKE_BINARY_DIR}/package/QELTSCardCertConfigVersion.cmake
        DESTINATION ${QELT_CMAKE_DIR} COMPONENT development)

# Each library that needs another of the set finds it next to itself too.
set(QELT_SIM_LIBRARIES)
foreach(lib sim_SCardCert sim_MCardCert sim_ZCardCert sim_HCardCert mwusbd)
  if(TARGET ${lib})
    list(APPEND QELT_SIM_LIBRARIES ${lib})
  endif()
endforeach()
if(QELT_SIM_LIBRARIES)
  set_target_properties(${QELT_SIM_LIBRARIES} PROPERTIES INSTALL_RPATH "$ORIGIN")
  install(TARGETS ${QELT_SIM_LIBRARIES}
          LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT sim)
endif()

if(TARGET qelt)
  # In the build tree the tool finds the library in ../lib; installed, in
  # the library directory.
  set(rpath "$ORIGIN/../lib")
  if(NOT CMAKE_INSTALL_LIBDIR STREQUAL "lib")
    list(APPEND rpath "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
  endif()
  set_target_properties(qelt PROPERTIES INSTALL_RPATH "${rpath}")
  install(TARGETS qelt RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
  include(${CMAKE_CURRENT_LIST_DIR}/HelpPages.cmake)
endif()
if(TARGET qelt-vcard)
  install(TARGETS qelt-vcard RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
endif()
