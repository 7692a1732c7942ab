# Version and commit are fixed at configure time; a tree without git gets "unknown".
set(QV_VERSION ${PROJECT_VERSION})
set(QV_COMMIT "0000000")
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --short=7 HEAD
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE _commit
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE _rc)
  if(_rc EQUAL 0 AND _commit MATCHES "^[0-9a-f]+$")
    # --short may give more digits when 7 are ambiguous; the build names exactly seven.
    string(SUBSTRING ${_commit} 0 7 QV_COMMIT)
  endif()
  execute_process(COMMAND ${GIT_EXECUTABLE} describe --tags --abbrev=0 --match "v[0-9]*.[0-9]*.[0-9]*"
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE _tag
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE _rc)
  if(_rc EQUAL 0 AND _tag MATCHES "^v([0-9]+\\.[0-9]+\\.[0-9]+)$")
    set(QV_VERSION ${CMAKE_MATCH_1})
  endif()
endif()
