# Helpers shared by every daemon package.
#
#   drovel_library(<pkg> SOURCES a.cpp b.cpp DEPS drovel_common ...)
#     makes the static library target drovel_<pkg>; headers are included as
#     "<pkg>/<header>.h" (core/ is the include root).
#   drovel_test(<name> SOURCES x_test.cpp DEPS drovel_<pkg> ...)
#     makes a GoogleTest executable registered with CTest, each case
#     labelled "unit" (ctest -L unit runs them alone), with the shared test
#     helpers of common/testing.h.

set(DROVEL_WARNINGS -Wall -Wextra)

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
  target_compile_options(${name} PRIVATE ${DROVEL_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} drovel_testsupport GTest::gtest GTest::gtest_main)
  include(GoogleTest)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 120 LABELS unit)
endfunction()
