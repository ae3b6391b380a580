# qv_check_port_block(<base> <range file>): stops the configure when the test servers' ports
# (base+24 .. base+993) leave 1024..65535 or meet the kernel's ephemeral port range (the range
# file, /proc/sys/net/ipv4/ip_local_port_range): outgoing connections take their local ports
# from there, so a server's port would now and then be taken at random.
# Also a script: cmake -DQV_CHECK_BASE=<n> [-DQV_CHECK_RANGE_FILE=<file>] -P PortBlock.cmake
function(qv_check_port_block base range_file)
  if(NOT base MATCHES "^[0-9]+$" OR base LESS 1024 OR base GREATER 64536)
    message(FATAL_ERROR "QV_TEST_PORT_BASE=${base}: need a number from 1024 to 64536")
  endif()
  math(EXPR first "${base} + 24")
  math(EXPR last "${base} + 993")
  if(EXISTS "${range_file}")
    file(READ "${range_file}" range)
    if(range MATCHES "([0-9]+)[ \t]+([0-9]+)")
      set(lo ${CMAKE_MATCH_1})
      set(hi ${CMAKE_MATCH_2})
      if(NOT (last LESS lo OR first GREATER hi))
        math(EXPR below "${lo} - 1000")
        message(FATAL_ERROR "QV_TEST_PORT_BASE=${base}: the test servers' ports ${first}..${last} "
          "lie in the kernel's ephemeral port range ${lo}..${hi} (${range_file}), which outgoing "
          "connections draw their local ports from, so a test server would find its port taken at "
          "random. Pick a base from 1024 to ${below} (or one whose block lies above ${hi}), "
          "e.g. QV_TEST_PORT_BASE=24000.")
      endif()
    endif()
  endif()
  message(STATUS "Test servers' ports: ${first}..${last} (QV_TEST_PORT_BASE=${base})")
endfunction()

if(CMAKE_SCRIPT_MODE_FILE AND DEFINED QV_CHECK_BASE)
  if(NOT DEFINED QV_CHECK_RANGE_FILE)
    set(QV_CHECK_RANGE_FILE /proc/sys/net/ipv4/ip_local_port_range)
  endif()
  qv_check_port_block("${QV_CHECK_BASE}" "${QV_CHECK_RANGE_FILE}")
endif()
