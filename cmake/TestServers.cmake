# Test servers (Dovecot, SMTP, MariaDB) as CTest fixtures, started by scripts/test-servers/ on
# loopback. A test that needs one lists it in qv_test(... FIXTURES dovecot smtp mariadb); the start
# scripts write ${QV_TEST_SERVERS_DIR}/servers.env, which tests/support/test_servers.hpp reads.
#
# Ports are QV_TEST_PORT_BASE + the last three digits of the well-known port:
#   +24 LMTP  +25 SMTP plain  +143 IMAP  +306 MariaDB  +465 SMTPS  +587 SMTP STARTTLS  +993 IMAPS
# The block comes from -DQV_TEST_PORT_BASE=n or the environment's QV_TEST_PORT_BASE (which, when
# set, replaces the cached one), and must lie outside the kernel's ephemeral port range.
# A refused block from the environment is not kept in the cache.
include(PortBlock)
set(_qv_port_doc "First port of the loopback block the test servers use (base+24 .. base+993)")
set(QV_TEST_PORT_BASE 24000 CACHE STRING "${_qv_port_doc}")
if(NOT "$ENV{QV_TEST_PORT_BASE}" STREQUAL "")
  qv_check_port_block("$ENV{QV_TEST_PORT_BASE}" /proc/sys/net/ipv4/ip_local_port_range)
  set(QV_TEST_PORT_BASE "$ENV{QV_TEST_PORT_BASE}" CACHE STRING "${_qv_port_doc}" FORCE)
else()
  qv_check_port_block("${QV_TEST_PORT_BASE}" /proc/sys/net/ipv4/ip_local_port_range)
endif()

set(QV_TEST_SERVERS_DIR ${CMAKE_BINARY_DIR}/test-servers)
set(_qv_servers_scripts ${CMAKE_SOURCE_DIR}/scripts/test-servers)

# A test binary run by hand finds the build tree's servers.env without QV_TEST_SERVERS_DIR.
# (tests/support is added before this file is included, hence set from here.)
if(TARGET qv_testsupport)
  target_compile_definitions(qv_testsupport PRIVATE QV_TEST_SERVERS_DEFAULT_DIR="${QV_TEST_SERVERS_DIR}")
endif()

# qv_server_fixture(<name> [REQUIRES <fixture>...])
#   servers.<name>.start / servers.<name>.stop as FIXTURES_SETUP / FIXTURES_CLEANUP <name>.
function(qv_server_fixture name)
  cmake_parse_arguments(F "" "" "REQUIRES" ${ARGN})
  set(_env "QV_TEST_SERVERS_DIR=${QV_TEST_SERVERS_DIR};QV_TEST_PORT_BASE=${QV_TEST_PORT_BASE}")
  # Through bash, so a checkout that lost the executable bits still works.
  add_test(NAME servers.${name}.start COMMAND bash ${_qv_servers_scripts}/start-${name}.sh)
  add_test(NAME servers.${name}.stop COMMAND bash ${_qv_servers_scripts}/stop-${name}.sh)
  set_tests_properties(servers.${name}.start PROPERTIES
    FIXTURES_SETUP ${name} LABELS integration ENVIRONMENT "${_env}" TIMEOUT 90)
  set_tests_properties(servers.${name}.stop PROPERTIES
    FIXTURES_CLEANUP ${name} LABELS integration ENVIRONMENT "${_env}" TIMEOUT 60)
  if(F_REQUIRES)
    set_tests_properties(servers.${name}.start PROPERTIES FIXTURES_REQUIRED "${F_REQUIRES}")
    foreach(_req IN LISTS F_REQUIRES)
      # Ordering only: stop this server before the one it leans on.
      set_property(TEST servers.${_req}.stop APPEND PROPERTY DEPENDS servers.${name}.stop)
    endforeach()
  endif()
endfunction()

qv_server_fixture(dovecot)
qv_server_fixture(smtp REQUIRES dovecot)
qv_server_fixture(mariadb)
