include(GoogleTest)
# qv_module(<name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
#   One static library per module: qv_<name>, headers included as "<name>/<file>.hpp".
function(qv_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(qv_${name} STATIC ${M_SOURCES})
  target_include_directories(qv_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(qv_${name} PUBLIC ${M_DEPS} PRIVATE ${M_PRIVATE_DEPS})
endfunction()

# qv_test(<name> LABELS <unit|integration|e2e|slow>... SOURCES ... [DEPS ...] [FIXTURES ...] [TIMEOUT s])
#   One GoogleTest binary; each test case becomes its own CTest entry at test time.
function(qv_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;DEPS;LABELS;FIXTURES" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_DEPS} qv_testsupport GTest::gtest GTest::gmock GTest::gtest_main)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  set(_props LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT})
  if(T_FIXTURES)
    list(APPEND _props FIXTURES_REQUIRED "${T_FIXTURES}")
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES ${_props}
    ENVIRONMENT "QV_TEST_SERVERS_DIR=${QV_TEST_SERVERS_DIR};QV_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
endfunction()
