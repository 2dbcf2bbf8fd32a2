# Debian packages, one per install component: `cpack -G DEB` in a build
# directory configured with the prefix /usr (`cmake --preset package`)
# writes
#   libkest-gfex-md<soversion>  the shared object and its soname link
#   libkest-gfex-md-dev         headers, CMake package, pkg-config file, the
#                               unversioned link; needs the runtime of its
#                               own version
#   kest-gfex-md-tools          the simulator, the dump host, the feed
#                               service and the stat tool with their manual
#                               pages, the feed service's systemd unit and
#                               sysusers.d file, the Wireshark dissector and
#                               the example configurations
# and, beside them, a -dbgsym package (.ddeb) with the debug information of
# each one that holds programs or the library, which are shipped stripped.
# Their dependencies on system libraries come from dpkg-shlibdeps (Debian
# packages dpkg-dev and file). The library goes into the folder GNUInstallDirs
# gives under /usr, the multiarch one (lib/x86_64-linux-gnu): the install
# rules take that folder when the tree is configured, so a tree configured
# for another prefix does not make packages.
set(kest_runtime_package libkest-gfex-md${PROJECT_VERSION_MAJOR})
set(kest_dev_package libkest-gfex-md-dev)
set(kest_tools_package kest-gfex-md-tools)

set(KEST_PACKAGE_MAINTAINER "Kest Gfex MD maintainers <kest-gfex-md@example.invalid>"
  CACHE STRING "The Maintainer of the Debian packages and their changelog: a name and <an address>")
if(NOT KEST_PACKAGE_MAINTAINER MATCHES "^[^<>]+ <[^<>@ ]+@[^<>@ ]+>$")
  message(FATAL_ERROR "KEST_PACKAGE_MAINTAINER must read 'Name <address>', not '${KEST_PACKAGE_MAINTAINER}'")
endif()

# What every package carries in /usr/share/doc/<package>/: the copyright file
# (machine-readable format; the licence is stated in copyright.in) and the
# changelog, gzip -n -9 as Debian wants.
# The version has no Debian revision, so the packages are native and the
# changelog's name is changelog.gz. Its date is SOURCE_DATE_EPOCH's, else the
# last commit's, so that two builds of one commit carry the same file.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(kest_changelog_epoch $ENV{SOURCE_DATE_EPOCH})
else()
  find_package(Git QUIET)
  if(GIT_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%ct
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE kest_changelog_epoch
      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE kest_git_rc)
    if(NOT kest_git_rc EQUAL 0)
      set(kest_changelog_epoch "")
    endif()
  endif()
endif()
if(kest_changelog_epoch MATCHES "^[0-9]+$")
  set(kest_saved_epoch "$ENV{SOURCE_DATE_EPOCH}")
  set(ENV{SOURCE_DATE_EPOCH} ${kest_changelog_epoch})
  string(TIMESTAMP kest_changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
  set(ENV{SOURCE_DATE_EPOCH} "${kest_saved_epoch}")
else()
  string(TIMESTAMP kest_changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
endif()
string(SUBSTRING "${kest_changelog_date}" 12 4 kest_changelog_year)
set(KEST_PACKAGE_COPYRIGHT "2026-${kest_changelog_year} Kest Gfex MD developers"
  CACHE STRING "The years and holders in the Debian packages' copyright file")
set(kest_debian_dir ${PROJECT_BINARY_DIR}/debian)
configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/copyright.in ${kest_debian_dir}/copyright @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/changelog.in ${kest_debian_dir}/changelog @ONLY)
find_program(KEST_GZIP gzip)
if(KEST_GZIP)
  execute_process(COMMAND ${KEST_GZIP} -n -9 -c ${kest_debian_dir}/changelog
    OUTPUT_FILE ${kest_debian_dir}/changelog.gz RESULT_VARIABLE kest_gzip_rc)
endif()
if(NOT KEST_GZIP OR NOT kest_gzip_rc EQUAL 0)
  set(kest_no_changelog ON)
  file(REMOVE ${kest_debian_dir}/changelog.gz)
endif()
# Only in the packages: a component install (as cpack makes) takes them, a
# plain `cmake --install` does not.
foreach(component IN ITEMS runtime development tools)
  if(component STREQUAL "runtime")
    set(package ${kest_runtime_package})
  elseif(component STREQUAL "development")
    set(package ${kest_dev_package})
  else()
    set(package ${kest_tools_package})
  endif()
  install(FILES ${kest_debian_dir}/copyright ${kest_debian_dir}/changelog.gz OPTIONAL
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package}
    PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
    COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kest-gfex-md)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${KEST_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KEST_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime development)
if(KEST_BUILD_TOOLS)
  list(APPEND CPACK_COMPONENTS_ALL tools)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The tools need the shared object of the runtime package, which is not a
# system library yet: dpkg-shlibdeps finds it in the build directory.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR})
# A shlibs file, so that packages built against the library depend on it.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# Strips every ELF file, its debug information going to <package>-dbgsym.
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)

# The checks cpack makes first, and what is mended in the packages after
# (cmake/debian/FixPackages.cmake).
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/debian/CPackChecks.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/debian/FixPackages.cmake)
set(CPACK_KEST_RUNTIME_PACKAGE ${kest_runtime_package})
set(CPACK_KEST_REFUSAL "")
if(NOT CMAKE_INSTALL_PREFIX MATCHES "^/usr/?$")
  set(CPACK_KEST_REFUSAL "${PROJECT_NAME}: the Debian packages install under /usr, with the library in the folder GNUInstallDirs gives there, but this tree is configured for ${CMAKE_INSTALL_PREFIX} (library folder ${CMAKE_INSTALL_LIBDIR}): make them from a tree configured with -DCMAKE_INSTALL_PREFIX=/usr, e.g. `cmake --preset package`")
elseif(kest_no_changelog)
  set(CPACK_KEST_REFUSAL "${PROJECT_NAME}: the packages' changelog.gz could not be made: needs gzip (Debian package gzip)")
elseif(KEST_BUILD_TOOLS AND NOT KEST_BUILD_MAN_PAGES)
  set(CPACK_KEST_REFUSAL "${PROJECT_NAME}: the tools package carries the tools' manual pages, which this tree does not make: install help2man (Debian package help2man) and configure with -DKEST_MAN_PAGES=ON")
endif()

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${kest_runtime_package})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# dpkg runs ldconfig once, after all packages of a run are unpacked.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/debian/triggers)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Each description: the synopsis line, then the long description.
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
  "Gfex FPGA multicast market-data receive library
Joins the multicast group of an FPGA feed handler on a chosen interface,
busy-polls it on a pinned thread and hands each level-1 or level-2 record,
in place, to the host's callbacks.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME ${kest_dev_package})
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "${kest_runtime_package} (= ${PROJECT_VERSION})")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
  "Gfex market-data receive library: development files
The public headers, the CMake package KestGfexMd and the pkg-config file
kest_gfex_md.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME ${kest_tools_package})
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION net)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "${kest_runtime_package} (>= ${PROJECT_VERSION})")
set(CPACK_COMPONENT_TOOLS_DESCRIPTION
  "Gfex market-data tools: simulator, dump host, feed, stat tool, recorder
kest_gfex_sim sends, captures and replays market-data datagrams;
kest_gfex_dump receives them through the library and prints the records;
kest_gfex_feed receives the feed once and publishes it into a
shared-memory ring for many readers, with a systemd unit and its system
user; kest_gfex_stat shows a ring's publisher and readers;
kest_gfex_record records a ring into rotated pcapng files, with a systemd
unit. With a Wireshark dissector and example configurations.")

include(CPack)
