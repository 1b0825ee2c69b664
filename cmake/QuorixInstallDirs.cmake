# Where `cmake --install` puts the product, by the platform's conventions.
#   Linux: programs in bin; plug-ins, transports and the shared libraries in
#     a private folder (lib/<arch>/quorix), which the programs find relative
#     to themselves (run path, module search); configuration in /etc/quorix
#     (<prefix>/etc/quorix for a prefix other than /usr).
#   Windows: programs and DLLs side by side in bin, configuration in etc
#     (the installer puts it under ProgramData).
# Without QUORIX_HOME or QUORIX_MODULE_PATH the programs look in these
# folders (host/common/install_paths.h).
include(GNUInstallDirs)
if(WIN32)
  set(QX_INSTALL_MODULEDIR ${CMAKE_INSTALL_BINDIR})
  set(QX_INSTALL_CONFDIR etc)
else()
  set(QX_INSTALL_MODULEDIR ${CMAKE_INSTALL_LIBDIR}/quorix)
  set(QX_INSTALL_CONFDIR ${CMAKE_INSTALL_FULL_SYSCONFDIR}/quorix)
  set(QX_MODULE_DIR ${CMAKE_INSTALL_FULL_LIBDIR}/quorix)
  set(CMAKE_INSTALL_RPATH "$ORIGIN")
  file(RELATIVE_PATH QX_MODULEDIR_FROM_BINDIR ${CMAKE_INSTALL_FULL_BINDIR} ${QX_MODULE_DIR})
endif()

# qx_install_modules(<targets...>): shared libraries, plug-ins and transports.
function(qx_install_modules)
  install(TARGETS ${ARGN}
          RUNTIME DESTINATION ${QX_INSTALL_MODULEDIR}
          LIBRARY DESTINATION ${QX_INSTALL_MODULEDIR}
          ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} EXCLUDE_FROM_ALL)
  set_property(GLOBAL APPEND PROPERTY QX_INSTALLED_TARGETS ${ARGN})
endfunction()

# qx_install_programs(<targets...>)
function(qx_install_programs)
  install(TARGETS ${ARGN} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  set_property(GLOBAL APPEND PROPERTY QX_INSTALLED_TARGETS ${ARGN})
  if(NOT WIN32)
    set_target_properties(${ARGN} PROPERTIES INSTALL_RPATH "$ORIGIN/${QX_MODULEDIR_FROM_BINDIR}")
  endif()
endfunction()
