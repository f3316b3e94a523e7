# SPDX-License-Identifier: GPL-2.0-or-later
# Run by cpack once it has made the packages: each debug-symbols package
# (NAME-dbgsym_*.ddeb) gets a sound md5sums (cpack lists its own staging paths in
# it) and the doc folder of the package it belongs to, as Debian's -dbgsym have.
foreach(ddeb ${CPACK_PACKAGE_FILES})
  if(NOT ddeb MATCHES "/([^/_]+)-dbgsym_[^/]*\\.ddeb$")
    continue()
  endif()
  set(of_package ${CMAKE_MATCH_1})
  set(tree "${CPACK_TOPLEVEL_DIRECTORY}/dbgsym-finish/${of_package}")
  file(REMOVE_RECURSE "${tree}")
  file(MAKE_DIRECTORY "${tree}")
  execute_process(COMMAND dpkg-deb -R "${ddeb}" "${tree}" COMMAND_ERROR_IS_FATAL ANY)
  file(MAKE_DIRECTORY "${tree}/usr/share/doc")
  file(CREATE_LINK "${of_package}" "${tree}/usr/share/doc/${of_package}-dbgsym" SYMBOLIC)
  execute_process(
    COMMAND sh -c "find usr -type f -print0 | LC_ALL=C sort -z | xargs -0r md5sum > DEBIAN/md5sums"
    WORKING_DIRECTORY "${tree}" COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND dpkg-deb --root-owner-group --build "${tree}" "${ddeb}"
                  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${tree}")
endforeach()
