# Debian packages (cpack -G DEB): libirc-dev with the headers, the library
# and its package files, libirc<soversion> with the shared library when there
# is one, and quillet.
set(CPACK_PACKAGE_NAME irc)
set(CPACK_PACKAGE_VENDOR "irc developers")
set(CPACK_PACKAGE_CONTACT "irc developers <irc@example.invalid>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY ${PROJECT_DESCRIPTION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)

set(irc_soname_version ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libirc${irc_soname_version})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_DEV_PACKAGE_NAME libirc-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_QUILLET_PACKAGE_NAME quillet)
set(CPACK_DEBIAN_QUILLET_PACKAGE_SECTION net)

# Building against the library needs the headers of its dependencies (fmt in
# every case, the others too for a static library, whose link line names them).
set(irc_dev_depends "libfmt-dev")
if(irc_type STREQUAL "STATIC_LIBRARY")
  string(APPEND irc_dev_depends ", libssl-dev, libicu-dev")
  set(irc_components dev quillet)
else()
  string(PREPEND irc_dev_depends "libirc${irc_soname_version} (= ${PROJECT_VERSION}), ")
  set(irc_components runtime dev quillet)
  # dpkg-shlibdeps does not look into the other packages being built, so it
  # cannot resolve quillet's libirc; the library package brings the rest.
  set(CPACK_DEBIAN_QUILLET_PACKAGE_SHLIBDEPS OFF)
  set(CPACK_DEBIAN_QUILLET_PACKAGE_DEPENDS
    "libirc${irc_soname_version} (= ${PROJECT_VERSION})")
endif()
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS ${irc_dev_depends})
if(NOT TARGET quillet)
  list(REMOVE_ITEM irc_components quillet)
endif()
set(CPACK_COMPONENTS_ALL ${irc_components})
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "IRC client library (shared library)")
set(CPACK_COMPONENT_DEV_DESCRIPTION "IRC client library (development files)")
set(CPACK_COMPONENT_QUILLET_DESCRIPTION "Prints the events of an IRC client as JSON")

include(CPack)
