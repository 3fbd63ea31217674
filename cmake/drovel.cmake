# Helpers shared by every daemon package.
#
#   drovel_library(<pkg> SOURCES a.cpp b.cpp DEPS drovel_common ...)
#     makes the static library target drovel_<pkg>; headers are included as
#     "<pkg>/<header>.h" (core/ is the include root).
#   drovel_test(<name> SOURCES x_test.cpp DEPS drovel_<pkg> ...)
#     makes a GoogleTest executable registered with CTest, each case
#     labelled "unit" (ctest -L unit runs them alone), with the shared test
#     helpers of common/testing.h. One program per package.

set(DROVEL_WARNINGS -Wall -Wextra)

# A test file's own code is compiled without optimisation: most of its
# compile time otherwise goes to optimising assertion macros, and the code
# under test keeps the build type's flags in its libraries. The test
# programs share one precompiled header of GoogleTest, nlohmann-json and the
# standard headers they all include.
set(DROVEL_TEST_OPTIONS ${DROVEL_WARNINGS} -O0)
function(drovel_test_pch)
  if(TARGET drovel_test_pch)
    return()
  endif()
  add_library(drovel_test_pch OBJECT ${PROJECT_SOURCE_DIR}/cmake/pch_anchor.cpp)
  target_compile_options(drovel_test_pch PRIVATE ${DROVEL_TEST_OPTIONS})
  target_link_libraries(drovel_test_pch PRIVATE GTest::gtest nlohmann_json::nlohmann_json)
  target_precompile_headers(drovel_test_pch PRIVATE
    <gtest/gtest.h> <nlohmann/json.hpp>
    <algorithm> <atomic> <chrono> <filesystem> <fstream> <functional> <map> <memory> <mutex>
    <optional> <set> <sstream> <string> <thread> <vector>)
endfunction()

function(drovel_library pkg)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(drovel_${pkg} STATIC ${ARG_SOURCES})
  target_include_directories(drovel_${pkg} PUBLIC ${PROJECT_SOURCE_DIR}/core)
  target_compile_options(drovel_${pkg} PRIVATE ${DROVEL_WARNINGS})
  target_link_libraries(drovel_${pkg} PUBLIC ${ARG_DEPS})
endfunction()

function(drovel_test name)
  if(NOT DROVEL_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${DROVEL_TEST_OPTIONS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} drovel_testsupport GTest::gtest GTest::gtest_main)
  drovel_test_pch()
  target_precompile_headers(${name} REUSE_FROM drovel_test_pch)
  if(CMAKE_CROSSCOMPILING)
    # Under Wine one run per program is far quicker than one per test case;
    # the emulator (cmake/mingw-w64.cmake) is put in front by CTest.
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES TIMEOUT 600 LABELS unit)
    return()
  endif()
  include(GoogleTest)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 120 LABELS unit)
endfunction()
