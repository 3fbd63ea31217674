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
# Clang checks the lock annotations (common/sync.h): the Clang build of
# scripts/fuzz compiles every daemon library, so a fault fails that build.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  list(APPEND DROVEL_WARNINGS -Wthread-safety -Werror=thread-safety)
endif()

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
  if(DROVEL_FUZZ AND NOT DROVEL_BUILD_TESTS)
    # The fuzz-only build compiles the libraries for Clang's lock check and
    # for the few fuzz targets that link one: neither needs the optimiser or
    # debug information, which take most of their compile time.
    target_compile_options(drovel_${pkg} PRIVATE -O0 -g0)
  endif()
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
    # Under Wine one run per test case costs a process start each, and one
    # run per program leaves the large programs alone at the end: one run
    # per test suite (found in the sources), plus one run of whatever no
    # suite filter caught, so a case is never left out. The emulator
    # (cmake/mingw-w64.cmake) is put in front by CTest.
    set(suites)
    foreach(src ${ARG_SOURCES})
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${src})
      file(STRINGS ${CMAKE_CURRENT_SOURCE_DIR}/${src} lines REGEX "^TEST(_F|_P)?\\( *[A-Za-z0-9_]+ *,")
      foreach(line ${lines})
        string(REGEX REPLACE "^TEST(_F|_P)?\\( *([A-Za-z0-9_]+).*" "\\2" suite "${line}")
        list(APPEND suites ${suite})
      endforeach()
    endforeach()
    list(REMOVE_DUPLICATES suites)
    set(caught)
    foreach(suite ${suites})
      add_test(NAME ${name}.${suite} COMMAND ${name} --gtest_filter=${suite}.*:*/${suite}.*)
      set_tests_properties(${name}.${suite} PROPERTIES TIMEOUT 600 LABELS unit)
      list(APPEND caught ${suite}.* */${suite}.*)
    endforeach()
    list(JOIN caught ":" caught)
    add_test(NAME ${name}.others COMMAND ${name} --gtest_filter=-${caught})
    set_tests_properties(${name}.others PROPERTIES TIMEOUT 600 LABELS unit)
    return()
  endif()
  include(GoogleTest)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 300 LABELS unit)
endfunction()
