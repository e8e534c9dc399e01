# SPDX-License-Identifier: Apache-2.0
# Cross-builds for 32-bit ARM with hardware floating point (armhf: i.MX6, AM335x,
# STM32MP1 class boards; Debian's g++-arm-linux-gnueabihf), run under qemu-arm.
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(cross_triple arm-linux-gnueabihf)
set(cross_qemu qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux-gnu.cmake)
