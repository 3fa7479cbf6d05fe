# What `cmake --install` puts where, and the Debian package CPack makes of it (`cpack -G DEB` in
# the build folder). Paths are GNUInstallDirs' and relative to the prefix, so DESTDIR and
# `cmake --install --prefix` both work and nothing is written into the source tree.
#
#   bin/gwhost, bin/reposerver                 the command-line host and the demo repository
#   LIBDIR/libqhostrt.so.0 (+ .so.0.x.y, .so)   the host runtime
#   LIBDIR/sechttp/libsechttp.so               the module, where gateways load modules from
#   LIBDIR/pkgconfig/sechttp-hostrt.pc         -I, -lqhostrt and `moduledir`
#   include/sechttp/host/*.h                   the host interface declarations
#   include/sechttp/hostrt/*.h                 the host runtime's controls a host calls
#   DOCDIR/ (README.md, *.md, examples/)       the documentation and the examples
include(GNUInstallDirs)

set(SECHTTP_INSTALL_MODULEDIR ${CMAKE_INSTALL_LIBDIR}/sechttp)

# ---- The host runtime ---------------------------------------------------------------------------
# A library hosts link against: its name carries the ABI (0 while the version is 0.x).
set_target_properties(qhostrt PROPERTIES VERSION ${PROJECT_VERSION}
                                         SOVERSION ${PROJECT_VERSION_MAJOR})
install(TARGETS qhostrt LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})

# ---- The module -----------------------------------------------------------------------------------
# Loaded with dlopen by path, never linked against, so its name carries no version.
install(TARGETS sechttp LIBRARY DESTINATION ${SECHTTP_INSTALL_MODULEDIR})

# ---- Headers --------------------------------------------------------------------------------------
# Under include/sechttp with their folder, so `#include "host/host_abi.h"` works as in the tree
# with -I<prefix>/include/sechttp. cred_file.h and curl_http_client.h are C++ (C++17);
# cred_format.h comes because cred_file.h includes it; curl_http_client.h only with the client it
# declares.
install(FILES
  ${PROJECT_SOURCE_DIR}/src/host/host_abi.h
  ${PROJECT_SOURCE_DIR}/src/host/host_services.h
  ${PROJECT_SOURCE_DIR}/src/host/host_http.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/sechttp/host)
set(_hostrt_headers diag_control.h repos_registry.h host_clock.h cred_file.h cred_format.h)
if(SECHTTP_WITH_CURL)
  list(APPEND _hostrt_headers curl_http_client.h)
endif()
list(TRANSFORM _hostrt_headers PREPEND ${PROJECT_SOURCE_DIR}/src/hostrt/)
install(FILES ${_hostrt_headers} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/sechttp/hostrt)

# ---- pkg-config -----------------------------------------------------------------------------------
# Written at install time, so that the prefix in it is the one installed to (cpack and
# `cmake --install --prefix` choose it then, not at configure time).
set(_pc ${PROJECT_BINARY_DIR}/generated/sechttp-hostrt.pc)
install(CODE "
  set(SECHTTP_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  set(SECHTTP_PC_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(SECHTTP_PC_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  set(SECHTTP_PC_MODULEDIR \"${SECHTTP_INSTALL_MODULEDIR}\")
  set(SECHTTP_PC_VERSION \"${PROJECT_VERSION}\")
  configure_file(\"${CMAKE_CURRENT_LIST_DIR}/sechttp-hostrt.pc.in\" \"${_pc}\" @ONLY)
")
install(FILES ${_pc} DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# ---- Tools ----------------------------------------------------------------------------------------
if(SECHTTP_BUILD_TOOLS)
  # Relative to the executable, so an installed tree works wherever it is unpacked: the host
  # runtime one folder over, and the module gwhost loads when none is named.
  file(RELATIVE_PATH _bin_to_lib ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
  file(RELATIVE_PATH _bin_to_module ${CMAKE_INSTALL_FULL_BINDIR}
       ${CMAKE_INSTALL_PREFIX}/${SECHTTP_INSTALL_MODULEDIR})
  set_target_properties(gwhost reposerver PROPERTIES INSTALL_RPATH "$ORIGIN/${_bin_to_lib}")
  target_compile_definitions(gwhost PRIVATE GWHOST_MODULE_RELDIR="${_bin_to_module}")
  install(TARGETS gwhost reposerver RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

# ---- Documentation and examples -------------------------------------------------------------------
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR}
        FILES_MATCHING PATTERN "*.md")
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples DESTINATION ${CMAKE_INSTALL_DOCDIR})

# ---- The Debian package ---------------------------------------------------------------------------
set(CPACK_PACKAGE_NAME sechttp)
set(CPACK_PACKAGE_VENDOR "sechttp maintainers")
set(CPACK_PACKAGE_CONTACT "sechttp maintainers <maintainers@users.noreply.c-seed-57721815.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "HTTP security module for a search gateway, with its host runtime and tools")
set(CPACK_PACKAGE_DESCRIPTION
    "libsechttp.so logs users in to document repositories served over HTTP and tells a search\n"
    "gateway which documents of a result list each user may see. The package holds the module,\n"
    "the host runtime libqhostrt.so with its headers and pkg-config file, the command-line host\n"
    "gwhost, the demo repository server reposerver, the documentation and a minimal C host.")
string(REPLACE ";" "" CPACK_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends comes from the libraries the executables and libraries are linked with
# (dpkg-shlibdeps). libqhostrt.so.0 is the package's own: dpkg-shlibdeps finds it in the build
# tree. The package declares it in its shlibs, written here rather than by CPack, which would
# also look for a soversion on the module (loaded by path, it has none). CPack adds the
# postinst and postrm that run ldconfig, as for every library in /usr/lib.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/src/hostrt)
configure_file(${CMAKE_CURRENT_LIST_DIR}/deb/shlibs.in ${PROJECT_BINARY_DIR}/generated/deb/shlibs
               @ONLY)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/generated/deb/shlibs)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
