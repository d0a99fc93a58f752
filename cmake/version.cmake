# VARNHOLD_VERSION: the release's version at a release tag (vX.Y.Z), and
# X.Y.Z+git<N>.<hash> N commits after it (after the first commit when there is
# no tag yet, with the project's version), so that every build a package
# manager sees is newer than the one before. Without git (a tarball): the
# project's version.
#
# VARNHOLD_CHANGELOG: the Debian changelog of that version, the released
# entries of resources/debian/changelog below an entry for this build.

set(VARNHOLD_VERSION "${PROJECT_VERSION}")
set(_base "${PROJECT_VERSION}")
set(_commits "")
set(_hash "")
find_package(Git QUIET)
if(GIT_FOUND)
  # A tarball unpacked inside some other repository is no checkout of ours.
  execute_process(COMMAND "${GIT_EXECUTABLE}" rev-parse --show-toplevel --short=8 HEAD
    WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}" RESULT_VARIABLE _rc OUTPUT_VARIABLE _out
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  set(_top "")
  if(_rc EQUAL 0)
    string(REPLACE "\n" ";" _out "${_out}")
    list(GET _out 0 _top)
    list(GET _out -1 _hash)
    file(REAL_PATH "${_top}" _top)
  endif()
  file(REAL_PATH "${PROJECT_SOURCE_DIR}" _here)
  if(_top STREQUAL _here)
    execute_process(COMMAND "${GIT_EXECUTABLE}" describe --tags --abbrev=0 --match "v[0-9]*"
      WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}" RESULT_VARIABLE _rc OUTPUT_VARIABLE _tag
      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(_rc EQUAL 0)
      string(REGEX REPLACE "^v" "" _base "${_tag}")
      set(_range "${_tag}..HEAD")
      set(_after " after ${_base}")
    else()
      set(_range HEAD)
      set(_after "")
    endif()
    execute_process(COMMAND "${GIT_EXECUTABLE}" rev-list --count ${_range}
      WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}" OUTPUT_VARIABLE _commits
      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    execute_process(COMMAND "${GIT_EXECUTABLE}" log -1 --format=%cD HEAD
      WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}" OUTPUT_VARIABLE _date
      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
endif()
if(_commits MATCHES "^[0-9]+$" AND _commits GREATER 0)
  set(VARNHOLD_VERSION "${_base}+git${_commits}.${_hash}")
elseif(_commits STREQUAL "0")
  set(VARNHOLD_VERSION "${_base}")
endif()
if(NOT VARNHOLD_VERSION MATCHES "^[0-9][0-9A-Za-z.+~]*$")
  message(FATAL_ERROR "'${VARNHOLD_VERSION}' is no version a package can have")
endif()

set(_released "${PROJECT_SOURCE_DIR}/resources/debian/changelog")
if(NOT CMAKE_SCRIPT_MODE_FILE)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_released}")
endif()
file(READ "${_released}" _entries)
string(REGEX MATCH "^varnhold \\(([^)]+)\\)" _top "${_entries}")
set(VARNHOLD_CHANGELOG "${CMAKE_BINARY_DIR}/changelog")
if(VARNHOLD_VERSION STREQUAL CMAKE_MATCH_1)
  file(WRITE "${VARNHOLD_CHANGELOG}.new" "${_entries}")
elseif(_commits MATCHES "^[1-9][0-9]*$")
  if(_commits EQUAL 1)
    set(_count "1 commit")
  else()
    set(_count "${_commits} commits")
  endif()
  file(WRITE "${VARNHOLD_CHANGELOG}.new"
    "varnhold (${VARNHOLD_VERSION}) unstable; urgency=medium\n\n"
    "  * Build of commit ${_hash}, ${_count}${_after}.\n\n"
    " -- Varnhold <support@varnhold.app>  ${_date}\n\n"
    "${_entries}")
else()
  message(FATAL_ERROR "resources/debian/changelog has no entry for the release ${VARNHOLD_VERSION}")
endif()
# Rewritten only when it changed: the compressed copy is not made again for nothing.
file(COPY_FILE "${VARNHOLD_CHANGELOG}.new" "${VARNHOLD_CHANGELOG}" ONLY_IF_DIFFERENT)
file(REMOVE "${VARNHOLD_CHANGELOG}.new")
message(STATUS "Version ${VARNHOLD_VERSION}")
