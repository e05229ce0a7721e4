# The eight programs: one source each at the top level, linked with the C
# driver against the system library alone.
set(vorn_programs
  pathkind fdmode readcheck permflip createpair orphanfile charcopy twoident)

foreach(program IN LISTS vorn_programs)
  add_executable(${program} ${PROJECT_SOURCE_DIR}/${program}.cpp)
  vorn_no_cxx_runtime(${program})
endforeach()

# The only program that starts a thread records the threads library too.
target_link_libraries(twoident PRIVATE ${VORN_PTHREAD_NEEDED})

set_property(GLOBAL APPEND PROPERTY VORN_PROGRAM_TARGETS ${vorn_programs})
set_property(GLOBAL APPEND PROPERTY VORN_DEMO_TARGETS ${vorn_programs})
