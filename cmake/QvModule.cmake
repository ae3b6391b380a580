include(GoogleTest)
include(${CMAKE_CURRENT_LIST_DIR}/TestFileNamespace.cmake)
find_program(QV_ENV env REQUIRED)
# qv_module(<name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
#   One static library per module: qv_<name>, headers included as "<name>/<file>.hpp".
function(qv_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(qv_${name} STATIC ${M_SOURCES})
  target_include_directories(qv_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(qv_${name} PUBLIC ${M_DEPS} PRIVATE ${M_PRIVATE_DEPS})
endfunction()

# qv_test(<name> LABELS <unit|integration|e2e|slow>... SOURCES ... [DEPS ...] [FIXTURES ...] [TIMEOUT s]
#         [COST c] [FILTER gtest-filter] [PROCESSORS n] [WAITS] [SERIAL] [ENGINE mariadb] [CORE]
#         [DEFINES ...] [INCLUDES ...] [NEEDS ...] [BINARY <executable>])
#   One registration of GoogleTest cases; each case becomes its own CTest entry at test time.
#   Its sources are compiled into the shared test executable of its kind (qv_test_executable,
#   QV_TEST_EXECUTABLE of the folder, or BINARY), so that GoogleTest, gmock and the JSON library
#   are parsed and instantiated in a few unity batches instead of once per registration; the
#   executable narrows itself to the registration's sources (tests/support/group_main.cpp).
#   BINARY <name> itself, or no shared executable set: an executable of its own.
#   ENGINE mariadb: the cases run only with the store on the MariaDB test server (QV_TEST_ENGINE),
#   for tests that mean nothing on SQLite; list the `mariadb` fixture too.
#   COST: the CTest cost of each case (run first under ctest -j when high); FILTER: only the
#   matching cases are registered (e.g. "-MariaDBStart.*" for cases another registration runs);
#   PROCESSORS n: each case counts as n of ctest's -j slots (a browser, a server and a driver);
#   WAITS: its cases spend most of their time waiting (on a server, a timer, a child process), so
#   under scripts/test.sh each takes a quarter of a core and several run beside busy ones (see
#   _qv_cpu_share);
#   SERIAL: its cases run with no other test beside them (they load the shared test servers on
#   purpose). CORE: the tests run the built executable (QV_EXE); DEFINES, INCLUDES: compile
#   definitions and include folders (on a shared executable they hold for all its sources, so a
#   name may not be defined twice with two values); NEEDS: targets built first.
#   The sources of a shared executable share unity batches, where the anonymous namespaces of
#   all files of a batch are one: each test file keeps its code in a namespace of its own (the
#   first namespace it opens, named, and named by no other file of the executable), which the
#   configure checks (cmake/TestFileNamespace.cmake). tests/README.md has the steps to add a test.
function(qv_test name)
  cmake_parse_arguments(T "SERIAL;CORE;WAITS" "TIMEOUT;COST;FILTER;PROCESSORS;ENGINE;BINARY"
    "SOURCES;DEPS;LABELS;FIXTURES;DEFINES;INCLUDES;NEEDS" ${ARGN})
  set(bin ${T_BINARY})
  if(NOT bin)
    set(bin ${QV_TEST_EXECUTABLE})
  endif()
  if(NOT bin)
    set(bin ${name})
  endif()
  if(T_CORE)
    list(APPEND T_DEFINES "QV_EXE=\"$<TARGET_FILE:quorvane>\"")
    list(APPEND T_NEEDS quorvane)
  endif()
  set(_sources)
  foreach(src ${T_SOURCES})
    cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} OUTPUT_VARIABLE _abs)
    list(APPEND _sources ${_abs})
  endforeach()
  if(bin STREQUAL name)
    add_executable(${bin} ${_sources})
    target_link_libraries(${bin} PRIVATE qv_testsupport GTest::gtest GTest::gmock GTest::gtest_main)
    _qv_test_flags(${bin})
  else()
    if(NOT TARGET ${bin})
      message(FATAL_ERROR "qv_test(${name}): no shared test executable ${bin} (qv_test_executable)")
    endif()
    target_sources(${bin} PRIVATE ${_sources})
    foreach(src ${_sources})
      qv_check_test_file_namespace(${bin} ${src})
      file(RELATIVE_PATH _rel ${CMAKE_SOURCE_DIR} ${src})
      set_property(TARGET ${bin} APPEND PROPERTY QV_TEST_GROUP_SOURCES "{\"${name}\", \"${_rel}\"},")
    endforeach()
    set_property(GLOBAL PROPERTY QV_TEST_EXECUTABLE_OF_${name} ${bin})
  endif()
  target_link_libraries(${bin} PRIVATE ${T_DEPS})
  foreach(def ${T_DEFINES})
    _qv_test_define(${bin} "${def}")
  endforeach()
  if(T_INCLUDES)
    target_include_directories(${bin} PRIVATE ${T_INCLUDES})
  endif()
  if(T_NEEDS)
    add_dependencies(${bin} ${T_NEEDS})
  endif()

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
  _qv_cpu_share(_share "${T_WAITS}" "${T_ENGINE}")
  string(APPEND _props " RESOURCE_GROUPS ${_share}")
  if(T_SERIAL)
    string(APPEND _props " RUN_SERIAL TRUE")
  endif()
  _qv_register_tests(${name} ${name}_TESTS "" "${T_FILTER}" "${T_TIMEOUT}" "${_props}")
endfunction()

# qv_test_executable(<name>)
#   A shared test executable that registrations of qv_test compile into: its own main
#   (tests/support/group_main.cpp) and the table of which registration each source belongs to,
#   written once every folder has added its sources. A CTest entry checks that every case lies
#   in some registration's sources.
function(qv_test_executable name)
  set(_table ${CMAKE_CURRENT_BINARY_DIR}/${name}_groups.cpp)
  file(GENERATE OUTPUT ${_table} CONTENT
"// Generated by cmake/QvModule.cmake: the registrations of ${name} and their sources.
#include \"support/test_groups.hpp\"
namespace qv::testing::groups {
namespace {
const Source kSources[] = {
$<JOIN:$<TARGET_PROPERTY:${name},QV_TEST_GROUP_SOURCES>,\n>
{nullptr, nullptr},
};
} // namespace
const Source* sources() { return kSources; }
} // namespace qv::testing::groups
")
  add_executable(${name} ${CMAKE_SOURCE_DIR}/tests/support/group_main.cpp ${_table})
  set_source_files_properties(${CMAKE_SOURCE_DIR}/tests/support/group_main.cpp ${_table}
    PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  target_link_libraries(${name} PRIVATE qv_testsupport GTest::gtest GTest::gmock)
  _qv_test_flags(${name})
  add_test(NAME ${name}_cases_lie_in_a_registration COMMAND ${name} --qv_check_groups)
  set_tests_properties(${name}_cases_lie_in_a_registration PROPERTIES LABELS unit TIMEOUT 60)
endfunction()

# qv_test_command(<name> <out-var>)
#   The command line that runs registration <name>'s cases with arguments of one's own (add_test):
#   its executable, narrowed to the registration when it is a shared one.
function(qv_test_command name out)
  get_property(bin GLOBAL PROPERTY QV_TEST_EXECUTABLE_OF_${name})
  if(bin)
    set(${out} ${QV_ENV} QV_TEST_GROUP=${name} $<TARGET_FILE:${bin}> PARENT_SCOPE)
  else()
    set(${out} $<TARGET_FILE:${name}> PARENT_SCOPE)
  endif()
endfunction()

# A test's own code (assertion macros, fixtures) is compiled without optimisation: a quarter
# less CPU time for the heaviest test batches, while the code under test, in the module
# libraries, keeps the build type's flags and so its speed in the suite.
# Every case starts its executable afresh: a position-dependent one has none of its own
# relocations to process at each start.
function(_qv_test_flags target)
  target_compile_options(${target} PRIVATE "$<$<CONFIG:Debug>:${QV_TEST_OWN_OPT}>")
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  target_link_options(${target} PRIVATE -no-pie)
endfunction()

# A compile definition on a test executable; on a shared one, a name given two values is refused
# (the sources of one registration would silently get the other's).
function(_qv_test_define target def)
  string(REGEX MATCH "^[A-Za-z_][A-Za-z0-9_]*" _key "${def}")
  get_property(_seen TARGET ${target} PROPERTY QV_TEST_DEFINE_${_key})
  if(DEFINED _seen AND NOT _seen STREQUAL "")
    if(NOT _seen STREQUAL def)
      message(FATAL_ERROR "${target}: ${_key} defined as both ${_seen} and ${def}")
    endif()
    return()
  endif()
  set_property(TARGET ${target} PROPERTY QV_TEST_DEFINE_${_key} "${def}")
  target_compile_definitions(${target} PRIVATE "${def}")
endfunction()

# qv_test_on_mariadb(<name> [FILTER gtest-filter] [TIMEOUT s] [WAITS])
#   The cases of the test binary <name> (or those FILTER matches) registered a second time as
#   "MariaDB.<suite>.<case>": labelled integration, run with QV_TEST_ENGINE=mariadb against the
#   `mariadb` fixture. The binary picks its store engine at run time (support/test_env.hpp), so
#   its sources are compiled once for both engines.
function(qv_test_on_mariadb name)
  cmake_parse_arguments(T "WAITS" "TIMEOUT;FILTER" "" ${ARGN})
  set(_env "QV_TEST_SERVERS_DIR=${QV_TEST_SERVERS_DIR};QV_TEST_ENGINE=mariadb")
  _qv_area_label(_area)
  _qv_cpu_share(_share "${T_WAITS}" mariadb)
  set(_props "LABELS [==[integration;${_area}]==] ENVIRONMENT [==[${_env}]==] FIXTURES_REQUIRED mariadb")
  string(APPEND _props " RESOURCE_GROUPS ${_share}")
  _qv_register_tests(${name} ${name}_MARIADB_TESTS "MariaDB." "${T_FILTER}" "${T_TIMEOUT}" "${_props}")
endfunction()

# _qv_cpu_share(<out> <waits> <engine>)
#   The share of the cores a test's cases keep busy, as CTest resource groups of the `cpu`
#   resource that scripts/test.sh declares with four slots per core: a whole core; half of one on
#   MariaDB, where the case and the server mostly wait on each other (together about half a core
#   for the store's cases); a quarter for a case that mostly waits. PROCESSORS stays apart: it
#   bounds how many tests run beside a browser, not how busy the browser keeps a core. A plain
#   `ctest -j n` without the resource file ignores the groups.
function(_qv_cpu_share out waits engine)
  if(waits)
    set(${out} "cpu:1" PARENT_SCOPE)
  elseif(engine STREQUAL "mariadb")
    set(${out} "cpu:2" PARENT_SCOPE)
  else()
    set(${out} "cpu:4" PARENT_SCOPE)
  endif()
endfunction()

# qv_test_cpu_share(<test>...)
#   A whole core for tests registered with add_test.
function(qv_test_cpu_share)
  _qv_cpu_share(_share "" "")
  set_tests_properties(${ARGN} PROPERTIES RESOURCE_GROUPS ${_share})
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
  get_property(bin GLOBAL PROPERTY QV_TEST_EXECUTABLE_OF_${name})
  if(bin)
    # Discovery and every run go through `env QV_TEST_GROUP=<name>`: the module reads the
    # executor from the target when it is called, so it is set for this call only.
    set_property(TARGET ${bin} PROPERTY CROSSCOMPILING_EMULATOR ${QV_ENV} QV_TEST_GROUP=${name})
    gtest_discover_tests(${bin} ${_args})
    set_property(TARGET ${bin} PROPERTY CROSSCOMPILING_EMULATOR "")
  else()
    gtest_discover_tests(${name} ${_args})
  endif()
  set(_include ${CMAKE_CURRENT_BINARY_DIR}/${list}_props.cmake)
  file(GENERATE OUTPUT ${_include} CONTENT
"if(${list})\n  set_tests_properties(\${${list}} PROPERTIES ${props})\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_include})
endfunction()
