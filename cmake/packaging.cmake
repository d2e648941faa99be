# Installation layout and the Debian package.
#
#   cmake --install <build> [--prefix <dir>]
#     <prefix>/bin/quarrow
#     <prefix>/bin/quarrow-trace                      (the view of the trace)
#     <prefix>/share/man/man1/quarrow.1.gz
#     <prefix>/share/man/man1/quarrow-trace.1.gz
#     <prefix>/lib/systemd/system/quarrow.service   (not enabled)
#     <prefix>/lib/systemd/system/quarrow-logrotate.{timer,service}
#                                                     (started with the unit)
#     <prefix>/share/doc/quarrow/{copyright,changelog.gz}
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

find_program(QUARROW_GZIP gzip)

# Installs FILE (a file of the build tree) into DESTINATION as FILE.gz, or as
# it is where there is no gzip.
function(quarrow_install_gzipped file destination)
  if(NOT QUARROW_GZIP)
    install(FILES ${file} DESTINATION ${destination})
    return()
  endif()
  cmake_path(GET file FILENAME name)
  add_custom_command(
    OUTPUT ${file}.gz
    COMMAND ${QUARROW_GZIP} -9 -n -k -f ${file}
    DEPENDS ${file}
    COMMENT "Compressing ${name}"
    VERBATIM)
  add_custom_target(quarrow_gzip_${name} ALL DEPENDS ${file}.gz)
  install(FILES ${file}.gz DESTINATION ${destination})
endfunction()

# The manual pages (the server's and the trace view's), with the project's
# version in their footers, gzipped the way Debian wants it (-n: no name or
# time stamp, so the package is reproducible).
foreach(page quarrow quarrow-trace)
  set(source ${quarrow_man_dir}/${page}.1)
  file(READ ${source} text)
  string(REGEX REPLACE "\"quarrow [0-9.]+\"" "\"quarrow ${PROJECT_VERSION}\"" text "${text}")
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/man/${page}.1 CONTENT "${text}" @ONLY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
  quarrow_install_gzipped(${CMAKE_BINARY_DIR}/man/${page}.1 ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()

# Who the package names as its maintainer, in its control file and its
# changelog. The project has no mail address of its own: the default is a
# placeholder in the reserved domain .invalid, which lintian takes as an
# address and no mail reaches; a package handed on to others should name a
# real one (-DQUARROW_MAINTAINER="Name <address>").
set(QUARROW_MAINTAINER "The quarrow developers <maintainers@quarrow.invalid>"
    CACHE STRING "The Debian package's maintainer, as \"Name <address>\"")

# The package's documentation as Debian has it: the copyright file
# (machine-readable) and the changelog, gzipped, which a package built from
# its own source (a native one: no Debian revision) keeps as changelog.gz.
configure_file(${quarrow_packaging_dir}/debian/changelog.in ${CMAKE_BINARY_DIR}/doc/changelog @ONLY)
quarrow_install_gzipped(${CMAKE_BINARY_DIR}/doc/changelog ${CMAKE_INSTALL_DOCDIR})
install(FILES ${quarrow_packaging_dir}/debian/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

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

# The timer that rotates the trace every quarter hour, and the unit it runs,
# pointed at the rule where this prefix installs it (see below).
set(quarrow_rule_dir "${CMAKE_INSTALL_PREFIX}/etc/logrotate.d")
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(quarrow_rule_dir /etc/logrotate.d)
endif()
file(READ ${quarrow_packaging_dir}/quarrow-logrotate.service quarrow_rotate_text)
string(REPLACE "/etc/logrotate.d/quarrow" "${quarrow_rule_dir}/quarrow" quarrow_rotate_text
               "${quarrow_rotate_text}")
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/packaging/quarrow-logrotate.service
     CONTENT "${quarrow_rotate_text}" @ONLY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
                                       ${quarrow_packaging_dir}/quarrow-logrotate.service)
install(FILES ${CMAKE_BINARY_DIR}/packaging/quarrow-logrotate.service
              ${quarrow_packaging_dir}/quarrow-logrotate.timer
        DESTINATION lib/systemd/system)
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
set(CPACK_PACKAGE_CONTACT "${QUARROW_MAINTAINER}")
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
traces every step on standard output. It needs no arguments (it answers
--help and --version) and stops in order on SIGINT. An example systemd unit
is installed but not enabled.")
# The libraries the executable links (libc, libstdc++, libgcc) come from
# dpkg-shlibdeps; adduser makes the service's system user. deb-systemd-invoke,
# which prerm uses, is init-system-helpers', an essential package.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
# The trace's rotation; without logrotate the timer's unit does not run.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "logrotate")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${quarrow_packaging_dir}/debian/conffiles
    ${quarrow_packaging_dir}/debian/postinst
    ${quarrow_packaging_dir}/debian/prerm
    ${quarrow_packaging_dir}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
