# drovel_app_window_e2e(NAME SOURCE <file>... RUNNER <run.py> TIMEOUT <s> SECONDS <s>...
#                       [PASSES <pass>...] [ENVIRONMENT <var=value>...])
# A window end-to-end program: the real app under Xvfb in side a of a
# namespace pair made by RUNNER, which runs it once per pass (a language,
# or the settings' network modes); its screenshots go to
# tests/app/screenshots in the build folder. With PASSES, each pass is a
# test of its own, NAME_<pass> (RUNNER is given the pass), so that the
# passes of one program can run side by side; without, one test runs them
# all. SECONDS is about how long one test runs (one figure for all, or
# one per pass). Each is a heavy test
# (cmake/e2e_slots.cmake): it has its own
# namespaces and display, and as many run at once as the machine has slots
# for. Network namespaces exist only on Linux.
function(drovel_app_window_e2e name)
  cmake_parse_arguments(E "" "RUNNER;TIMEOUT" "SOURCE;SECONDS;PASSES;ENVIRONMENT" ${ARGN})
  if(NOT CMAKE_SYSTEM_NAME STREQUAL "Linux")
    return()
  endif()
  find_package(Qt6 REQUIRED COMPONENTS Test)
  add_executable(${name} ${E_SOURCE})
  target_compile_options(${name} PRIVATE ${DROVEL_WARNINGS})
  target_link_libraries(${name} PRIVATE app_core app_coreplugin app_testsupport Qt6::Test)
  set_target_properties(${name} PROPERTIES AUTOMOC ON)
  add_dependencies(${name} drovel-daemon app)
  set(tests)
  if(E_PASSES)
    list(LENGTH E_SECONDS n_seconds)
    set(i 0)
    foreach(pass ${E_PASSES})
      list(APPEND tests ${name}_${pass})
      set(pass_${name}_${pass} ${pass})
      if(n_seconds GREATER 1)
        list(GET E_SECONDS ${i} seconds_${name}_${pass})
      else()
        set(seconds_${name}_${pass} ${E_SECONDS})
      endif()
      math(EXPR i "${i} + 1")
    endforeach()
  else()
    set(tests ${name})
    set(seconds_${name} ${E_SECONDS})
  endif()
  foreach(test ${tests})
    add_test(NAME ${test}
      COMMAND /usr/bin/python3 ${E_RUNNER}
              $<TARGET_FILE:drovel-daemon> ${PROJECT_SOURCE_DIR}/scripts/netns-pair $<TARGET_FILE:${name}>
              ${PROJECT_SOURCE_DIR}/tests/app ${CMAKE_BINARY_DIR}/tests/app/screenshots ${pass_${test}})
    set_tests_properties(${test} PROPERTIES
      LABELS "e2e;blackbox" SKIP_RETURN_CODE 77 TIMEOUT ${E_TIMEOUT})
    drovel_heavy_test(${test} SECONDS ${seconds_${test}})
    if(E_ENVIRONMENT)
      set_tests_properties(${test} PROPERTIES ENVIRONMENT "${E_ENVIRONMENT}")
    endif()
  endforeach()
endfunction()
