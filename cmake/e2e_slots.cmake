# Heavy end-to-end tests: daemons in namespace pairs, the app's window under
# Xvfb. Each has its own namespaces, folders and display, so two of them do
# not meet; what they share is the machine, and their steps that wait for a
# peer, a deadline or a window must not be starved by too many neighbours.
# So each takes slots of the CTest resource "e2e", and the build folder's
# resource file (ctest reads it by itself) holds as many slots as the cores
# have room for: one on 2 cores (one heavy test at a time, beside the unit
# tests), more on larger machines.
#
#   drovel_heavy_test(<test> SECONDS <s> [ALONE])
#     <test> takes one slot; ALONE takes all of them, for a test whose
#     floods or time-bound steps must have the machine's heavy share to
#     themselves. SECONDS, about how long it runs on a quiet machine, is
#     its COST: the heavy tests start first, the longest first, so that the
#     run does not end with one long test alone (ctest later goes by the
#     times it measured).
#
# DROVEL_E2E_SLOTS overrides the count (environment or -D), e.g. 1 to run
# the heavy tests one at a time on any machine.
if(DEFINED ENV{DROVEL_E2E_SLOTS})
  set(DROVEL_E2E_SLOTS $ENV{DROVEL_E2E_SLOTS})
endif()
if(NOT DROVEL_E2E_SLOTS)
  # The cores this process may use (its CPU affinity), as the test run
  # will: `taskset -c 0,1` gives 2.
  execute_process(COMMAND nproc OUTPUT_VARIABLE _drovel_cores OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE _drovel_nproc_rc)
  if(NOT _drovel_nproc_rc EQUAL 0 OR NOT _drovel_cores MATCHES "^[0-9]+$")
    cmake_host_system_information(RESULT _drovel_cores QUERY NUMBER_OF_LOGICAL_CORES)
  endif()
  # A heavy test keeps about one core busy (the app drawing in software,
  # its daemons, the driver; a daemon test's floods): one slot per two
  # cores leaves room for the unit tests and the heavy tests' bursts.
  math(EXPR DROVEL_E2E_SLOTS "${_drovel_cores} / 2")
endif()
if(DROVEL_E2E_SLOTS LESS 1)
  set(DROVEL_E2E_SLOTS 1)
endif()
file(WRITE ${CMAKE_BINARY_DIR}/e2e-resources.json
  "{\"version\":{\"major\":1,\"minor\":0},\"local\":[{\"e2e\":[{\"id\":\"slots\",\"slots\":${DROVEL_E2E_SLOTS}}]}]}\n")
set(CTEST_RESOURCE_SPEC_FILE ${CMAKE_BINARY_DIR}/e2e-resources.json)

function(drovel_heavy_test test)
  cmake_parse_arguments(H "ALONE" "SECONDS" "" ${ARGN})
  if(NOT H_SECONDS MATCHES "^[0-9]+$")
    message(FATAL_ERROR "drovel_heavy_test(${test}): SECONDS <whole seconds> is required")
  endif()
  set(n 1)
  if(H_ALONE)
    set(n ${DROVEL_E2E_SLOTS})
  endif()
  # Above every unit test's (which have none), whatever the estimate.
  math(EXPR cost "1000 + ${H_SECONDS}")
  set_tests_properties(${test} PROPERTIES RESOURCE_GROUPS "e2e:${n}" COST ${cost})
endfunction()
