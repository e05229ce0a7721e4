# What `cmake --install` lays down. Every installed file is relocatable: the
# CMake package and the pkg-config files find their prefix from where they sit,
# and binaries look for libraries relative to themselves, so the tree works
# wherever it is unpacked and names no folder of the machine that built it.
include(CMakePackageConfigHelpers)

set(VORN_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/vorn)
set(VORN_INSTALL_PKGCONFIGDIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
set(VORN_INSTALL_HEADERDIR ${CMAKE_INSTALL_INCLUDEDIR}/vorn)

# Relative hops, computed from the configured layout rather than assumed, so a
# multiarch libdir still resolves.
file(RELATIVE_PATH vorn_bin_to_lib
  ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
file(RELATIVE_PATH vorn_pc_to_prefix
  ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" vorn_pc_to_prefix "${vorn_pc_to_prefix}")

# The libraries. The frame library finds the maintenance library beside it
# whatever the host's own search path is.
install(TARGETS vornmnt vornframe
  EXPORT vornTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
set_target_properties(vornframe PROPERTIES INSTALL_RPATH "$ORIGIN")
# The preload library, beside them, where vorn-run looks for it; it is no
# part of the CMake package, since nothing links it.
install(TARGETS vornpreload LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
set_target_properties(vornpreload PROPERTIES INSTALL_RPATH "$ORIGIN")

install(FILES
    ${PROJECT_SOURCE_DIR}/src/mnt/log/vorn_log.h
    ${PROJECT_SOURCE_DIR}/src/mnt/exception/vorn_exception.h
    ${PROJECT_SOURCE_DIR}/src/mnt/vorn_mnt.h
    ${PROJECT_SOURCE_DIR}/src/frame/vorn_frame.h
  DESTINATION ${VORN_INSTALL_HEADERDIR})

# The programs and the tools run straight from <prefix>/bin.
get_property(vorn_program_targets GLOBAL PROPERTY VORN_PROGRAM_TARGETS)
get_property(vorn_tool_targets GLOBAL PROPERTY VORN_TOOL_TARGETS)
set(vorn_installed_executables ${vorn_program_targets} ${vorn_tool_targets})
if(vorn_installed_executables)
  install(TARGETS ${vorn_installed_executables}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  set_target_properties(${vorn_installed_executables} PROPERTIES
    INSTALL_RPATH "$ORIGIN/${vorn_bin_to_lib}")
endif()

# CMake package: find_package(vorn) gives vorn::mnt and vorn::frame.
install(EXPORT vornTargets
  NAMESPACE vorn::
  DESTINATION ${VORN_INSTALL_CMAKEDIR})
configure_package_config_file(
  ${PROJECT_SOURCE_DIR}/cmake/vornConfig.cmake.in
  ${PROJECT_BINARY_DIR}/vornConfig.cmake
  INSTALL_DESTINATION ${VORN_INSTALL_CMAKEDIR})
write_basic_package_version_file(
  ${PROJECT_BINARY_DIR}/vornConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES
    ${PROJECT_BINARY_DIR}/vornConfig.cmake
    ${PROJECT_BINARY_DIR}/vornConfigVersion.cmake
  DESTINATION ${VORN_INSTALL_CMAKEDIR})

# pkg-config files, anchored on their own folder.
foreach(vorn_pc vornmnt vornframe)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/${vorn_pc}.pc.in
    ${PROJECT_BINARY_DIR}/${vorn_pc}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/${vorn_pc}.pc
    DESTINATION ${VORN_INSTALL_PKGCONFIGDIR})
endforeach()

install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE
  DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The documents the README links to, under the same names relative to it.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs DESTINATION ${CMAKE_INSTALL_DOCDIR}
  FILES_MATCHING PATTERN "*.md")
# The tools' manual pages, beside the tools; man finds them from PATH's bin.
install(FILES ${PROJECT_SOURCE_DIR}/man/vorn-crash.1 ${PROJECT_SOURCE_DIR}/man/vorn-run.1
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# The documents link to the manual pages and the benchmark's notes by their
# places in the tree: copies there keep every link of the installed documents whole.
install(FILES ${PROJECT_SOURCE_DIR}/man/vorn-crash.1 ${PROJECT_SOURCE_DIR}/man/vorn-run.1
  DESTINATION ${CMAKE_INSTALL_DOCDIR}/man)
install(FILES ${PROJECT_SOURCE_DIR}/bench/README.md ${PROJECT_SOURCE_DIR}/bench/log_bench.svg
  DESTINATION ${CMAKE_INSTALL_DOCDIR}/bench)
