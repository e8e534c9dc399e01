# SPDX-License-Identifier: Apache-2.0
# Cross-builds for riscv64 (Debian's g++-riscv64-linux-gnu), run under qemu-riscv64.
set(CMAKE_SYSTEM_PROCESSOR riscv64)
set(cross_triple riscv64-linux-gnu)
set(cross_qemu qemu-riscv64)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux-gnu.cmake)
