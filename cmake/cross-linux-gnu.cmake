# SPDX-License-Identifier: Apache-2.0
# Shared by the cross toolchain files: Debian's cross compiler for `cross_triple`, its
# libraries under /usr/<triple>, and the results run on this machine under
# qemu-user's `cross_qemu`, with the `cross_qemu_options` a target asks for.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${cross_triple}-gcc)
set(CMAKE_CXX_COMPILER ${cross_triple}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${cross_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
find_program(CROSS_QEMU ${cross_qemu} REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CROSS_QEMU} ${cross_qemu_options} -L /usr/${cross_triple})
