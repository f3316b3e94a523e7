# SPDX-License-Identifier: GPL-2.0-or-later
# 32-bit ARM with hardware floating point (a Raspberry Pi on a 32-bit system), with
# Debian's cross compiler:
#   bash tools/install-deps.sh --arch armhf
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/armhf.cmake
set(TALVEX_CROSS_TRIPLET arm-linux-gnueabihf)
set(TALVEX_DEB_ARCH armhf)
set(TALVEX_QEMU qemu-arm-static)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
include(${CMAKE_CURRENT_LIST_DIR}/cross-debian.cmake)
