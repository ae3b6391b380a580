include(GoogleTest)
# qv_module(<name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
#   One static library per module: qv_<name>, headers included as "<name>/<file>.hpp".
function(qv_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(qv_${name} STATIC ${M_SOURCES})
  target_include_directories(qv_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(qv_${name} PUBLIC ${M_DEPS} PRIVATE ${M_PRIVATE_DEPS})
endfunction()

# qv_test(<name> LABELS <unit|integration|e2e|slow>... SOURCES ... [DEPS ...] [FIXTURES ...] [TIMEOUT s]
#         [SERIAL])
#   One GoogleTest binary; each test case becomes its own CTest entry at test time. SERIAL: its
#   cases run with no other test beside them (they load the shared test servers on purpose).
function(qv_test name)
  cmake_parse_arguments(T "SERIAL" "TIMEOUT" "SOURCES;DEPS;LABELS;FIXTURES" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_DEPS} qv_testsupport GTest::gtest GTest::gmock GTest::gtest_main)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  # gtest_discover_tests flattens list-valued properties, so labels, fixtures and the
  # environment are applied from a file that ctest reads after discovery.
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    TEST_LIST ${name}_TESTS
    PROPERTIES TIMEOUT ${T_TIMEOUT})
  set(_props "LABELS [==[${T_LABELS}]==] ENVIRONMENT [==[QV_TEST_SERVERS_DIR=${QV_TEST_SERVERS_DIR}]==]")
  if(T_FIXTURES)
    string(APPEND _props " FIXTURES_REQUIRED [==[${T_FIXTURES}]==]")
  endif()
  if(T_SERIAL)
    string(APPEND _props " RUN_SERIAL TRUE")
  endif()
  set(_include ${CMAKE_CURRENT_BINARY_DIR}/${name}_props.cmake)
  file(GENERATE OUTPUT ${_include} CONTENT
"if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES ${_props})\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_include})
endfunction()
