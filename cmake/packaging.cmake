# Installation layout and the Debian package.
#
#   cmake --install <build> [--prefix <dir>]
#     <prefix>/bin/quarrow
#     <prefix>/bin/quarrow-trace                      (the view of the trace)
#     <prefix>/share/man/man1/quarrow.1.gz
#     <prefix>/share/man/man1/quarrow-trace.1.gz
#     <prefix>/lib/systemd/system/quarrow.service   (not enabled)
#     <prefix>/libexec/quarrow/wait-listening        (the unit's readiness probe)
#     /etc/logrotate.d/quarrow                        (<prefix>/etc/... unless /usr)
#
#   cmake -S . -B build/package -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr
#   cmake --build build/package && (cd build/package && cpack -G DEB)
#     build/package/quarrow_<version>_<arch>.deb
#
# The package installs under the configured prefix, so that the unit's
# ExecStart and the files it ships always agree; a Debian package wants /usr.

include(GNUInstallDirs)

set(quarrow_packaging_dir ${CMAKE_CURRENT_LIST_DIR}/../packaging)
set(quarrow_man_dir ${CMAKE_CURRENT_LIST_DIR}/../man)
cmake_path(NORMAL_PATH quarrow_packaging_dir)
cmake_path(NORMAL_PATH quarrow_man_dir)

# The manual pages (the server's and the trace view's), with the project's
# version in their footers, gzipped the way Debian wants it (-n: no name or
# time stamp, so the package is reproducible).
find_program(QUARROW_GZIP gzip)
set(quarrow_man_outputs)
foreach(page quarrow quarrow-trace)
  set(source ${quarrow_man_dir}/${page}.1)
  file(READ ${source} text)
  string(REGEX REPLACE "\"quarrow [0-9.]+\"" "\"quarrow ${PROJECT_VERSION}\"" text "${text}")
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/man/${page}.1 CONTENT "${text}" @ONLY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
  if(QUARROW_GZIP)
    add_custom_command(
      OUTPUT ${CMAKE_BINARY_DIR}/man/${page}.1.gz
      COMMAND ${QUARROW_GZIP} -9 -n -k -f ${CMAKE_BINARY_DIR}/man/${page}.1
      DEPENDS ${CMAKE_BINARY_DIR}/man/${page}.1
      COMMENT "Compressing the manual page ${page}.1"
      VERBATIM)
    list(APPEND quarrow_man_outputs ${CMAKE_BINARY_DIR}/man/${page}.1.gz)
  else()
    list(APPEND quarrow_man_outputs ${CMAKE_BINARY_DIR}/man/${page}.1)
  endif()
endforeach()
if(QUARROW_GZIP)
  add_custom_target(quarrow_man ALL DEPENDS ${quarrow_man_outputs})
endif()
install(FILES ${quarrow_man_outputs} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The example unit, pointed at the installed executable and probe.
file(READ ${quarrow_packaging_dir}/quarrow.service quarrow_unit_text)
string(REPLACE "ExecStart=/usr/bin/quarrow" "ExecStart=${CMAKE_INSTALL_FULL_BINDIR}/quarrow"
               quarrow_unit_text "${quarrow_unit_text}")
string(REPLACE "ExecStartPost=/usr/libexec/quarrow/wait-listening"
               "ExecStartPost=${CMAKE_INSTALL_FULL_LIBEXECDIR}/quarrow/wait-listening"
               quarrow_unit_text "${quarrow_unit_text}")
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/packaging/quarrow.service CONTENT "${quarrow_unit_text}"
     @ONLY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
                                       ${quarrow_packaging_dir}/quarrow.service)
install(FILES ${CMAKE_BINARY_DIR}/packaging/quarrow.service DESTINATION lib/systemd/system)
install(PROGRAMS ${quarrow_packaging_dir}/wait-listening
        DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/quarrow)

# The trace's logrotate rule goes to the system's /etc when the prefix is
# /usr, as GNUInstallDirs has it, and under the prefix otherwise. Decided at
# install time, since `cmake --install --prefix <dir>` changes the prefix
# after configuring: it must never write the machine's /etc. cpack installs
# with the prefix /usr under DESTDIR, which file(INSTALL) honours.
install(
  CODE "set(quarrow_logrotate ${quarrow_packaging_dir}/quarrow.logrotate)"
  CODE [[
  set(quarrow_etc "${CMAKE_INSTALL_PREFIX}/etc")
  if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    set(quarrow_etc /etc)
  endif()
  file(INSTALL ${quarrow_logrotate} DESTINATION ${quarrow_etc}/logrotate.d RENAME quarrow
       PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
]])

# The Debian package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quarrow)
set(CPACK_PACKAGE_VENDOR "The quarrow developers")
set(CPACK_PACKAGE_CONTACT "The quarrow developers <quarrow@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "small multi-threaded HTTP/1.0 server for static files")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION httpd)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "quarrow serves the files under /var/www over HTTP/1.0 on 127.0.0.1:6666,
one request per connection, with a fixed pool of two handler threads, and
traces every step on standard output. It takes no arguments and stops in
order on SIGINT. An example systemd unit is installed but not enabled.
quarrow-trace shows that trace so that a person can follow it: each line in
the lane of its thread, file contents and requests escaped, and counts of
the connections; it follows the service's trace file across logrotate.")
# The libraries the executable links (libc, libstdc++, libgcc) come from
# dpkg-shlibdeps; adduser makes the service's system user.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${quarrow_packaging_dir}/debian/conffiles
    ${quarrow_packaging_dir}/debian/postinst
    ${quarrow_packaging_dir}/debian/prerm
    ${quarrow_packaging_dir}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
