# SPDX-License-Identifier: GPL-2.0-or-later
# Debian packages with cpack -G DEB: "talvex" (console component: the console
# program, talvexctl, talvex-update-hosts, g2sim, addrwatchd, examples, default
# configuration, systemd units, polkit rule, log rotation) and "talvex-gui" (gui component: the window
# programs, desktop entry, icon). The console package must never pull in a
# window toolkit. The programs go in stripped; their debug symbols go into
# talvex-dbgsym and talvex-gui-dbgsym, found by build id.
#
# Build them with the prefix the units and the configuration name:
#     cmake -S . -B build -DCMAKE_INSTALL_PREFIX=/usr && cmake --build build && (cd build && cpack -G DEB)
if(NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  message(STATUS "Packages: the install prefix is ${CMAKE_INSTALL_PREFIX}; Debian packages want -DCMAKE_INSTALL_PREFIX=/usr")
endif()

set(TALVEX_MAINTAINER "talvex maintainers <maintainers@talvex.invalid>")

# Each package's /usr/share/doc/<package>: the machine-readable copyright and the
# changelog in Debian's form (a native package: changelog.gz).
set(saved_epoch "$ENV{SOURCE_DATE_EPOCH}")
set(ENV{SOURCE_DATE_EPOCH} ${TALVEX_SOURCE_DATE_EPOCH})
string(TIMESTAMP TALVEX_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(ENV{SOURCE_DATE_EPOCH} "${saved_epoch}")
set(TALVEX_PACKAGE_DOC ${PROJECT_BINARY_DIR}/package-doc)
configure_file(contrib/debian/copyright.in ${TALVEX_PACKAGE_DOC}/copyright @ONLY)
configure_file(contrib/debian/changelog.in ${TALVEX_PACKAGE_DOC}/changelog @ONLY)
add_custom_command(
  OUTPUT ${TALVEX_PACKAGE_DOC}/changelog.gz
  COMMAND sh -c "gzip -9n < \"$0\" > \"$0.gz\"" ${TALVEX_PACKAGE_DOC}/changelog
  DEPENDS ${TALVEX_PACKAGE_DOC}/changelog
  VERBATIM)
add_custom_target(package_changelog ALL DEPENDS ${TALVEX_PACKAGE_DOC}/changelog.gz)
foreach(component_package console:talvex gui:talvex-gui)
  string(REPLACE ":" ";" cp ${component_package})
  list(GET cp 0 component)
  list(GET cp 1 package)
  install(FILES ${TALVEX_PACKAGE_DOC}/copyright ${TALVEX_PACKAGE_DOC}/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
endforeach()

set(CPACK_GENERATOR DEB)
# A cross build's packages are for its target; dpkg-shlibdeps then reads the target's
# libraries (and uses its objdump) when cpack runs.
if(TALVEX_DEB_ARCH)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${TALVEX_DEB_ARCH})
  file(WRITE ${PROJECT_BINARY_DIR}/cpack-cross.cmake "set(ENV{DEB_HOST_ARCH} ${TALVEX_DEB_ARCH})\n")
  set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/cpack-cross.cmake)
endif()
set(CPACK_PACKAGE_NAME talvex)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "talvex")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "D-STAR repeater link program")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
# Part of the tree lives outside the prefix (/etc): install through DESTDIR.
set(CPACK_SET_DESTDIR ON)
# cpack cuts the debug symbols off the programs into -dbgsym packages and strips them.
set(CPACK_STRIP_FILES OFF)
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/dbgsym_finish.cmake)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL console)
if(TALVEX_WITH_GUI)
  list(APPEND CPACK_COMPONENTS_ALL gui)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TALVEX_MAINTAINER}")
# Both packages come from one source, whose changelog they carry.
set(CPACK_DEBIAN_PACKAGE_SOURCE talvex)
set(CPACK_DEBIAN_PACKAGE_SECTION hamradio)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_CONSOLE_PACKAGE_NAME talvex)
# talvex-update-hosts is a Python script that fetches the host lists over HTTPS
# with the system's certificates.
# talvex-update-hosts only runs a script: any architecture's python3 serves (a package of
# another architecture cannot depend on this machine's python3 otherwise).
set(CPACK_DEBIAN_CONSOLE_PACKAGE_DEPENDS "adduser, python3:any, ca-certificates")
# addrwatchd's scripts restart talvex through polkit; a site without a dynamic
# address needs neither.
set(CPACK_DEBIAN_CONSOLE_PACKAGE_RECOMMENDS "polkitd")
# libmosquitto comes through the shared-library dependencies; the broker and its clients
# only where the site publishes to MQTT on this machine.
set(CPACK_DEBIAN_CONSOLE_PACKAGE_SUGGESTS "logrotate, mosquitto, mosquitto-clients")
string(CONCAT CPACK_DEBIAN_CONSOLE_DESCRIPTION
  "talvex links the modules of a D-STAR repeater to reflectors and gateways\n"
  "over the XRF, REF and DCS protocols, serves DV dongle users and answers on\n"
  "the air. This package holds the console program with its systemd service,\n"
  "its control program talvexctl, the daily host-list updater\n"
  "talvex-update-hosts, the gateway simulator g2sim and the dynamic-address\n"
  "watchdog service.")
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
