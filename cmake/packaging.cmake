# Debian package: /usr/bin/quarrow, a hardened systemd unit running it as the
# system user quarrow, and /etc/quarrow/quarrow.env as a conffile.
#   cmake --build build && (cd build && cpack -G DEB)
set(_pkg ${PROJECT_SOURCE_DIR}/packaging)

install(TARGETS quarrow RUNTIME DESTINATION bin)
install(FILES ${_pkg}/quarrow.service DESTINATION /lib/systemd/system
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
# 0640 already in the archive; postinst gives it to group quarrow.
install(FILES ${_pkg}/quarrow.env DESTINATION /etc/quarrow
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION share/doc/quarrow
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
# The machine-readable copyright file every Debian package carries.
install(FILES ${_pkg}/debian/copyright DESTINATION share/doc/quarrow
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quarrow)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "quarrow maintainers <quarrow@localhost>")
set(CPACK_PACKAGE_VENDOR quarrow)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "MCP server that exposes one SQL database through nine tools")
set(CPACK_PACKAGE_DESCRIPTION
  "quarrow lets MCP clients (AI assistants, agent hosts) read and change one
SQLite, PostgreSQL or MySQL/MariaDB database through nine tools over HTTP
with Basic authentication. Configure /etc/quarrow/quarrow.env, then enable
quarrow.service.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION database)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://localhost/quarrow")

# Runtime libraries: computed by dpkg-shlibdeps from the binary when it is
# available, otherwise the Debian 12 names of what the binary links.
find_program(_dpkg_shlibdeps dpkg-shlibdeps)
if(_dpkg_shlibdeps)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser | passwd")
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libc6, libstdc++6, libgcc-s1, libsqlite3-0, libpq5, libmariadb3, libsodium23, libfmt9, libboost-json1.81.0, libboost-url1.81.0, adduser | passwd")
endif()
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "postgresql | mariadb-server, sqlite3")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${_pkg}/debian/conffiles ${_pkg}/debian/postinst ${_pkg}/debian/prerm ${_pkg}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
