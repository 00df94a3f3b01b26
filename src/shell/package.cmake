# The desktop side of an install and the Debian package.
#
# `cmake --install build --prefix DIR`: the launcher folder is DIR/bin (the game root of this
# portable copy is DIR); the menu entry, icons and AppStream metadata go to DIR/share.
#
# LAUNCHER_SYSTEM_INSTALL (the release preset; what `cpack -G DEB` packages): the launcher folder
# is /opt/launcher/bin, read-only for players, whose games go to their own data folders; the menu
# entry, icons, metadata and documents are files of the package under /usr/share.
option(LAUNCHER_SYSTEM_INSTALL "Desktop files and documents under /usr/share (the package)" OFF)

set(LAUNCHER_PACKAGE_NAME qv-launcher CACHE STRING "Debian package name")
set(LAUNCHER_PACKAGE_VENDOR "QV Launcher Developers" CACHE STRING "Who makes the launcher")
set(LAUNCHER_PACKAGE_MAINTAINER "QV Launcher Maintainers <maintainers@qv.net>"
    CACHE STRING "The package's Maintainer field")

# The application id is kept in one place, the header the code uses.
file(STRINGS ${CMAKE_CURRENT_SOURCE_DIR}/app_id.hpp app_id_line REGEX "kAppId = \"[^\"]+\"")
string(REGEX REPLACE ".*kAppId = \"([^\"]+)\".*" "\\1" LAUNCHER_APP_ID "${app_id_line}")
if(NOT LAUNCHER_APP_ID)
  message(FATAL_ERROR "no kAppId in src/shell/app_id.hpp")
endif()

if(LAUNCHER_SYSTEM_INSTALL)
  set(launcher_share /usr/share)
  set(launcher_doc /usr/share/doc/${LAUNCHER_PACKAGE_NAME})
else()
  set(launcher_share share)
  set(launcher_doc share/doc/${LAUNCHER_PACKAGE_NAME})
endif()

# The menu entry names the installed executable, so it is written when installing (--prefix
# counts). A system install names its icon by theme name; a copy elsewhere by its path.
if(LAUNCHER_SYSTEM_INSTALL)
  set(launcher_icon "${LAUNCHER_APP_ID}")
else()
  set(launcher_icon "\${CMAKE_INSTALL_PREFIX}/share/icons/hicolor/scalable/apps/${LAUNCHER_APP_ID}.svg")
endif()
install(CODE "
  set(LAUNCHER_APP_ID \"${LAUNCHER_APP_ID}\")
  set(LAUNCHER_EXEC \"\${CMAKE_INSTALL_PREFIX}/bin/launcher\")
  set(LAUNCHER_ICON \"${launcher_icon}\")
  configure_file(\"${CMAKE_CURRENT_SOURCE_DIR}/net.qv.Launcher.desktop.in\"
                 \"${CMAKE_CURRENT_BINARY_DIR}/${LAUNCHER_APP_ID}.desktop\" @ONLY)
")
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${LAUNCHER_APP_ID}.desktop
        DESTINATION ${launcher_share}/applications)
foreach(size 48 64 128 256)
  install(FILES ${CMAKE_SOURCE_DIR}/resources/icons/net.qv.Launcher-${size}.png
          DESTINATION ${launcher_share}/icons/hicolor/${size}x${size}/apps
          RENAME ${LAUNCHER_APP_ID}.png)
endforeach()
install(FILES ${CMAKE_SOURCE_DIR}/resources/icons/net.qv.Launcher.svg
        DESTINATION ${launcher_share}/icons/hicolor/scalable/apps RENAME ${LAUNCHER_APP_ID}.svg)
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/net.qv.Launcher.metainfo.xml.in
               ${CMAKE_CURRENT_BINARY_DIR}/${LAUNCHER_APP_ID}.metainfo.xml @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${LAUNCHER_APP_ID}.metainfo.xml
        DESTINATION ${launcher_share}/metainfo)

# The package's documents: copyright, the compressed changelog, the font licence.
set(CPACK_PACKAGE_NAME ${LAUNCHER_PACKAGE_NAME})
set(LAUNCHER_PACKAGE_VENDOR ${LAUNCHER_PACKAGE_VENDOR})
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/copyright.in ${CMAKE_CURRENT_BINARY_DIR}/copyright @ONLY)
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/changelog.in ${CMAKE_CURRENT_BINARY_DIR}/changelog @ONLY)
execute_process(COMMAND gzip -9nc ${CMAKE_CURRENT_BINARY_DIR}/changelog
                OUTPUT_FILE ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz COMMAND_ERROR_IS_FATAL ANY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/copyright ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz
              ${CMAKE_SOURCE_DIR}/resources/FONT-LICENSE.txt
        DESTINATION ${launcher_doc})

# cpack -G DEB (in the build folder): the package and its -dbgsym package with the debug symbols.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_VENDOR ${LAUNCHER_PACKAGE_VENDOR})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "game launcher: downloads, patches and starts the game")
set(CPACK_PACKAGE_DESCRIPTION
    "The launcher shows the game vendor's page in its own window. Through it\n"
    "the page downloads the game over BitTorrent or plain HTTP, applies the\n"
    "vendor's patch archives, starts the game client and talks to the game\n"
    "service. Each player's game is kept in that player's own data folder.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /opt/launcher)
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX ${CPACK_PACKAGING_INSTALL_PREFIX})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${LAUNCHER_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION games)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Dependencies from the binaries themselves (dpkg-shlibdeps). The bridge library is loaded with
# dlopen, so nothing links against it.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Stripped binaries; their debug symbols go to the -dbgsym package (CPack splits and strips them
# itself, so the files must reach it unstripped: no CPACK_STRIP_FILES).
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR}/packages)
include(CPack)
