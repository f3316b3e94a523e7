# Debian packages with cpack -G DEB: "talvex" (console component: the console
# program, g2sim, addrwatchd, examples, default configuration, systemd units,
# log rotation) and "talvex-gui" (gui component: the window programs, desktop
# entry, icon). The console package must never pull in a window toolkit.
#
# Build them with the prefix the units and the configuration name:
#     cmake -S . -B build -DCMAKE_INSTALL_PREFIX=/usr && cmake --build build && (cd build && cpack -G DEB)
if(NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  message(STATUS "Packages: the install prefix is ${CMAKE_INSTALL_PREFIX}; Debian packages want -DCMAKE_INSTALL_PREFIX=/usr")
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME talvex)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "talvex")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "D-STAR repeater link program")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
# Part of the tree lives outside the prefix (/etc): install through DESTDIR.
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES OFF)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL console)
if(TALVEX_GUI)
  list(APPEND CPACK_COMPONENTS_ALL gui)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "talvex maintainers <maintainers@talvex.invalid>")
set(CPACK_DEBIAN_PACKAGE_SECTION hamradio)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_CONSOLE_PACKAGE_NAME talvex)
set(CPACK_DEBIAN_CONSOLE_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_CONSOLE_PACKAGE_SUGGESTS "logrotate")
string(CONCAT CPACK_DEBIAN_CONSOLE_DESCRIPTION
  "talvex links the modules of a D-STAR repeater to reflectors and gateways\n"
  "over the XRF and REF protocols, serves DV dongle users and answers on the\n"
  "air. This package holds the console program with its systemd service, the\n"
  "gateway simulator g2sim and the dynamic-address watchdog service.")
set(CPACK_DEBIAN_CONSOLE_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/contrib/debian/postinst
  ${PROJECT_SOURCE_DIR}/contrib/debian/prerm
  ${PROJECT_SOURCE_DIR}/contrib/debian/postrm
  ${PROJECT_BINARY_DIR}/contrib/debian/conffiles)

set(CPACK_DEBIAN_GUI_PACKAGE_NAME talvex-gui)
# The window program's users start from the examples and announcements of talvex.
set(CPACK_DEBIAN_GUI_PACKAGE_DEPENDS "talvex (= ${PROJECT_VERSION})")
string(CONCAT CPACK_DEBIAN_GUI_DESCRIPTION
  "The talvex link engine in a small window that shows its log, and the\n"
  "dynamic-address watchdog with a window.")

include(CPack)
