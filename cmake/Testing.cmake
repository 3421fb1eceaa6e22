# tessaroll_add_tests(NAME <exe> SOURCES <files...> [LIBS <targets...>] [LABEL unit|integration] [SERIAL] [ALONE]
#                     [THREADS])
#
# Builds one GoogleTest executable and registers every test in it with CTest.
# LABEL unit tests are run a second time in the sanitizer build (target unit_tests).
# SERIAL tests take the resource lock for the service's fixed loopback ports, so two
# of them never run side by side. ALONE tests run while no other test runs.
# THREADS programs test code that threads or processes share (locks, logger, channels): they
# carry the label `threads` too and run once more under ThreadSanitizer (target thread_tests).
# Every test program runs through tests/helpers/own-processes.sh: as root, in a process
# namespace of its own.
if(NOT TARGET unit_tests)
  add_custom_target(unit_tests)
  add_custom_target(thread_tests)
endif()
include(GoogleTest)

function(tessaroll_add_tests)
  cmake_parse_arguments(T "SERIAL;ALONE;THREADS" "NAME;LABEL" "SOURCES;LIBS" ${ARGN})
  if(NOT T_LABEL)
    set(T_LABEL unit)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE tessaroll_warnings)
  target_link_libraries(${T_NAME} PRIVATE tessaroll_testhelpers ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  set(props LABELS ${T_LABEL})
  if(T_SERIAL)
    list(APPEND props RESOURCE_LOCK tessaroll_service_ports)
  endif()
  if(T_ALONE)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  set_target_properties(${T_NAME} PROPERTIES
    CROSSCOMPILING_EMULATOR ${CMAKE_SOURCE_DIR}/tests/helpers/own-processes.sh)
  gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
  if(T_THREADS)
    # A second label cannot pass through the discovery's properties; this file, read after
    # the discovered tests, gives them both.
    set(label_file ${CMAKE_CURRENT_BINARY_DIR}/${T_NAME}_labels.cmake)
    file(WRITE ${label_file}
      "if(${T_NAME}_TESTS)\n"
      "  set_tests_properties(\${${T_NAME}_TESTS} PROPERTIES LABELS \"${T_LABEL};threads\")\n"
      "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${label_file})
    add_dependencies(thread_tests ${T_NAME})
  endif()
  if(T_LABEL STREQUAL "unit")
    add_dependencies(unit_tests ${T_NAME})
  endif()
endfunction()
