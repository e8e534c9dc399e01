# SPDX-License-Identifier: Apache-2.0
# Run at install time: installs the manual page `source` compressed into the manual's
# section 1 of this install, with %DOCDIR% filled in as the documentation directory of
# this install's own prefix (a package's /usr, a plain install's /usr/local or any other).
#   in: source, docdir (relative to the prefix, or absolute), mandir (likewise)
foreach(directory docdir mandir)
  if(NOT IS_ABSOLUTE "${${directory}}")
    set(${directory} "${CMAKE_INSTALL_PREFIX}/${${directory}}")
  endif()
endforeach()
file(READ "${source}" text)
string(REPLACE "%DOCDIR%" "${docdir}" text "${text}")
get_filename_component(name "${source}" NAME)
get_filename_component(folder "${source}" DIRECTORY)
set(staged "${folder}/installed/${name}")
file(WRITE "${staged}" "${text}")
# -n keeps the name and time out of the archive: the same page gives the same bytes.
execute_process(COMMAND gzip -9n -f "${staged}" RESULT_VARIABLE gzip_status)
if(NOT gzip_status EQUAL 0)
  message(FATAL_ERROR "gzip of ${staged} failed")
endif()
file(INSTALL "${staged}.gz" DESTINATION "${mandir}/man1")
