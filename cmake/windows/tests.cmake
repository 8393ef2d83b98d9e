# The Windows unit tests: the tests that need no pseudo-terminal and no sysfs, plus those of the
# Windows pieces, run under Wine (the toolchain's CMAKE_CROSSCOMPILING_EMULATOR). GoogleTest is
# compiled from the sources that Debian's googletest package ships.
set(QEL_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources (Debian's googletest)")
if(NOT EXISTS ${QEL_GTEST_SOURCE_DIR}/googletest/src/gtest-all.cc)
    message(FATAL_ERROR "no GoogleTest sources in ${QEL_GTEST_SOURCE_DIR}: run scripts/setup.sh")
endif()

add_library(qel_gtest STATIC ${QEL_GTEST_SOURCE_DIR}/googletest/src/gtest-all.cc
                             ${QEL_GTEST_SOURCE_DIR}/googlemock/src/gmock-all.cc
                             ${QEL_GTEST_SOURCE_DIR}/googletest/src/gtest_main.cc)
target_include_directories(qel_gtest SYSTEM PUBLIC ${QEL_GTEST_SOURCE_DIR}/googletest/include
                                                   ${QEL_GTEST_SOURCE_DIR}/googlemock/include)
target_include_directories(qel_gtest PRIVATE ${QEL_GTEST_SOURCE_DIR}/googletest
                                             ${QEL_GTEST_SOURCE_DIR}/googlemock)
target_link_libraries(qel_gtest PUBLIC Threads::Threads)

# http_frame_test is left out: its fixture makes symbolic links, which std::filesystem of
# mingw-w64 cannot make (nor Windows without administrator rights); tests/windows covers the
# HTTP frame on Windows instead.
set(QEL_PORTABLE_TESTS text json_text properties parser state commands sensor_log shield history
                        mqtt static_folder)
list(TRANSFORM QEL_PORTABLE_TESTS REPLACE "(.+)" "${PROJECT_SOURCE_DIR}/tests/\\1_test.cpp")
file(GLOB QEL_WINDOWS_TESTS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/windows/*_test.cpp)

add_executable(qel-unit-tests ${QEL_PORTABLE_TESTS} ${QEL_WINDOWS_TESTS}
                              ${PROJECT_SOURCE_DIR}/tests/http_client.cpp)
target_include_directories(qel-unit-tests PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(qel-unit-tests PRIVATE qel_core qel_gtest)
enable_warnings(qel-unit-tests)

include(GoogleTest)
# Listed when the tests run, not after every build, so building needs no Wine.
gtest_discover_tests(qel-unit-tests WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                     DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 PROPERTIES LABELS unit)
