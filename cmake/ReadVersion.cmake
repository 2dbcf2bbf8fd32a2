# Sets KEST_VERSION (MAJOR.MINOR.PATCH) from the public header. The release
# number is kept there once, so the CMake package, the pkg-config file, the
# shared object's name and the hosts compiled against the header cannot
# disagree. Included before project(); editing the header re-configures.
set(kest_version_header ${CMAKE_CURRENT_LIST_DIR}/../exchange/gfex/network/interface/KestNetGfexMdApi.h)
file(STRINGS ${kest_version_header} kest_version_lines
  REGEX "^#define KEST_GFEX_MD_VERSION_(MAJOR|MINOR|PATCH) +[0-9]+$")
set(KEST_VERSION "")
foreach(part MAJOR MINOR PATCH)
  if(NOT kest_version_lines MATCHES "KEST_GFEX_MD_VERSION_${part} +([0-9]+)")
    message(FATAL_ERROR "KestNetGfexMdApi.h has no KEST_GFEX_MD_VERSION_${part}")
  endif()
  list(APPEND KEST_VERSION ${CMAKE_MATCH_1})
endforeach()
list(JOIN KEST_VERSION "." KEST_VERSION)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${kest_version_header})
