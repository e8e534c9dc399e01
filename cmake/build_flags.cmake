# SPDX-License-Identifier: Apache-2.0
# How every build of the tool is made, for users and packagers alike: hardened as Debian
# builds its programs (dpkg-buildflags with hardening=+all), for a program that runs as
# root, reads files that others may plant and writes devices; reproducible, so that one
# commit gives the same bytes in any directory; lean where a board takes it statically.
# A flag that the packager's own flags already choose is left to them.
include(CheckCXXCompilerFlag)
include(CheckPIESupported)

option(VERSTAMP_HARDENING "Build with Debian's hardening flags" ON)

string(TOUPPER "${CMAKE_BUILD_TYPE}" build_type)
set(packager_compile_flags "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${build_type}}")
set(packager_link_flags "${CMAKE_EXE_LINKER_FLAGS} ${CMAKE_EXE_LINKER_FLAGS_${build_type}}")

# Adds `flag` where the compiler takes it, unless the packager's flags match `theirs`.
function(verstamp_compile_flag flag theirs)
  if(packager_compile_flags MATCHES "${theirs}")
    return()
  endif()
  string(MAKE_C_IDENTIFIER "VERSTAMP_HAS${flag}" known)
  check_cxx_compiler_flag(${flag} ${known})
  if(${known})
    add_compile_options(${flag})
  endif()
endfunction()

if(VERSTAMP_HARDENING)
  verstamp_compile_flag(-fstack-protector-strong "-f(no-)?stack-protector")
  verstamp_compile_flag(-fstack-clash-protection "stack-clash-protection")
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|i.86)$")
    verstamp_compile_flag(-fcf-protection "-fcf-protection")
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
    verstamp_compile_flag(-mbranch-protection=standard "-mbranch-protection")
  endif()
  # The checked string and memory functions need the optimiser, and get in the
  # sanitizers' way.
  if(NOT VERSTAMP_SANITIZE AND NOT packager_compile_flags MATCHES "_FORTIFY_SOURCE")
    add_compile_options("$<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>")
  endif()
  if(NOT packager_link_flags MATCHES "relro")
    add_link_options(-Wl,-z,relro)
  endif()
  if(NOT packager_link_flags MATCHES "-z,now|-z now")
    add_link_options(-Wl,-z,now)
  endif()
  if(NOT VERSTAMP_STATIC)
    check_pie_supported()
    set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  endif()
endif()

# No build directory in the objects: the debug information, which the build ID covers,
# and assertion texts name the tree relative to its root.
verstamp_compile_flag(-ffile-prefix-map=${PROJECT_BINARY_DIR}=build "-f(file|debug)-prefix-map")
verstamp_compile_flag(-ffile-prefix-map=${PROJECT_SOURCE_DIR}=. "-f(file|debug)-prefix-map")

# A static board build carries only what it uses.
if(VERSTAMP_STATIC)
  add_compile_options(-ffunction-sections -fdata-sections)
  add_link_options(-Wl,--gc-sections)
endif()
