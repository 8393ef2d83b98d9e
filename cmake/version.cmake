# Writes the version source: the project version and `git describe` of the source tree. A tree
# outside git (an unpacked source archive) gets the project version alone. The file is only
# rewritten when its text changes, so an unchanged tree rebuilds nothing.
#   cmake -DQEL_SOURCE_DIR=... -DQEL_OUTPUT=.../version.cpp -DQEL_VERSION=<version> -P version.cmake
execute_process(COMMAND git describe --tags --always --dirty
                WORKING_DIRECTORY ${QEL_SOURCE_DIR}
                OUTPUT_VARIABLE QEL_GIT_DESCRIBE
                RESULT_VARIABLE git_result
                OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT git_result EQUAL 0)
    set(QEL_GIT_DESCRIBE "")
endif()
configure_file(${QEL_SOURCE_DIR}/src/base/version.cpp.in ${QEL_OUTPUT} @ONLY)
