# Debian packages of the tool: cpack -G DEB in the build directory gives
# verstamp_<version>-<release>_<arch>.deb with the binary and its manual page.
set(CPACK_PACKAGE_NAME verstamp)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "verstamp developers <verstamp@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "stamp a version string into a device's misc area")
set(CPACK_PACKAGE_DESCRIPTION
    "verstamp writes a version string into the 15-byte version field (offsets 160 to 174)\n\
of a block device or image file, after copying the whole device into a backup\n\
file, misc_backup, in the current directory. It syncs the backup before it\n\
writes the device, never truncates the device, and reports success only once\n\
the stamp is on stable storage.")
set(CPACK_GENERATOR DEB)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL tool)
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
include(CPack)
