# A source of a shared test executable opens a namespace of its own before anything else: the
# first namespace at the start of a line is named, and no other source of the executable opens
# the same one first. The executable is built in unity batches, where the anonymous namespaces
# of all files of a batch are one: without this, two files could define the same helper and the
# build would fail far from the cause ("redefinition of '{anonymous}::...'").
#
# qv_check_test_file_namespace(<executable> <source>): a refusal is a configure error naming the
# file (the configure goes on, so every refused file is listed, and then fails).
# As a script: cmake -DQV_CHECK_FILES=a.cpp,b.cpp -P TestFileNamespace.cmake checks those files
# as the sources of one executable.
function(qv_check_test_file_namespace bin src)
  file(STRINGS ${src} _opens REGEX "^namespace[ \t]*[A-Za-z0-9_:]*[ \t]*{")
  set(_rel ${src})
  if(NOT CMAKE_SCRIPT_MODE_FILE)
    file(RELATIVE_PATH _rel ${CMAKE_SOURCE_DIR} ${src})
  endif()
  set(_fix "put the file's code in a namespace of its own, e.g. namespace qv::<area>::<file> { namespace { ... } } (tests/README.md)")
  if(NOT _opens)
    message(SEND_ERROR "${_rel}: no namespace of its own (${bin} is built in unity batches): ${_fix}")
    return()
  endif()
  list(GET _opens 0 _first)
  string(REGEX REPLACE "^namespace[ \t]*([A-Za-z0-9_:]*).*" "\\1" _ns "${_first}")
  if(_ns STREQUAL "")
    message(SEND_ERROR "${_rel}: its first namespace is anonymous (${bin} is built in unity batches): ${_fix}")
    return()
  endif()
  get_property(_owner GLOBAL PROPERTY QV_TEST_FILE_NS_${bin}_${_ns})
  if(_owner AND NOT _owner STREQUAL _rel)
    message(SEND_ERROR "${_rel}: namespace ${_ns} is already the namespace of ${_owner} in ${bin}: ${_fix}")
    return()
  endif()
  set_property(GLOBAL PROPERTY QV_TEST_FILE_NS_${bin}_${_ns} ${_rel})
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  string(REPLACE "," ";" _files "${QV_CHECK_FILES}")
  foreach(_f IN LISTS _files)
    qv_check_test_file_namespace(checked ${_f})
  endforeach()
endif()
