# qv_toolkit_stubs(<list file> <output .S> <output declarations .inc> [PREFIX <p>])
# One entry per listed function: the function jumps through its slot; the slot first holds a
# lazy entry that asks <p>_resolve(index) for the real address, which fills every slot (the
# slots are <p>_slots). <p> is qv_toolkit unless given: each library loaded this way has its own.
# The .inc declares <p>_slots and <p>_resolve, and kNames (the names in slot order) in an
# unnamed namespace, for the one file that defines <p>_resolve.
function(qv_toolkit_stubs list_file out_asm out_names)
  cmake_parse_arguments(S "" "PREFIX" "" ${ARGN})
  if(NOT S_PREFIX)
    set(S_PREFIX qv_toolkit)
  endif()
  file(STRINGS ${list_file} _lines)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${list_file})
  set(_names "")
  foreach(_l IN LISTS _lines)
    string(STRIP "${_l}" _l)
    if(_l STREQUAL "" OR _l MATCHES "^#")
      continue()
    endif()
    if(NOT _l MATCHES "^[A-Za-z_][A-Za-z0-9_]*$")
      message(FATAL_ERROR "${list_file}: not a function name: '${_l}'")
    endif()
    list(APPEND _names ${_l})
  endforeach()
  set(_asm "// Generated from ${list_file}.\n    .text\n")
  set(_slots "    .data\n    .p2align 3\n    .globl ${S_PREFIX}_slots\n    .hidden ${S_PREFIX}_slots\n${S_PREFIX}_slots:\n")
  set(_inc "// Generated from ${list_file}.\n#include <array>\n#include <cstdint>\n\n"
    "extern \"C\" {\nextern void* ${S_PREFIX}_slots[];\n"
    "void* ${S_PREFIX}_resolve(uint64_t index) __attribute__((visibility(\"hidden\")));\n}\n\n"
    "namespace {\nconstexpr std::array kNames = {\n")
  set(_i 0)
  foreach(_n IN LISTS _names)
    math(EXPR _off "${_i} * 8")
    string(APPEND _asm
      "    .globl ${_n}\n    .hidden ${_n}\n    .type ${_n}, @function\n    .p2align 4\n"
      "${_n}:\n    jmp *${S_PREFIX}_slots+${_off}(%rip)\n    .size ${_n}, .-${_n}\n"
      "${S_PREFIX}_lazy_${_i}:\n    pushq $${_i}\n    jmp ${S_PREFIX}_lazy_common\n")
    string(APPEND _slots "    .quad ${S_PREFIX}_lazy_${_i}\n")
    string(APPEND _inc "\"${_n}\",\n")
    math(EXPR _i "${_i} + 1")
  endforeach()
  # The lazy entry keeps every argument register (integer and vector) across the resolve, then
  # jumps to the real function as if it had been called directly.
  string(APPEND _asm [=[
    .p2align 4
@S_PREFIX@_lazy_common:
    pushq %rdi
    pushq %rsi
    pushq %rdx
    pushq %rcx
    pushq %r8
    pushq %r9
    pushq %rax
    subq $136, %rsp
    movdqu %xmm0, 0(%rsp)
    movdqu %xmm1, 16(%rsp)
    movdqu %xmm2, 32(%rsp)
    movdqu %xmm3, 48(%rsp)
    movdqu %xmm4, 64(%rsp)
    movdqu %xmm5, 80(%rsp)
    movdqu %xmm6, 96(%rsp)
    movdqu %xmm7, 112(%rsp)
    movq 192(%rsp), %rdi
    call @S_PREFIX@_resolve
    movq %rax, %r11
    movdqu 0(%rsp), %xmm0
    movdqu 16(%rsp), %xmm1
    movdqu 32(%rsp), %xmm2
    movdqu 48(%rsp), %xmm3
    movdqu 64(%rsp), %xmm4
    movdqu 80(%rsp), %xmm5
    movdqu 96(%rsp), %xmm6
    movdqu 112(%rsp), %xmm7
    addq $136, %rsp
    popq %rax
    popq %r9
    popq %r8
    popq %rcx
    popq %rdx
    popq %rsi
    popq %rdi
    addq $8, %rsp
    jmp *%r11
]=])
  string(APPEND _asm "${_slots}")
  string(APPEND _asm "    .section .note.GNU-stack,\"\",@progbits\n")
  file(CONFIGURE OUTPUT ${out_asm} CONTENT "${_asm}" @ONLY)
  string(APPEND _inc "};\n}  // namespace\n")
  file(CONFIGURE OUTPUT ${out_names} CONTENT "${_inc}" @ONLY)
endfunction()
