# SPDX-License-Identifier: GPL-2.0-or-later
# A cross build with Debian's multiarch packages, included by the toolchain files beside
# this one (arm64.cmake, armhf.cmake), which set TALVEX_CROSS_TRIPLET, TALVEX_DEB_ARCH,
# CMAKE_SYSTEM_PROCESSOR and TALVEX_QEMU. The target's libraries live in
# /usr/lib/<triplet> of this machine: tools/install-deps.sh --arch ARCH installs them.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${TALVEX_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${TALVEX_CROSS_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${TALVEX_CROSS_TRIPLET})

# Libraries, headers and package files of the target only; programs (python3, scdoc, the
# wx-config scripts) are this machine's.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${TALVEX_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig")
set(wx_config /usr/lib/${TALVEX_CROSS_TRIPLET}/wx/config/gtk3-unicode-3.2)
if(EXISTS ${wx_config})
  set(wxWidgets_CONFIG_EXECUTABLE ${wx_config} CACHE FILEPATH "wx-config of the target")
endif()

# The target's programs run here through qemu-user: the kernel starts them by itself once
# qemu is registered with binfmt_misc, which the tests rely on for the programs they start;
# the emulator named here runs the test programs themselves and lists their cases.
find_program(TALVEX_QEMU_PATH ${TALVEX_QEMU})
if(TALVEX_QEMU_PATH)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TALVEX_QEMU_PATH})
endif()
