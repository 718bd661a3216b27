# SPDX-License-Identifier: Apache-2.0
# The Debian package: in the build folder, `cpack -G DEB` makes
#
#   taggant_<version>_<arch>.deb          everything `cmake --install` puts
#                                          under the prefix, with prefix /usr:
#                                          the programs, manual pages, bash
#                                          completions, the viewer's desktop
#                                          file and icon, the Python module,
#                                          the C library with its header,
#                                          pkg-config file and CMake package,
#                                          and the system anchor folders
#                                          under /etc/taggant/anchors;
#   taggant-dbgsym_<version>_<arch>.ddeb  the debug information split out of
#                                          every program and shared object,
#                                          under /usr/lib/debug/.build-id/,
#                                          where gdb finds it by build ID.
#
# One package holds it all: a file that a later install() rule adds goes in
# without more ado. The programs and shared objects in the .deb are stripped
# (each keeps a debug link to its .debug file), the static libraries lose
# their debug information; the build tree keeps its own unstripped copies.
# The package's run-time dependencies come from dpkg-shlibdeps, plus the Python that the module was built for.
# cmake/DebianPackageFiles.cmake adds what Debian asks of a package on top of
# the installed tree (copyright, changelog, compressed manual pages) and
# strips the static libraries.

set(CPACK_PACKAGE_NAME taggant)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Taggant developers")
# No real mailbox yet. lintian refuses a host without a domain (localhost);
# .invalid is the top-level domain kept for names that must never resolve.
set(CPACK_PACKAGE_CONTACT "Taggant developers <taggant@taggant.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "analyzer of the signed taggant marker in Windows PE files")
set(CPACK_PACKAGE_DESCRIPTION
    "taggant inspects Windows PE files (executables and DLLs) for a taggant, the
signed marker a packer places in the files it produces, and verifies its CMS
signature, the signers' certificate chains, the file hashes and the time stamp.
It prints its findings and can write an XML report or JSON Lines.

The package also holds Lumaview, a Qt viewer of one file's verdicts and
report; taggant-sign, which writes taggants with a PKI of one's own; the
Python module taggant; and the analyzer's C library libtaggant with its
header, pkg-config file and CMake package.")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
# libtaggant.so.1: a shlibs file for packages built against it, and the
# ldconfig trigger instead of maintainer scripts.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
file(WRITE ${PROJECT_BINARY_DIR}/debian/triggers "activate-noawait ldconfig\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/debian/triggers)
# The READMEs of the system anchor folders are the administrator's once
# installed: conffiles, kept across upgrades when edited.
if(TAGGANT_SYSTEM_ANCHOR_DIR MATCHES "^/etc/")
  file(WRITE ${PROJECT_BINARY_DIR}/debian/conffiles
    "${TAGGANT_SYSTEM_ANCHOR_DIR}/signers/README\n"
    "${TAGGANT_SYSTEM_ANCHOR_DIR}/tsa/README\n")
  list(APPEND CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/debian/conffiles)
endif()
# The module's file name carries the Python version it was built for
# (_native.cpython-311-...so): no other python3 imports it.
if(TARGET taggant_python)
  math(EXPR next_minor "${Python3_VERSION_MINOR} + 1")
  set(python_version ${Python3_VERSION_MAJOR}.${Python3_VERSION_MINOR})
  set(CPACK_DEBIAN_PACKAGE_DEPENDS
      "python3 (>= ${python_version}~), python3 (<< ${Python3_VERSION_MAJOR}.${next_minor})")
  # The cluster scan (taggant.distributed) needs Dask's distributed.
  set(CPACK_DEBIAN_PACKAGE_SUGGESTS "python3-distributed")
endif()
# A program built against find_package(Taggant) or pkg-config links the
# shared C library alone: it needs no other -dev package.

# Read by cmake/DebianPackageFiles.cmake when cpack runs.
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/DebianPackageFiles.cmake)
set(CPACK_TAGGANT_DOCDIR ${CMAKE_INSTALL_DOCDIR})
set(CPACK_TAGGANT_MANDIR ${CMAKE_INSTALL_MANDIR})
set(CPACK_TAGGANT_STRIP ${CMAKE_STRIP})

# `cpack --config CPackSourceConfig.cmake`: the sources alone.
set(CPACK_SOURCE_GENERATOR TXZ)
set(CPACK_SOURCE_IGNORE_FILES "/\\.git" "/build[^/]*/")

include(CPack)
