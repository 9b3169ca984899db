# The Debian package (CPack's DEB generator): `cpack --config
# build/linux/CPackConfig.cmake`, or tools/release/linux.sh, writes
# lumora_<version>_amd64.deb from what `cmake --install` puts under /usr.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME lumora)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_CONTACT "${LUMORA_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${LUMORA_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${LUMORA_PROJECT_URL}")
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The README's opening.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "desktop companion for a web music service")
set(CPACK_PACKAGE_DESCRIPTION "A desktop companion for a web music service: the service's pages in a
native webview window, plus what a web page cannot do on its own: a tray
icon, a mini player, the desktop's media controls and starting at login.")
# The libraries from the binary (dpkg-shlibdeps; libsoup, the HTTP client's,
# among them), and the programs Lumora runs: xdg-open when GIO cannot open an
# address, bwrap and xdg-dbus-proxy for WebKit's sandbox.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "xdg-utils, bubblewrap, xdg-dbus-proxy")
# What ships has no debugging sections; the build tree's program keeps them.
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Only the program's own install rules.
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};ALL;/")
include(CPack)
