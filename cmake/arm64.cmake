# SPDX-License-Identifier: GPL-2.0-or-later
# 64-bit ARM (a Raspberry Pi 3, 4 or 5 on a 64-bit system), with Debian's cross compiler:
#   bash tools/install-deps.sh --arch arm64
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/arm64.cmake
set(TALVEX_CROSS_TRIPLET aarch64-linux-gnu)
set(TALVEX_DEB_ARCH arm64)
set(TALVEX_QEMU qemu-aarch64-static)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/cross-debian.cmake)
