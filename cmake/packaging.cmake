# SPDX-License-Identifier: Apache-2.0
# Debian packages of the tool: cpack -G DEB in the build directory gives
# verstamp_<version>-<release>_<arch>.deb with the binary and its manual page.
set(CPACK_PACKAGE_NAME verstamp)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(VERSTAMP_PACKAGE_MAINTAINER "verstamp developers <verstamp@example.org>"
    CACHE STRING "The Maintainer of the Debian packages, as: Name <address>")
set(VERSTAMP_RELEASE_DATE "Tue, 15 Dec 2026 00:00:00 +0000"
    CACHE STRING "The date of this version's changelog entry (RFC 5322)")
set(CPACK_PACKAGE_CONTACT "${VERSTAMP_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "stamp a version string into a device's misc area")
set(CPACK_PACKAGE_DESCRIPTION
    "verstamp writes a version string into the 15-byte version field (offsets\n\
160 to 174) of a block device, image file, raw flash or UBI volume, after\n\
copying the whole device into a backup file, misc_backup, in the current\n\
directory. It syncs the backup before it writes the device, never truncates\n\
the device, and reports success only once the stamp is on stable storage.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_GENERATOR DEB)
set(CPACK_STRIP_FILES ON)
# Debian's copyright file and changelog, in the package only: a plain install has the
# license in the source tree.
configure_file(${CMAKE_CURRENT_LIST_DIR}/changelog.Debian.in changelog.Debian @ONLY)
add_custom_command(OUTPUT changelog.Debian.gz
                   COMMAND gzip -9n -c ${PROJECT_BINARY_DIR}/changelog.Debian > changelog.Debian.gz
                   DEPENDS ${PROJECT_BINARY_DIR}/changelog.Debian VERBATIM)
add_custom_target(debian_changelog ALL DEPENDS changelog.Debian.gz)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/copyright ${PROJECT_BINARY_DIR}/changelog.Debian.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT debian EXCLUDE_FROM_ALL)
if(VERSTAMP_STATIC)
  set(static_binary_override "# A board needs nothing installed for a static binary: that is its point.
verstamp: statically-linked-binary [usr/bin/verstamp]")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/lintian-overrides.in lintian-overrides @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME verstamp COMPONENT debian
        EXCLUDE_FROM_ALL)
set(CPACK_COMPONENTS_ALL tool debian)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The package is labelled with the Debian architecture of the binary it holds, told by
# the compiler's target; a target that cannot be told gets no package rather than a
# wrong label.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -dumpmachine OUTPUT_VARIABLE target_triple
                OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
execute_process(COMMAND dpkg-architecture -t ${target_triple} -q DEB_HOST_ARCH
                OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE architecture_status ERROR_QUIET)
if(NOT architecture_status EQUAL 0 OR CPACK_DEBIAN_PACKAGE_ARCHITECTURE STREQUAL "")
  message(STATUS "No Debian architecture for target '${target_triple}': no package")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "")
  return()
endif()
if(VERSTAMP_STATIC)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "") # a static binary needs no library
else()
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
set(CPACK_DEBIAN_FILE_NAME
    "${CPACK_PACKAGE_NAME}_${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE}_${CPACK_DEBIAN_PACKAGE_ARCHITECTURE}.deb")
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
# The same commit gives the same package, built where and when it may be: its files are
# dated by the changelog entry (SOURCE_DATE_EPOCH, as Debian's own builds take it).
execute_process(COMMAND date -u -d "${VERSTAMP_RELEASE_DATE}" +%s OUTPUT_VARIABLE release_epoch
                OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE epoch_status)
if(NOT epoch_status EQUAL 0 OR NOT release_epoch MATCHES "^[0-9]+$")
  message(FATAL_ERROR "VERSTAMP_RELEASE_DATE is no date: ${VERSTAMP_RELEASE_DATE}")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/cpack_project_config.cmake.in CPackProjectConfig.cmake
               @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/CPackProjectConfig.cmake)
include(CPack)
