# The xdp receive mode: the XDP program (C, built with clang for the BPF
# target), its instructions embedded into the library by kest_xdp_embed, and
# the AF_XDP socket module. KEST_WITH_XDP: AUTO (the default) builds the mode
# when the tools are there and says so when they are not; ON makes a missing
# tool an error; OFF leaves the mode out. A library without the mode fails a
# start that asks for it. Nothing of this adds to the library's NEEDED list:
# the mode uses the kernel's own interfaces only.
set(KEST_WITH_XDP AUTO CACHE STRING "Build the xdp receive mode: AUTO, ON or OFF")
set_property(CACHE KEST_WITH_XDP PROPERTY STRINGS AUTO ON OFF)

set(KEST_XDP_ENABLED OFF)
if(NOT KEST_WITH_XDP STREQUAL "OFF")
  set(kest_xdp_missing "")
  find_program(KEST_BPF_CLANG NAMES clang clang-16 clang-15 clang-14)
  if(NOT KEST_BPF_CLANG)
    list(APPEND kest_xdp_missing "clang")
  endif()
  find_path(KEST_BPF_HELPERS_INCLUDE bpf/bpf_helpers.h)
  if(NOT KEST_BPF_HELPERS_INCLUDE)
    list(APPEND kest_xdp_missing "libbpf-dev")
  endif()
  find_path(KEST_LINUX_XDP_INCLUDE linux/if_xdp.h)
  if(NOT KEST_LINUX_XDP_INCLUDE)
    list(APPEND kest_xdp_missing "linux-libc-dev")
  endif()
  # The BPF target has no multiarch folder of its own: asm/ comes from the
  # host's (/usr/include/x86_64-linux-gnu on Debian).
  set(kest_multiarch "${CMAKE_LIBRARY_ARCHITECTURE}")
  if(NOT kest_multiarch)
    execute_process(COMMAND gcc -dumpmachine OUTPUT_VARIABLE kest_multiarch OUTPUT_STRIP_TRAILING_WHITESPACE
                    ERROR_QUIET)
  endif()
  if(kest_xdp_missing)
    string(REPLACE ";" ", " kest_xdp_missing_text "${kest_xdp_missing}")
    if(KEST_WITH_XDP STREQUAL "ON")
      message(FATAL_ERROR "KEST_WITH_XDP=ON, but the xdp receive mode needs: ${kest_xdp_missing_text} "
                          "(Debian packages; scripts/install-deps installs them)")
    endif()
    message(STATUS "xdp receive mode: off, missing ${kest_xdp_missing_text} (Debian packages; "
                   "scripts/install-deps installs them); receive_mode=xdp will fail the start")
  else()
    set(KEST_XDP_ENABLED ON)
  endif()
endif()

if(KEST_WITH_XDP STREQUAL "OFF")
  message(STATUS "xdp receive mode: off (KEST_WITH_XDP=OFF); receive_mode=xdp will fail the start")
endif()
target_sources(kest_gfex_md_core PRIVATE ${CMAKE_CURRENT_LIST_DIR}/XdpSocket.cpp)
if(KEST_XDP_ENABLED)
  message(STATUS "xdp receive mode: on (${KEST_BPF_CLANG})")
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
