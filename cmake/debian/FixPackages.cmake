# Run by cpack once the packages are made (CPACK_POST_BUILD_SCRIPTS), for
# what CPack 3.25 writes wrong and has no switch against:
# - it gives every package with a shared object under /usr/lib a postinst
#   and a postrm calling ldconfig; the runtime package activates dpkg's
#   ldconfig trigger instead (its triggers file), so those two go;
# - the md5sums of a -dbgsym package name the files by their path in the
#   build directory, and it has no /usr/share/doc entry: the sums are made
#   again (the debug files, not programs, read-only for all but root), and
#   /usr/share/doc/<package>-dbgsym links to the directory of the
#   package it depends on, as Debian's own debug packages do.
# Each package is unpacked and built again from the same tree by dpkg-deb.
function(kest_repack deb)
  get_filename_component(name "${deb}" NAME)
  string(REGEX REPLACE "_.*" "" package "${name}")
  if(NOT package STREQUAL CPACK_KEST_RUNTIME_PACKAGE AND NOT package MATCHES "-dbgsym$")
    return()
  endif()
  set(tree "${CPACK_TOPLEVEL_DIRECTORY}/kest-repack/${package}")
  file(REMOVE_RECURSE "${tree}")
  file(MAKE_DIRECTORY "${CPACK_TOPLEVEL_DIRECTORY}/kest-repack")
  execute_process(COMMAND dpkg-deb -R "${deb}" "${tree}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "dpkg-deb -R ${deb} failed")
  endif()
  if(package STREQUAL CPACK_KEST_RUNTIME_PACKAGE)
    file(REMOVE "${tree}/DEBIAN/postinst" "${tree}/DEBIAN/postrm")
  else()
    string(REGEX REPLACE "-dbgsym$" "" owner "${package}")
    file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${tree}" "${tree}/usr/*")
    list(SORT files)
    set(sums "")
    foreach(f IN LISTS files)
      file(CHMOD "${tree}/${f}" FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
      file(MD5 "${tree}/${f}" sum)
      string(APPEND sums "${sum}  ${f}\n")
    endforeach()
    file(WRITE "${tree}/DEBIAN/md5sums" "${sums}")
    file(MAKE_DIRECTORY "${tree}/usr/share/doc")
    file(CREATE_LINK "${owner}" "${tree}/usr/share/doc/${package}" SYMBOLIC)
  endif()
  execute_process(COMMAND dpkg-deb --root-owner-group -Zgzip -b "${tree}" "${deb}"
    OUTPUT_QUIET RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "dpkg-deb -b ${tree} ${deb} failed")
  endif()
  file(REMOVE_RECURSE "${tree}")
endfunction()

foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  kest_repack("${deb}")
endforeach()
