# Debian packages, one per install component: `cpack -G DEB` in a build
# directory writes
#   libkest-gfex-md<soversion>  the shared object and its soname link
#   libkest-gfex-md-dev         headers, CMake package, pkg-config file, the
#                               unversioned link; needs the runtime of its
#                               own version
#   kest-gfex-md-tools          the simulator, the dump host, the Wireshark
#                               dissector and an example configuration
# Their dependencies on system libraries come from dpkg-shlibdeps (Debian
# packages dpkg-dev and file).
set(kest_runtime_package libkest-gfex-md${PROJECT_VERSION_MAJOR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kest-gfex-md)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "kest_gfex_md developers")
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

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${kest_runtime_package})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# Each description: the synopsis line, then the long description.
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
  "Gfex FPGA multicast market-data receive library
Joins the multicast group of an FPGA feed handler on a chosen interface,
busy-polls it on a pinned thread and hands each level-1 or level-2 record,
in place, to the host's callbacks.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libkest-gfex-md-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "${kest_runtime_package} (= ${PROJECT_VERSION})")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
  "Gfex market-data receive library: development files
The public headers, the CMake package KestGfexMd and the pkg-config file
kest_gfex_md.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME kest-gfex-md-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION net)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "${kest_runtime_package} (>= ${PROJECT_VERSION})")
set(CPACK_COMPONENT_TOOLS_DESCRIPTION
  "Gfex market-data feed simulator and dump host
kest_gfex_sim sends, captures and replays market-data datagrams;
kest_gfex_dump receives them through the library and prints the records.
With a Wireshark dissector and an example configuration.")

include(CPack)
