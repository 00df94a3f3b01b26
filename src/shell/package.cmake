# The desktop side of an install: a menu entry and its icon beside the launcher folder, and a
# Debian package of the whole install (cpack -G DEB in the build folder).
#
# The launcher folder is <prefix>/bin (the game root is <prefix>); the menu entry goes to
# <prefix>/share/applications. The package installs under /opt/launcher and links its menu
# entry into /usr/share/applications.

# The entry names the installed executable, so it is written when installing (--prefix counts).
install(CODE "
  set(LAUNCHER_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  configure_file(\"${CMAKE_CURRENT_SOURCE_DIR}/launcher.desktop.in\"
                 \"${CMAKE_CURRENT_BINARY_DIR}/qv-launcher.desktop\" @ONLY)
")
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/qv-launcher.desktop DESTINATION share/applications)
install(FILES ${CMAKE_SOURCE_DIR}/resources/icon.png
        DESTINATION share/icons/hicolor/64x64/apps RENAME qv-launcher.png)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME qv-launcher)
set(CPACK_PACKAGE_VENDOR "launcher developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Game launcher: downloads, patches and starts the game")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /opt/launcher)
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX ${CPACK_PACKAGING_INSTALL_PREFIX})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "launcher developers <launcher@localhost>")
set(CPACK_DEBIAN_PACKAGE_SECTION games)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libwebkit2gtk-4.1-0, libgtk-3-0, libtorrent-rasterbar2.0, libcurl4, libxml2, libprotobuf-lite32, libboost-system1.74.0, libbz2-1.0, liblzma5, zlib1g, libssl3")
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/deb-postinst.in ${CMAKE_CURRENT_BINARY_DIR}/postinst @ONLY)
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/deb-prerm.in ${CMAKE_CURRENT_BINARY_DIR}/prerm @ONLY)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_BINARY_DIR}/postinst ${CMAKE_CURRENT_BINARY_DIR}/prerm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR}/packages)
include(CPack)
