# SPDX-License-Identifier: Apache-2.0
# What `cmake --install` puts under the prefix, beside the viewer's own rules:
# the two command-line programs, the C library libtaggant with its header,
# a pkg-config file and a CMake package for other projects, the manual pages and the bash
# completions.

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

foreach(program taggant taggant-sign)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

# ------------------------------------------------------ system trust anchors
# The folders a packager or an administrator puts further roots in, each
# with a README saying what goes there, at the place the programs read
# (TAGGANT_SYSTEM_ANCHOR_DIR). An install under another prefix than the
# configured one, without DESTDIR, is a staging tree: there the folders go
# under that prefix (<prefix>/etc/taggant/anchors) rather than into the
# machine's /etc. DESTDIR, as dpkg-buildpackage and packagers use it, is
# honoured.
install(CODE "
  set(taggant_anchor_dir \"${TAGGANT_SYSTEM_ANCHOR_DIR}\")
  if(NOT CMAKE_INSTALL_PREFIX STREQUAL \"${CMAKE_INSTALL_PREFIX}\" AND \"\$ENV{DESTDIR}\" STREQUAL \"\")
    set(taggant_anchor_dir \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SYSCONFDIR}/taggant/anchors\")
  endif()
  foreach(role signers tsa)
    file(INSTALL DESTINATION \"\${taggant_anchor_dir}/\${role}\" TYPE FILE
         FILES \"${PROJECT_SOURCE_DIR}/data/anchors/\${role}/README\")
  endforeach()
")

# ---------------------------------------------------------------- the library
# Only the C library and its header are installed: the static layers and
# their C++ headers are the build's own and may change at any time.
install(TARGETS taggant_capi
  EXPORT TaggantTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/taggant/taggant.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/taggant)
# pkg-config: the library is shared, so its own dependencies stay its own.
# The file names the prefix it is installed under (`cmake --install
# --prefix` is known only then), so that pkg-config drops the system's
# folders (-I/usr/include, -L/usr/lib/<triplet>) as it should: a file that
# found its prefix from its own place gave unmatched paths such as
# -I/usr/lib/pkgconfig/../../include.
install(CODE "
  set(PROJECT_VERSION \"${PROJECT_VERSION}\")
  set(CMAKE_INSTALL_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(CMAKE_INSTALL_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  string(REGEX REPLACE \"/+$\" \"\" taggant_pc_prefix \"\${CMAKE_INSTALL_PREFIX}\")
  configure_file(\"${PROJECT_SOURCE_DIR}/cmake/taggant.pc.in\" \"${PROJECT_BINARY_DIR}/pkgconfig/taggant.pc\" @ONLY)
")
install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/taggant.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

set(taggant_package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/Taggant)
install(EXPORT TaggantTargets NAMESPACE Taggant:: DESTINATION ${taggant_package_dir})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/TaggantConfig.cmake.in
  ${PROJECT_BINARY_DIR}/TaggantConfig.cmake
  INSTALL_DESTINATION ${taggant_package_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/TaggantConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/TaggantConfig.cmake ${PROJECT_BINARY_DIR}/TaggantConfigVersion.cmake
  DESTINATION ${taggant_package_dir})

# ---------------------------------------------------------------- manual pages
# Written in scdoc; built when scdoc is there (Debian package scdoc).
find_program(SCDOC_COMMAND scdoc)
if(SCDOC_COMMAND)
  set(taggant_man_pages taggant.1 taggant-sign.1)
  if(TARGET Lumaview)
    list(APPEND taggant_man_pages Lumaview.1)
  endif()
  # The cluster command, python3 -m taggant.distributed.
  if(TARGET taggant_python)
    list(APPEND taggant_man_pages taggant-distributed.1)
  endif()
  set(taggant_built_pages)
  foreach(page ${taggant_man_pages})
    set(source ${PROJECT_SOURCE_DIR}/man/${page}.scd)
    set(built ${PROJECT_BINARY_DIR}/man/${page})
    add_custom_command(OUTPUT ${built}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
      COMMAND sh -c "\"$0\" < \"$1\" > \"$2\"" ${SCDOC_COMMAND} ${source} ${built}
      DEPENDS ${source}
      COMMENT "Manual page ${page}"
      VERBATIM)
    list(APPEND taggant_built_pages ${built})
  endforeach()
  add_custom_target(man ALL DEPENDS ${taggant_built_pages})
  install(FILES ${taggant_built_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
else()
  message(STATUS "scdoc not found: no manual pages")
endif()

# ---------------------------------------------------------------- bash completion
# Where bash-completion looks, relative to the install prefix: its own
# completionsdir taken relative to its own prefix, else the usual place.
set(taggant_completions_dir ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
find_package(PkgConfig QUIET)
if(PKG_CONFIG_FOUND)
  pkg_get_variable(bash_completion_dir bash-completion completionsdir)
  pkg_get_variable(bash_completion_prefix bash-completion prefix)
  if(bash_completion_dir AND bash_completion_prefix)
    file(RELATIVE_PATH relative ${bash_completion_prefix} ${bash_completion_dir})
    if(NOT relative MATCHES "^\\.\\.")
      set(taggant_completions_dir ${relative})
    endif()
  endif()
endif()
install(FILES ${PROJECT_SOURCE_DIR}/completions/taggant
  DESTINATION ${taggant_completions_dir})
install(FILES ${PROJECT_SOURCE_DIR}/completions/taggant-sign
  DESTINATION ${taggant_completions_dir})
if(TARGET Lumaview)
  install(FILES ${PROJECT_SOURCE_DIR}/completions/Lumaview
    DESTINATION ${taggant_completions_dir})
endif()

install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The JSON Schema of the JSON Lines, for scripts that check what they read.
install(FILES ${PROJECT_SOURCE_DIR}/docs/taggant.schema.json DESTINATION ${CMAKE_INSTALL_DATADIR}/taggant)
