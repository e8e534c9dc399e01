# SPDX-License-Identifier: Apache-2.0
# Cross-builds for arm64 (Debian's g++-aarch64-linux-gnu), run under qemu-aarch64.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(cross_triple aarch64-linux-gnu)
set(cross_qemu qemu-aarch64)
# The build protects return addresses with pointer authentication (the hardening's
# -mbranch-protection), which qemu emulates with the architecture's own cipher at some 30
# times the cost of an ordinary instruction; its implementation-defined algorithm does
# the same job quickly. Boards without the extension run those instructions as no-ops.
set(cross_qemu_options -cpu max,pauth-impdef=on)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux-gnu.cmake)
