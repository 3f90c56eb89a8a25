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
# No package-wide summary: CPack would put it before every component's own
# first line, and all five packages would show the same one. Each
# description is one string: its first line the summary, an empty line
# between paragraphs (CPack turns it into Debian's " .").
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
# Debian ships binaries stripped (lintian: unstripped-binary-or-object).
set(CPACK_STRIP_FILES ON)
# dpkg-shlibdeps names the system libraries each package needs; our own
# libraries are found in the build tree and declared below.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${QELT_LIB_DIR})

set(qelt_exact "(= ${PROJECT_VERSION}-1)")

set(CPACK_DEBIAN_LIBRARY_PACKAGE_NAME libqeltscardcert)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_DEPENDS "qeltscardcert-sim ${qelt_exact} | qeltscardcert-backends")
set(CPACK_COMPONENT_LIBRARY_DESCRIPTION
    "one C interface to USB security keys of families M, S, Z and H
QELTSCardCert gives certificate applications a single C interface to USB
security keys of four families.

The library finds the key, binds the family that accepts it and routes every
operation to that family's library, which it finds next to itself: the
simulated set in qeltscardcert-sim, or a set for real keys that provides
qeltscardcert-backends.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libqeltscardcert-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "libqeltscardcert ${qelt_exact}")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
    "development files for the QELTSCardCert security key library
QELTSCardCert gives certificate applications a single C interface to USB
security keys of four families.

This package holds the C header, a pkg-config file and a CMake package
(find_package(QELTSCardCert)) for building programs against the library.")

set(CPACK_DEBIAN_SIM_PACKAGE_NAME qeltscardcert-sim)
set(CPACK_DEBIAN_SIM_PACKAGE_PROVIDES qeltscardcert-backends)
# libwincompat, shared with the library.
set(CPACK_DEBIAN_SIM_PACKAGE_DEPENDS "libqeltscardcert ${qelt_exact}")
set(CPACK_COMPONENT_SIM_DESCRIPTION
    "simulated security keys of families M, S, Z and H for QELTSCardCert
Stand-ins for the five outside libraries QELTSCardCert binds, with real
cryptography, keeping their keys in a key bay directory, so that the library,
its tools and programs built on it run without a real key.

The reader driver reaches the simulated family-M card, or real cards through
PC/SC.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME qelt)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "libqeltscardcert ${qelt_exact}")
set(CPACK_DEBIAN_TOOLS_PACKAGE_RECOMMENDS "qeltscardcert-sim ${qelt_exact}")
set(CPACK_COMPONENT_TOOLS_DESCRIPTION
    "command-line tools for QELTSCardCert security keys
qelt uses a key through the QELTSCardCert library: PINs, certificates, key
pairs, signatures, encryption, and the simulated key bay.

qelt-vcard serves the simulated family-M card to pcscd through vpcd.")

# The PKCS #11 module (its own install component) binds the library at load.
set(CPACK_DEBIAN_PKCS11_PACKAGE_NAME qeltscardcert-pkcs11)
set(CPACK_DEBIAN_PKCS11_PACKAGE_DEPENDS "libqeltscardcert ${qelt_exact}")
set(CPACK_COMPONENT_PKCS11_DESCRIPTION
    "PKCS #11 module for QELTSCardCert security keys
A PKCS #11 module that lets PKCS #11 applications (NSS programs, OpenSSL,
GnuTLS, OpenSSH, p11-kit) use a key of any family through the QELTSCardCert
library.

It registers itself with p11-kit, whose proxy and GnuTLS then find it.")

include(CPack)
