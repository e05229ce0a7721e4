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

# The demo's stand-in for a system logger, which shows twoident's records. It
# is delivered nowhere, so it stays out of bin.
add_executable(demo_syslog_catch EXCLUDE_FROM_ALL ${PROJECT_SOURCE_DIR}/scripts/demo_syslog_catch.cpp)
set_target_properties(demo_syslog_catch PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/demo)
add_dependencies(demo demo_syslog_catch)
