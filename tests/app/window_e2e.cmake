# drovel_app_window_e2e(NAME SOURCE <file> RUNNER <run.py> TIMEOUT <s>
#                       [ENVIRONMENT <var=value>...])
# A window end-to-end program: the real app under Xvfb in side a of a
# namespace pair made by RUNNER, which runs it once per language; its
# screenshots go to tests/app/screenshots in the build folder. Only one such
# test runs at a time (the network namespaces and the display are locked).
# Network namespaces exist only on Linux.
function(drovel_app_window_e2e name)
  cmake_parse_arguments(E "" "SOURCE;RUNNER;TIMEOUT" "ENVIRONMENT" ${ARGN})
  if(NOT CMAKE_SYSTEM_NAME STREQUAL "Linux")
    return()
  endif()
  find_package(Qt6 REQUIRED COMPONENTS Test)
  add_executable(${name} ${E_SOURCE})
  target_compile_options(${name} PRIVATE ${DROVEL_WARNINGS})
  target_link_libraries(${name} PRIVATE app_core app_coreplugin app_testsupport Qt6::Test)
  set_target_properties(${name} PROPERTIES AUTOMOC ON)
  add_dependencies(${name} drovel-daemon app)
  add_test(NAME ${name}
    COMMAND /usr/bin/python3 ${E_RUNNER}
            $<TARGET_FILE:drovel-daemon> ${PROJECT_SOURCE_DIR}/scripts/netns-pair $<TARGET_FILE:${name}>
            ${PROJECT_SOURCE_DIR}/tests/app ${CMAKE_BINARY_DIR}/tests/app/screenshots)
  set_tests_properties(${name} PROPERTIES
    LABELS "e2e;blackbox" SKIP_RETURN_CODE 77 TIMEOUT ${E_TIMEOUT} RESOURCE_LOCK "netns;display" COST 1000)
  if(E_ENVIRONMENT)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${E_ENVIRONMENT}")
  endif()
endfunction()
