# SPDX-License-Identifier: GPL-2.0-or-later
# The date the manual pages and the packages' changelog carry: SOURCE_DATE_EPOCH
# when the builder sets one, else the last commit's, so one source gives the same files.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(TALVEX_SOURCE_DATE_EPOCH $ENV{SOURCE_DATE_EPOCH})
else()
  execute_process(COMMAND git log -1 --format=%ct
                  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                  OUTPUT_VARIABLE TALVEX_SOURCE_DATE_EPOCH
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE git_failed)
  if(git_failed OR NOT TALVEX_SOURCE_DATE_EPOCH MATCHES "^[0-9]+$")
    string(TIMESTAMP TALVEX_SOURCE_DATE_EPOCH "%s" UTC)
  endif()
endif()
