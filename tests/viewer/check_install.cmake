# Installs the build into a scratch prefix, as a packager would, and checks
# the viewer's share of it: the program with the analyzer beside it (the
# viewer starts it from its own folder), the desktop entry, which
# desktop-file-validate must accept when it is installed, and the icon.
#   cmake -DBUILD=<build dir> -DPREFIX=<scratch> -DBINDIR=bin -DDATADIR=share [-DVALIDATE=<desktop-file-validate>] -P check_install.cmake
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD}" --prefix "${PREFIX}"
                RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${errors}")
endif()
foreach(installed "${BINDIR}/Lumaview" "${BINDIR}/taggant" "${DATADIR}/applications/lumaview.desktop"
                  "${DATADIR}/icons/hicolor/scalable/apps/lumaview.svg")
  if(NOT EXISTS "${PREFIX}/${installed}")
    message(FATAL_ERROR "not installed: ${installed}")
  endif()
endforeach()
if(VALIDATE)
  execute_process(COMMAND "${VALIDATE}" "${PREFIX}/${DATADIR}/applications/lumaview.desktop"
                  RESULT_VARIABLE status OUTPUT_VARIABLE said ERROR_VARIABLE said)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "desktop-file-validate refuses lumaview.desktop: ${said}")
  endif()
endif()
