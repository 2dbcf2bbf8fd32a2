# The xdp receive mode: the XDP program (C, built with clang for the BPF
# target), its instructions embedded into the library by kest_xdp_embed, and
# the AF_XDP socket modules. KEST_WITH_XDP: AUTO (the default) builds the mode
# when the tools are there and says so when they are not; ON makes a missing
# tool an error; OFF leaves the mode out. A library without the mode fails a
# start that asks for it. Nothing of this adds to the library's NEEDED list:
# the mode uses the kernel's own interfaces only.
set(KEST_WITH_XDP AUTO CACHE STRING "the xdp receive mode of the library (AUTO, ON or OFF)")
set_property(CACHE KEST_WITH_XDP PROPERTY STRINGS AUTO ON OFF)
string(TOUPPER "${KEST_WITH_XDP}" kest_xdp_value)

set(KEST_XDP_ENABLED OFF)
if(kest_xdp_value STREQUAL "OFF")
  message(STATUS "${PROJECT_NAME}: xdp receive mode left out (KEST_WITH_XDP=OFF): receive_mode=xdp fails the start")
else()
  set(KEST_MISSING_XDP "")
  find_program(KEST_BPF_CLANG NAMES clang clang-16 clang-15 clang-14)
  find_path(KEST_BPF_HELPERS_INCLUDE bpf/bpf_helpers.h)
  find_path(KEST_LINUX_XDP_INCLUDE linux/if_xdp.h)
  foreach(found KEST_BPF_CLANG KEST_BPF_HELPERS_INCLUDE KEST_LINUX_XDP_INCLUDE)
    if(${found})
      set(kest_have_${found} ON)
    else()
      set(kest_have_${found} OFF)
    endif()
  endforeach()
  kest_part_needs(XDP kest_have_KEST_BPF_CLANG "clang for the BPF target" clang)
  kest_part_needs(XDP kest_have_KEST_BPF_HELPERS_INCLUDE "bpf/bpf_helpers.h" libbpf-dev)
  kest_part_needs(XDP kest_have_KEST_LINUX_XDP_INCLUDE "linux/if_xdp.h" linux-libc-dev)
  # The BPF target has no multiarch folder of its own: asm/ comes from the
  # host's (/usr/include/x86_64-linux-gnu on Debian).
  set(kest_multiarch "${CMAKE_LIBRARY_ARCHITECTURE}")
  if(NOT kest_multiarch)
    execute_process(COMMAND gcc -dumpmachine OUTPUT_VARIABLE kest_multiarch OUTPUT_STRIP_TRAILING_WHITESPACE
                    ERROR_QUIET)
  endif()
  if(KEST_MISSING_XDP)
    list(JOIN KEST_MISSING_XDP ", " kest_xdp_missing)
    if(kest_xdp_value STREQUAL "AUTO")
      message(STATUS "${PROJECT_NAME}: xdp receive mode left out: needs ${kest_xdp_missing}; "
                     "receive_mode=xdp fails the start")
    else()
      message(FATAL_ERROR "${PROJECT_NAME}: KEST_WITH_XDP is ON, but the xdp receive mode needs ${kest_xdp_missing}; "
                          "install it or configure with -DKEST_WITH_XDP=OFF")
    endif()
  else()
    set(KEST_XDP_ENABLED ON)
  endif()
endif()

# The mode's three parts: the frame checks, the program, the socket (with
# the interface's facts and the fork handling beside it).
target_sources(kest_gfex_md_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/XdpFrame.cpp
  ${CMAKE_CURRENT_LIST_DIR}/XdpProgram.cpp
  ${CMAKE_CURRENT_LIST_DIR}/XdpSocket.cpp
  ${CMAKE_CURRENT_LIST_DIR}/XdpInterface.cpp
  ${CMAKE_CURRENT_LIST_DIR}/XdpFork.cpp)
if(KEST_XDP_ENABLED)
  message(STATUS "${PROJECT_NAME}: library with the xdp receive mode (${KEST_BPF_CLANG})")
  set(kest_xdp_source ${CMAKE_CURRENT_LIST_DIR}/kest_xdp.bpf.c)
  set(kest_xdp_object ${CMAKE_CURRENT_BINARY_DIR}/kest_xdp.bpf.o)
  set(kest_xdp_header ${CMAKE_CURRENT_BINARY_DIR}/xdp/kest_xdp_program.h)
  # A host tool: no sanitizer, whatever the build's flags.
  add_executable(kest_xdp_embed ${CMAKE_CURRENT_LIST_DIR}/XdpEmbed.cpp)
  target_compile_options(kest_xdp_embed PRIVATE -Wall -Wextra -fno-sanitize=all)
  target_link_options(kest_xdp_embed PRIVATE -fno-sanitize=all)
  add_custom_command(
    OUTPUT ${kest_xdp_object}
    COMMAND ${KEST_BPF_CLANG} -O2 -g0 -target bpf -Wall -Wextra -Werror
            -I/usr/include/${kest_multiarch} -I${KEST_BPF_HELPERS_INCLUDE}
            -c ${kest_xdp_source} -o ${kest_xdp_object}
    DEPENDS ${kest_xdp_source}
    COMMENT "Building the XDP program for the BPF target"
    VERBATIM)
  add_custom_command(
    OUTPUT ${kest_xdp_header}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/xdp
    COMMAND kest_xdp_embed ${kest_xdp_object} ${kest_xdp_header}
    DEPENDS kest_xdp_embed ${kest_xdp_object}
    COMMENT "Embedding the XDP program's instructions"
    VERBATIM)
  target_sources(kest_gfex_md_core PRIVATE ${kest_xdp_header})
  target_include_directories(kest_gfex_md_core PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/xdp)
  target_compile_definitions(kest_gfex_md_core PUBLIC KEST_WITH_XDP=1)
endif()
