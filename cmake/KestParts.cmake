# The parts built beside the library: tests, tools, benchmark, fuzz targets.
#
# Each KEST_BUILD_<PART> is AUTO, ON or OFF. AUTO builds the part when what it
# needs is found and otherwise leaves it out with one status line naming the
# Debian package; ON turns a missing need into a configure error; OFF leaves
# the part out. Once kest_resolve_parts has run, KEST_BUILD_<PART> reads ON or
# OFF, so the rest of the build tests it as a plain switch.

# kest_part(PART DOC DEFAULT)
function(kest_part part doc default)
  set(KEST_BUILD_${part} "${default}" CACHE STRING "${doc} (AUTO, ON or OFF)")
  set_property(CACHE KEST_BUILD_${part} PROPERTY STRINGS AUTO ON OFF)
  string(TOUPPER "${KEST_BUILD_${part}}" value)
  if(value STREQUAL "AUTO")
    set(KEST_WANT_${part} ON PARENT_SCOPE)
  elseif(KEST_BUILD_${part})
    set(KEST_WANT_${part} ON PARENT_SCOPE)
  else()
    set(KEST_WANT_${part} OFF PARENT_SCOPE)
  endif()
  set(KEST_DOC_${part} "${doc}" PARENT_SCOPE)
  set(KEST_MISSING_${part} "" PARENT_SCOPE)
endfunction()

# kest_part_needs(PART FOUND WHAT PACKAGE...): PART needs WHAT, found when the
# variable FOUND is true, provided by the Debian package(s) PACKAGE.
function(kest_part_needs part found what)
  if(NOT ${found})
    list(LENGTH ARGN count)
    list(JOIN ARGN ", " packages)
    if(count GREATER 1)
      set(packages "Debian packages ${packages}")
    else()
      set(packages "Debian package ${packages}")
    endif()
    list(APPEND KEST_MISSING_${part} "${what} (${packages})")
    set(KEST_MISSING_${part} "${KEST_MISSING_${part}}" PARENT_SCOPE)
  endif()
endfunction()

# kest_resolve_parts(PART...): decides every part and reports what is built.
function(kest_resolve_parts)
  set(built library)
  foreach(part IN LISTS ARGN)
    string(TOUPPER "${KEST_BUILD_${part}}" value)
    string(TOLOWER "${part}" name)
    set(enabled ${KEST_WANT_${part}})
    if(enabled AND KEST_MISSING_${part})
      list(JOIN KEST_MISSING_${part} ", " missing)
      if(value STREQUAL "AUTO")
        message(STATUS "${PROJECT_NAME}: ${name} left out (${KEST_DOC_${part}}): needs ${missing}")
        set(enabled OFF)
      else()
        message(FATAL_ERROR "${PROJECT_NAME}: KEST_BUILD_${part} is ON, but ${name} needs ${missing}; "
                            "install it or configure with -DKEST_BUILD_${part}=OFF")
      endif()
    endif()
    if(enabled)
      set(KEST_BUILD_${part} ON PARENT_SCOPE)
      list(APPEND built ${name})
    else()
      set(KEST_BUILD_${part} OFF PARENT_SCOPE)
    endif()
  endforeach()
  list(JOIN built ", " built)
  message(STATUS "${PROJECT_NAME}: building ${built}")
endfunction()
