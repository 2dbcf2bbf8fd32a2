# What `cmake --install` puts into a prefix, by component (the Debian
# packages of cmake/Packaging.cmake follow the same split):
#   runtime      the shared object and its soname link
#   development  the public headers, the CMake package, the pkg-config file
#                and the unversioned link
#   tools        the simulator, the dump host, the feed service and the stat
#                tool with their data files, manual pages and the feed
#                service's systemd files (installed from tools/)
include(CMakePackageConfigHelpers)

install(TARGETS kest_gfex_md EXPORT KestGfexMdTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development)
# The API and the records, the ring's file layout, and the message-type codes so that a host or a
# tool can tell the datagrams apart the way the receiver does.
install(FILES
  ${PROJECT_SOURCE_DIR}/exchange/gfex/network/interface/KestNetGfexMdApi.h
  ${PROJECT_SOURCE_DIR}/exchange/gfex/network/interface/KestNetGfexMdStruct.h
  ${PROJECT_SOURCE_DIR}/exchange/gfex/network/interface/KestGfexRing.h
  ${PROJECT_SOURCE_DIR}/exchange/gfex/network/interface/KestGfexRingAccess.h
  ${PROJECT_SOURCE_DIR}/exchange/gfex/network/interface/KestGfexRingReaders.h
  ${PROJECT_SOURCE_DIR}/exchange/gfex/common/FpgaStructCommon.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kest_gfex_md
  COMPONENT development)
install(EXPORT KestGfexMdTargets
  NAMESPACE KestGfexMd::
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/KestGfexMd
  COMPONENT development)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/KestGfexMdConfig.cmake.in
  ${PROJECT_BINARY_DIR}/KestGfexMdConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/KestGfexMd)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/KestGfexMdConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/KestGfexMdConfig.cmake
  ${PROJECT_BINARY_DIR}/KestGfexMdConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/KestGfexMd
  COMPONENT development)
# The prefix is found from the .pc file's own place, so a tree installed with
# `cmake --install --prefix` (or moved) still resolves.
file(RELATIVE_PATH KEST_PC_PREFIX_FROM_PCFILEDIR "${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig" "${CMAKE_INSTALL_PREFIX}")
string(REGEX REPLACE "/$" "" KEST_PC_PREFIX_FROM_PCFILEDIR "${KEST_PC_PREFIX_FROM_PCFILEDIR}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/kest_gfex_md.pc.in ${PROJECT_BINARY_DIR}/kest_gfex_md.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/kest_gfex_md.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
  COMPONENT development)

# Installed programs find the shared object from their own place
# ($ORIGIN/../<libdir>), so an installed or moved tree runs without
# LD_LIBRARY_PATH or an ldconfig run.
file(RELATIVE_PATH kest_bindir_to_libdir "${CMAKE_INSTALL_FULL_BINDIR}" "${CMAKE_INSTALL_FULL_LIBDIR}")
set(KEST_TOOLS_INSTALL_RPATH "$ORIGIN/${kest_bindir_to_libdir}")
