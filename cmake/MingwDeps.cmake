# Dependencies of the simulator and the tools in the 32-bit Windows build.
#
# OpenSSL: the static libcrypto that scripts/mingw-openssl.sh builds once and
# caches; QELT_MINGW_OPENSSL is the prefix it prints.
set(QELT_MINGW_OPENSSL "" CACHE PATH "Prefix of libcrypto for i686-w64-mingw32 (scripts/mingw-openssl.sh)")
if(NOT QELT_MINGW_OPENSSL)
  # The script's cache, when it was run before: QELT_DEPS_CACHE as the
  # script reads it, else its default. The name's last part is the script's
  # build flavour; a build made with other options is not taken.
  if(DEFINED ENV{QELT_DEPS_CACHE} AND NOT "$ENV{QELT_DEPS_CACHE}" STREQUAL "")
    set(deps_cache "$ENV{QELT_DEPS_CACHE}")
  else()
    set(deps_cache "$ENV{HOME}/.cache/qelt-deps")
  endif()
  file(GLOB built "${deps_cache}/openssl-*-i686-w64-mingw32-sealed1/.complete")
  if(built)
    list(GET built 0 built)
    get_filename_component(prefix ${built} DIRECTORY)
    set(QELT_MINGW_OPENSSL ${prefix} CACHE PATH "" FORCE)
  elseif(QELT_BUILD_SIM OR QELT_BUILD_TOOLS)
    message(FATAL_ERROR "The simulated DLLs and qelt.exe need OpenSSL for mingw: run "
                        "scripts/mingw-openssl.sh and pass the prefix it prints as "
                        "-DQELT_MINGW_OPENSSL=PREFIX (or configure with QELT_BUILD_SIM and "
                        "QELT_BUILD_TOOLS off)")
  endif()
endif()
if(QELT_MINGW_OPENSSL)
  # Another prefix than the one found before: find OpenSSL in it afresh,
  # rather than keep linking the old one.
  if(NOT QELT_MINGW_OPENSSL STREQUAL QELT_MINGW_OPENSSL_FOUND)
    foreach(var OPENSSL_INCLUDE_DIR OPENSSL_CRYPTO_LIBRARY OPENSSL_SSL_LIBRARY LIB_EAY SSL_EAY
                LIB_EAY_DEBUG LIB_EAY_RELEASE SSL_EAY_DEBUG SSL_EAY_RELEASE)
      unset(${var} CACHE)
    endforeach()
    set(QELT_MINGW_OPENSSL_FOUND ${QELT_MINGW_OPENSSL} CACHE INTERNAL "")
  endif()
  list(APPEND CMAKE_FIND_ROOT_PATH ${QELT_MINGW_OPENSSL})
  set(OPENSSL_USE_STATIC_LIBS TRUE)
endif()

# CLI11 and nlohmann-json are header-only; Debian's CMake packages for them
# add -isystem /usr/include, which puts the host's C headers before the
# toolchain's. Their headers alone are offered here, through a directory that
# holds nothing but links to them, under the package names the build asks for.
set(host_headers ${CMAKE_BINARY_DIR}/host-headers)
set(host_configs ${CMAKE_BINARY_DIR}/host-configs)
file(MAKE_DIRECTORY ${host_headers})
foreach(entry "CLI11;CLI;CLI11::CLI11" "nlohmann_json;nlohmann;nlohmann_json::nlohmann_json")
  list(GET entry 0 package)
  list(GET entry 1 dir)
  list(GET entry 2 target)
  if(NOT EXISTS /usr/include/${dir})
    continue()
  endif()
  file(CREATE_LINK /usr/include/${dir} ${host_headers}/${dir} SYMBOLIC)
  file(CONFIGURE OUTPUT ${host_configs}/${package}/${package}Config.cmake CONTENT
"if(NOT TARGET ${target})
  add_library(${target} INTERFACE IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${host_headers})
endif()
")
  file(CONFIGURE OUTPUT ${host_configs}/${package}/${package}ConfigVersion.cmake CONTENT
"set(PACKAGE_VERSION 99)
set(PACKAGE_VERSION_COMPATIBLE TRUE)
")
  set(${package}_DIR ${host_configs}/${package} CACHE PATH "" FORCE)
endforeach()
