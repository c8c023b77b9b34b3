# The build's revision, read from the source tree's history when the build is configured;
# a new commit configures the build again, so the texts follow it.
set(BUILD_REVISION_ID "000000000000")
set(BUILD_REVISION_NUMBER "0")
find_package(Git QUIET)
if(GIT_FOUND AND EXISTS ${PROJECT_SOURCE_DIR}/.git)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse HEAD
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    OUTPUT_VARIABLE build_git_head RESULT_VARIABLE build_git_result
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(build_git_result EQUAL 0)
    string(SUBSTRING "${build_git_head}" 0 12 BUILD_REVISION_ID)
  endif()
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-list --count HEAD
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    OUTPUT_VARIABLE build_git_count RESULT_VARIABLE build_git_result
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(build_git_result EQUAL 0)
    set(BUILD_REVISION_NUMBER "${build_git_count}")
  endif()
  if(EXISTS ${PROJECT_SOURCE_DIR}/.git/logs/HEAD)
    set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
      ${PROJECT_SOURCE_DIR}/.git/logs/HEAD)
  endif()
endif()
