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
#         [COST c] [FILTER gtest-filter] [PROCESSORS n] [SERIAL] [ENGINE mariadb])
#   One GoogleTest binary; each test case becomes its own CTest entry at test time.
#   ENGINE mariadb: the cases run only with the store on the MariaDB test server (QV_TEST_ENGINE),
#   for tests that mean nothing on SQLite; list the `mariadb` fixture too.
#   COST: the CTest cost of each case (run first under ctest -j when high); FILTER: only the
#   matching cases are registered (e.g. "-MariaDBStart.*" for cases another registration runs);
#   PROCESSORS n: each case counts as n of ctest's -j slots (a browser, a server and a driver);
#   SERIAL: its cases run with no other test beside them (they load the shared test servers on
#   purpose).
function(qv_test name)
  cmake_parse_arguments(T "SERIAL" "TIMEOUT;COST;FILTER;PROCESSORS;ENGINE" "SOURCES;DEPS;LABELS;FIXTURES" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_DEPS} qv_testsupport GTest::gtest GTest::gmock GTest::gtest_main)
  # A test's own code (assertion macros, fixtures) is compiled without optimisation: a quarter
  # less CPU time for the heaviest test batches, while the code under test, in the module
  # libraries, keeps the build type's flags and so its speed in the suite.
  target_compile_options(${name} PRIVATE "$<$<CONFIG:Debug>:${QV_TEST_OWN_OPT}>")
  set(_env "QV_TEST_SERVERS_DIR=${QV_TEST_SERVERS_DIR}")
  if(T_ENGINE)
    string(APPEND _env ";QV_TEST_ENGINE=${T_ENGINE}")
  endif()
  _qv_area_label(_area)
  set(_props "LABELS [==[${T_LABELS};${_area}]==] ENVIRONMENT [==[${_env}]==]")
  if(T_FIXTURES)
    string(APPEND _props " FIXTURES_REQUIRED [==[${T_FIXTURES}]==]")
  endif()
  if(T_COST)
    string(APPEND _props " COST ${T_COST}")
  endif()
  if(T_PROCESSORS)
    string(APPEND _props " PROCESSORS ${T_PROCESSORS}")
  endif()
  if(T_SERIAL)
    string(APPEND _props " RUN_SERIAL TRUE")
  endif()
  _qv_register_tests(${name} ${name}_TESTS "" "${T_FILTER}" "${T_TIMEOUT}" "${_props}")
endfunction()

# qv_test_on_mariadb(<name> [FILTER gtest-filter] [TIMEOUT s])
#   The cases of the test binary <name> (or those FILTER matches) registered a second time as
#   "MariaDB.<suite>.<case>": labelled integration, run with QV_TEST_ENGINE=mariadb against the
#   `mariadb` fixture. The binary picks its store engine at run time (support/test_env.hpp), so
#   its sources are compiled once for both engines.
function(qv_test_on_mariadb name)
  cmake_parse_arguments(T "" "TIMEOUT;FILTER" "" ${ARGN})
  set(_env "QV_TEST_SERVERS_DIR=${QV_TEST_SERVERS_DIR};QV_TEST_ENGINE=mariadb")
  _qv_area_label(_area)
  set(_props "LABELS [==[integration;${_area}]==] ENVIRONMENT [==[${_env}]==] FIXTURES_REQUIRED mariadb")
  _qv_register_tests(${name} ${name}_MARIADB_TESTS "MariaDB." "${T_FILTER}" "${T_TIMEOUT}" "${_props}")
endfunction()

# The folder a test lives in under tests/<kind>/ (calendar, chat, web_admin, ...) is a label too,
# so one area's tests run with ctest -L '^calendar$'.
function(_qv_area_label out)
  file(RELATIVE_PATH _rel ${CMAKE_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" ";" _parts "${_rel}")
  list(LENGTH _parts _n)
  if(_n GREATER 1)
    list(GET _parts 1 _area)
  else()
    set(_area ${_rel})
  endif()
  set(${out} ${_area} PARENT_SCOPE)
endfunction()

# gtest_discover_tests flattens list-valued properties, so labels, fixtures and the
# environment are applied from a file that ctest reads after discovery.
function(_qv_register_tests name list prefix filter timeout props)
  if(NOT timeout)
    set(timeout 120)
  endif()
  set(_args DISCOVERY_MODE PRE_TEST TEST_LIST ${list} PROPERTIES TIMEOUT ${timeout})
  if(prefix)
    list(APPEND _args TEST_PREFIX ${prefix})
  endif()
  if(filter)
    list(APPEND _args TEST_FILTER ${filter})
  endif()
  gtest_discover_tests(${name} ${_args})
  set(_include ${CMAKE_CURRENT_BINARY_DIR}/${list}_props.cmake)
  file(GENERATE OUTPUT ${_include} CONTENT
"if(${list})\n  set_tests_properties(\${${list}} PROPERTIES ${props})\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_include})
endfunction()
