# Read by cpack before it makes the packages (CPACK_PROJECT_CONFIG_FILE): a
# tree that cannot make them as they must be says why, instead of packaging
# the wrong layout.
if(CPACK_KEST_REFUSAL)
  message(FATAL_ERROR "${CPACK_KEST_REFUSAL}")
endif()
