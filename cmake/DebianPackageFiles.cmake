# SPDX-License-Identifier: Apache-2.0
# Run by cpack (CPACK_PRE_BUILD_SCRIPTS) on the installed tree it is about to
# pack, to make it what Debian asks of a package: a copyright file in
# Debian's machine-readable form that points to the system's copy of the
# licence, a changelog, manual pages compressed and static libraries without
# debug information (the programs and shared objects are split by cpack
# itself, into the -dbgsym package). `cmake --install` does none of this: an
# install under /usr/local is not a package.
cmake_minimum_required(VERSION 3.20)

set(root "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
if(NOT IS_DIRECTORY "${root}")
  message(FATAL_ERROR "The package's staging tree ${root} is not there")
endif()
find_program(gzip_command gzip REQUIRED)

# Maximum compression and no name or time stamp inside, so that the same
# tree makes the same bytes.
function(compress file)
  execute_process(COMMAND ${gzip_command} -9nf "${file}" RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "gzip ${file} failed")
  endif()
endfunction()

set(doc "${root}/${CPACK_TAGGANT_DOCDIR}")
file(MAKE_DIRECTORY "${doc}")
# The licence is the system's /usr/share/common-licenses/Apache-2.0; the
# copyright file names it instead of carrying a second copy.
file(REMOVE "${doc}/LICENSE")
string(TIMESTAMP year "%Y" UTC)
file(WRITE "${doc}/copyright"
  "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
  "Upstream-Name: ${CPACK_PACKAGE_NAME}\n"
  "Upstream-Contact: ${CPACK_PACKAGE_CONTACT}\n"
  "\n"
  "Files: *\n"
  "Copyright: ${year} ${CPACK_PACKAGE_VENDOR}\n"
  "License: Apache-2.0\n"
  "\n"
  "License: Apache-2.0\n"
  " Licensed under the Apache License, Version 2.0 (the \"License\"); you may not\n"
  " use this file except in compliance with the License. You may obtain a copy\n"
  " of the License at http://www.apache.org/licenses/LICENSE-2.0\n"
  " .\n"
  " Unless required by applicable law or agreed to in writing, software\n"
  " distributed under the License is distributed on an \"AS IS\" BASIS, WITHOUT\n"
  " WARRANTIES OR CONDITIONS OF ANY KIND, either express or implied. See the\n"
  " License for the specific language governing permissions and limitations\n"
  " under the License.\n"
  " .\n"
  " On Debian systems, the complete text of the Apache License, Version 2.0\n"
  " can be found in /usr/share/common-licenses/Apache-2.0.\n")

# A version without a Debian revision makes a native package, whose
# changelog is changelog.gz. The date honours SOURCE_DATE_EPOCH.
string(TIMESTAMP date "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(WRITE "${doc}/changelog"
  "${CPACK_PACKAGE_NAME} (${CPACK_PACKAGE_VERSION}) unstable; urgency=medium\n"
  "\n"
  "  * Release ${CPACK_PACKAGE_VERSION}.\n"
  "\n"
  " -- ${CPACK_PACKAGE_CONTACT}  ${date}\n")
compress("${doc}/changelog")

file(GLOB_RECURSE pages "${root}/${CPACK_TAGGANT_MANDIR}/*.[1-9]")
foreach(page ${pages})
  compress("${page}")
endforeach()

# As Debian strips its static libraries: the debug information goes, the
# symbols a program links to stay. The build tree keeps the full ones.
file(GLOB_RECURSE archives "${root}/*.a")
foreach(archive ${archives})
  execute_process(COMMAND ${CPACK_TAGGANT_STRIP} --strip-debug --remove-section=.comment --enable-deterministic-archives "${archive}"
    RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "strip --strip-debug ${archive} failed")
  endif()
endforeach()
