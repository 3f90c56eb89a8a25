# Debian packages, one per install component (cpack -G DEB in a build
# configured with CMAKE_INSTALL_PREFIX=/usr; scripts/stages/70-package.sh):
#   libqeltscardcert      the library and libwincompat
#   libqeltscardcert-dev  header, pkg-config file, CMake package
#   qeltscardcert-sim     the simulated outside libraries; provides
#                         qeltscardcert-backends, the five libraries the
#                         library binds at load, which a set for real keys
#                         would provide instead
#   qelt                  the command-line tools, man page, bash completion
#   qeltscardcert-pkcs11  the PKCS #11 module, when it is built
if(WIN32)
  return()
endif()

set(CPACK_PACKAGE_NAME qeltscardcert)
set(CPACK_PACKAGE_VENDOR "QELT")
set(CPACK_PACKAGE_CONTACT "QELTSCardCert developers <qeltscardcert@localhost>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "One C interface to a USB security key of family M, S, Z or H")
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
# dpkg-shlibdeps names the system libraries each package needs; our own
# libraries are found in the build tree and declared below.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${QELT_LIB_DIR})

set(qelt_exact "(= ${PROJECT_VERSION}-1)")

set(CPACK_DEBIAN_LIBRARY_PACKAGE_NAME libqeltscardcert)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_DEPENDS "qeltscardcert-sim ${qelt_exact} | qeltscardcert-backends")
set(CPACK_COMPONENT_LIBRARY_DESCRIPTION
    "One C interface to a USB security key of family M, S, Z or H\n"
    "The library finds the key, binds the family that accepts it and routes every\n"
    "operation to that family's library, which it finds next to itself.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libqeltscardcert-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "libqeltscardcert ${qelt_exact}")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
    "QELTSCardCert development files\n"
    "The C header, a pkg-config file and a CMake package (find_package(QELTSCardCert)).")

set(CPACK_DEBIAN_SIM_PACKAGE_NAME qeltscardcert-sim)
set(CPACK_DEBIAN_SIM_PACKAGE_PROVIDES qeltscardcert-backends)
# libwincompat, shared with the library.
set(CPACK_DEBIAN_SIM_PACKAGE_DEPENDS "libqeltscardcert ${qelt_exact}")
set(CPACK_COMPONENT_SIM_DESCRIPTION
    "Simulated keys of families M, S, Z and H for QELTSCardCert\n"
    "Stand-ins for the five outside libraries with real cryptography, keeping the\n"
    "keys in a key bay directory, and a reader driver that also speaks PC/SC.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME qelt)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "libqeltscardcert ${qelt_exact}")
set(CPACK_DEBIAN_TOOLS_PACKAGE_RECOMMENDS "qeltscardcert-sim ${qelt_exact}")
set(CPACK_COMPONENT_TOOLS_DESCRIPTION
    "Command-line tools for QELTSCardCert keys\n"
    "qelt uses a key through the library; qelt-vcard serves the simulated\n"
    "family-M card to pcscd through vpcd.")

# The PKCS #11 module (its own install component) binds the library at load.
set(CPACK_DEBIAN_PKCS11_PACKAGE_NAME qeltscardcert-pkcs11)
set(CPACK_DEBIAN_PKCS11_PACKAGE_DEPENDS "libqeltscardcert ${qelt_exact}")

include(CPack)
