# Manual pages of the installed programs, made at build time by help2man from
# each program's --help, gzipped into share/man/man1. KEST_MAN_PAGES is AUTO
# (made when help2man is found, otherwise left out with a status line), ON (a
# missing help2man stops the configure; the package preset asks for it, since
# the tools package must carry them) or OFF. Only with the tools built, and
# not when cross-compiling: help2man runs the programs it describes.
set(KEST_MAN_PAGES AUTO CACHE STRING "the tools' manual pages, made with help2man (AUTO, ON or OFF)")
set_property(CACHE KEST_MAN_PAGES PROPERTY STRINGS AUTO ON OFF)
string(TOUPPER "${KEST_MAN_PAGES}" kest_man_pages_mode)
set(KEST_BUILD_MAN_PAGES OFF)
if(KEST_BUILD_TOOLS AND NOT kest_man_pages_mode STREQUAL "OFF")
  find_program(KEST_HELP2MAN help2man)
  find_program(KEST_GZIP gzip)
  if(CMAKE_CROSSCOMPILING)
    set(kest_man_missing "a native build (help2man runs the programs)")
  elseif(NOT KEST_HELP2MAN)
    set(kest_man_missing "help2man (Debian package help2man)")
  elseif(NOT KEST_GZIP)
    set(kest_man_missing "gzip (Debian package gzip)")
  endif()
  if(NOT kest_man_missing)
    set(KEST_BUILD_MAN_PAGES ON)
  elseif(kest_man_pages_mode STREQUAL "AUTO")
    message(STATUS "${PROJECT_NAME}: the tools' manual pages left out: need ${kest_man_missing}")
  else()
    message(FATAL_ERROR "${PROJECT_NAME}: KEST_MAN_PAGES is ON, but the tools' manual pages need "
                        "${kest_man_missing}; install it or configure with -DKEST_MAN_PAGES=OFF")
  endif()
elseif(kest_man_pages_mode STREQUAL "ON" AND NOT KEST_BUILD_TOOLS)
  message(FATAL_ERROR "${PROJECT_NAME}: KEST_MAN_PAGES is ON, but the tools are not built "
                      "(KEST_BUILD_TOOLS); configure with -DKEST_MAN_PAGES=OFF or build the tools")
endif()

# kest_man_page(TARGET WHATIS): section 1 page of the program TARGET, with
# WHATIS as its NAME line, installed with the tools component. The version is
# given, so that the page does not carry what --version prints about the
# build tree.
function(kest_man_page target whatis)
  if(NOT KEST_BUILD_MAN_PAGES)
    return()
  endif()
  set(page ${PROJECT_BINARY_DIR}/man/${target}.1)
  file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/man)
  add_custom_command(OUTPUT ${page}.gz
    COMMAND ${KEST_HELP2MAN} --no-info --section=1 --version-string=${PROJECT_VERSION}
            "--name=${whatis}" "--source=${PROJECT_NAME} ${PROJECT_VERSION}"
            --output=${page} $<TARGET_FILE:${target}>
    COMMAND ${KEST_GZIP} -n -9 -f ${page}
    DEPENDS ${target}
    COMMENT "Manual page of ${target} (help2man)"
    VERBATIM)
  add_custom_target(${target}_man_page ALL DEPENDS ${page}.gz)
  install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
endfunction()
