# Install rules: headers, the library, its CMake package and pkg-config file.
include(CMakePackageConfigHelpers)
get_target_property(irc_type irc TYPE)

install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/irc
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  COMPONENT dev
  FILES_MATCHING PATTERN "*.hpp")
install(FILES
    ${PROJECT_BINARY_DIR}/include/irc/version.hpp
    ${PROJECT_BINARY_DIR}/include/irc/export.hpp
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/irc
  COMPONENT dev)

install(TARGETS irc EXPORT ircTargets
  ARCHIVE COMPONENT dev
  LIBRARY COMPONENT runtime NAMELINK_COMPONENT dev
  RUNTIME COMPONENT runtime)

set(irc_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/irc)
install(EXPORT ircTargets
  NAMESPACE irc::
  DESTINATION ${irc_cmake_dir}
  COMPONENT dev)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/ircConfig.cmake.in
  ${PROJECT_BINARY_DIR}/ircConfig.cmake
  INSTALL_DESTINATION ${irc_cmake_dir})
# Before 1.0 every minor release may break the interface.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/ircConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES
    ${PROJECT_BINARY_DIR}/ircConfig.cmake
    ${PROJECT_BINARY_DIR}/ircConfigVersion.cmake
  DESTINATION ${irc_cmake_dir}
  COMPONENT dev)

# A static library brings its own dependencies to the link line; a shared one
# needs only fmt, which the headers use.
if(irc_type STREQUAL "STATIC_LIBRARY")
  set(irc_pc_cflags " -DIRC_STATIC_DEFINE")
else()
  set(irc_pc_cflags "")
endif()
# Relative to the file's own place, so that the prefix can be chosen at
# install time (cmake --install --prefix).
file(RELATIVE_PATH irc_pc_prefix /root/${CMAKE_INSTALL_LIBDIR}/pkgconfig /root)
string(REGEX REPLACE "/$" "" irc_pc_prefix "${irc_pc_prefix}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/irc.pc.in
  ${PROJECT_BINARY_DIR}/irc.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/irc.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
  COMPONENT dev)
