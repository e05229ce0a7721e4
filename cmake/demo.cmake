# `cmake --workflow --preset demo` builds this target, which shows the system at work.
# Each part of the tree adds what its piece of the demo runs to VORN_DEMO_TARGETS.
get_property(vorn_demo_targets GLOBAL PROPERTY VORN_DEMO_TARGETS)
add_custom_target(demo
  COMMAND ${CMAKE_COMMAND} -E env VORN_BUILD=${CMAKE_BINARY_DIR}
          bash ${PROJECT_SOURCE_DIR}/scripts/demo.sh
  USES_TERMINAL
  VERBATIM)
if(vorn_demo_targets)
  add_dependencies(demo ${vorn_demo_targets})
endif()
