# SPDX-License-Identifier: Apache-2.0
# libsodium, for the keyed digest of what a run checked: Debian's libsodium-dev on the
# build host; for a static board build, Debian's own source built for the board by
# cross_libsodium.sh into build/deps/<triple>, once.
if(CMAKE_CROSSCOMPILING AND DEFINED cross_triple)
  set(sodium_prefix ${PROJECT_SOURCE_DIR}/build/deps/${cross_triple})
  execute_process(COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/cross_libsodium.sh ${cross_triple}
                          ${sodium_prefix}
                  RESULT_VARIABLE sodium_status)
  if(NOT sodium_status EQUAL 0)
    message(FATAL_ERROR "libsodium for ${cross_triple} could not be built into ${sodium_prefix}")
  endif()
  add_library(sodium STATIC IMPORTED)
  set_target_properties(sodium PROPERTIES IMPORTED_LOCATION ${sodium_prefix}/lib/libsodium.a
                                          INTERFACE_INCLUDE_DIRECTORIES ${sodium_prefix}/include)
else()
  find_path(SODIUM_INCLUDE_DIR sodium.h)
  find_library(SODIUM_LIBRARY NAMES sodium)
  if(NOT SODIUM_INCLUDE_DIR OR NOT SODIUM_LIBRARY)
    message(FATAL_ERROR "libsodium not found: install libsodium-dev")
  endif()
  add_library(sodium UNKNOWN IMPORTED)
  set_target_properties(sodium PROPERTIES IMPORTED_LOCATION ${SODIUM_LIBRARY}
                                          INTERFACE_INCLUDE_DIRECTORIES ${SODIUM_INCLUDE_DIR})
endif()
