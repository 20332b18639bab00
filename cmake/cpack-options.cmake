# Read by cpack before it builds a package (CPACK_PROJECT_CONFIG_FILE): the
# time stamp every file and member of the package gets, so that two packages
# made from the same commit are the same bytes.
#
# CPack stamps the files and archive members of a .deb or a zip with
# SOURCE_DATE_EPOCH when that is set, and with the current time otherwise.
# A value given from outside is kept; when there is none, the time of the
# checkout's last commit is taken, and outside a git checkout (a source
# archive) the release's date in packaging/changelog.
set(lzbor_release_epoch 1796731200)  # Tue, 08 Dec 2026 12:00:00 +0000

if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  set(commit_epoch "")
  find_program(LZBOR_GIT_COMMAND git)
  if(LZBOR_GIT_COMMAND)
    execute_process(COMMAND ${LZBOR_GIT_COMMAND} log -1 --format=%ct
                    WORKING_DIRECTORY ${CPACK_LZBOR_SOURCE_DIR}
                    OUTPUT_VARIABLE commit_epoch OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE git_status ERROR_QUIET)
    if(NOT git_status EQUAL 0 OR NOT commit_epoch MATCHES "^[0-9]+$")
      set(commit_epoch "")
    endif()
  endif()
  if(commit_epoch)
    set(ENV{SOURCE_DATE_EPOCH} ${commit_epoch})
  else()
    set(ENV{SOURCE_DATE_EPOCH} ${lzbor_release_epoch})
  endif()
endif()
