# What `cmake --install` lays out (the folders are those of
# QuorixInstallDirs.cmake; plug-ins install themselves in qx_add_plugin) and
# the Debian package that CPack makes of it:
#   cmake --preset default && cmake --build --preset default
#   (cd build/default && cpack -G DEB)
set(QX_DOC_DIR ${CMAKE_INSTALL_FULL_DOCDIR})

qx_install_programs(quorixd qxevent)
qx_install_modules(quorix dorun rerezed)
if(TARGET quorixevt)
  qx_install_programs(quorixevt)
  qx_install_modules(comm_openssl)
endif()
if(TARGET comm_schannel) # Windows' TLS transport, installed as comm_openssl
  qx_install_modules(comm_schannel)
endif()
# The installed configuration: the production defaults of packaging/ (the
# demo keeps its own under examples/), and the rule file's sample.  Each is
# a conffile of the Debian package.
if(WIN32)
  set(qx_passive_conf ${CMAKE_SOURCE_DIR}/packaging/windows/passive.conf)
else()
  set(qx_passive_conf ${CMAKE_SOURCE_DIR}/packaging/debian/passive.conf)
endif()
set(qx_config_files ${CMAKE_SOURCE_DIR}/packaging/etc/quorixd.conf ${CMAKE_SOURCE_DIR}/packaging/etc/quorixevt.conf
    ${qx_passive_conf} ${CMAKE_SOURCE_DIR}/examples/etc/logpcre.rules)
install(FILES ${qx_config_files} DESTINATION ${QX_INSTALL_CONFDIR})
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/docs/admin.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

if(WIN32)
  # The Windows installer (packaging/windows/quorix.nsi) over the install
  # tree: cmake --build --preset mingw --target installer
  find_program(QX_MAKENSIS makensis)
  if(QX_MAKENSIS)
    set(stage ${CMAKE_BINARY_DIR}/installer-stage)
    add_custom_target(installer
      COMMAND ${CMAKE_COMMAND} -E rm -rf ${stage}
      COMMAND ${CMAKE_COMMAND} --install ${CMAKE_BINARY_DIR} --prefix ${stage}
      COMMAND ${QX_MAKENSIS} -V2 -DSTAGE=${stage} -DVERSION=${PROJECT_VERSION}
              -DOUTFILE=${CMAKE_BINARY_DIR}/quorix-${PROJECT_VERSION}-setup.exe
              ${CMAKE_SOURCE_DIR}/packaging/windows/quorix.nsi
      VERBATIM)
    get_property(installed GLOBAL PROPERTY QX_INSTALLED_TARGETS)
    add_dependencies(installer ${installed})
  endif()
  return()
endif()

if(PkgConfig_FOUND) # QuorixDependencies.cmake looked for it
  pkg_get_variable(QX_SYSTEMD_UNITDIR systemd systemdsystemunitdir)
endif()
if(NOT QX_SYSTEMD_UNITDIR)
  set(QX_SYSTEMD_UNITDIR /lib/systemd/system)
endif()
# dest.gz: src configured (@VAR@) and compressed as Debian wants it.
function(qx_gzipped_copy src dest)
  configure_file(${src} ${dest} @ONLY)
  execute_process(COMMAND gzip -9nf ${dest})
endfunction()

set(units quorixd)
if(TARGET quorixevt)
  list(APPEND units quorixevt)
endif()
foreach(unit ${units})
  configure_file(${CMAKE_SOURCE_DIR}/packaging/debian/${unit}.service.in ${CMAKE_BINARY_DIR}/packaging/${unit}.service
                 @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/packaging/${unit}.service DESTINATION ${QX_SYSTEMD_UNITDIR})
endforeach()

set(CPACK_PACKAGE_NAME quorix)
set(CPACK_PACKAGE_VENDOR "Quorix developers")
set(CPACK_PACKAGE_CONTACT "Quorix developers <developers@quorix.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "passive host monitoring agent with its plug-ins")
set(CPACK_PACKAGE_DESCRIPTION "The monitoring agent quorixd runs the passive monitoring plug-ins\n\
(directory entry counts, TCP services, log files and more) under systemd\n\
and forwards their events over TLS to the event sink quorixevt.  qxevent\n\
sends one event by hand.")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries the programs link, libnats (the sink's NATS output) among
# them, become the package's dependencies.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${QX_MODULE_DIR})
set(CPACK_DEBIAN_PACKAGE_DEPENDS adduser)
# Every configuration file is a conffile: an upgrade keeps the
# administrator's edits.
set(qx_conffiles ${qx_config_files})
list(TRANSFORM qx_conffiles REPLACE "^.*/" ${QX_INSTALL_CONFDIR}/)
list(JOIN qx_conffiles "\n" qx_conffiles)
file(WRITE ${CMAKE_BINARY_DIR}/packaging/conffiles "${qx_conffiles}\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_BINARY_DIR}/packaging/conffiles
    ${CMAKE_SOURCE_DIR}/packaging/debian/postinst
    ${CMAKE_SOURCE_DIR}/packaging/debian/prerm
    ${CMAKE_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# What Debian asks of every package: its copyright, a compressed changelog
# and the lintian overrides (each one says why).
qx_gzipped_copy(${CMAKE_SOURCE_DIR}/packaging/debian/changelog ${CMAKE_BINARY_DIR}/packaging/changelog.Debian)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/debian/copyright ${CMAKE_BINARY_DIR}/packaging/changelog.Debian.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${CMAKE_SOURCE_DIR}/packaging/debian/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME quorix)
include(CPack)
