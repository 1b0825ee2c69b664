# Windows libraries export all their own symbols (the plug-ins' internal
# functions and the threading layer included), never the toolchain runtime's.
set(QX_WIN32_EXPORTS -Wl,--export-all-symbols
    -Wl,--exclude-libs,libgcc.a:libgcc_eh.a:libstdc++.a:libssp.a)

# qx_add_plugin(<name> [NO_INSTALL] SOURCES <files...>)
#
# Builds plug-in <name> twice over the same objects: <name>_obj, an object
# library that unit tests link with the frame, and <name>, the shared library
# the agent loads (no "lib" prefix, e.g. qx_dir.so / qx_dir.dll).  The
# plug-in's own exported names bind inside it, never to the C library's or
# another plug-in's function of the same name.  Installed into the plug-in
# folder of the platform unless NO_INSTALL (test plug-ins).
function(qx_add_plugin name)
  cmake_parse_arguments(ARG "NO_INSTALL" "" "SOURCES" ${ARGN})
  add_library(${name}_obj OBJECT ${ARG_SOURCES})
  target_include_directories(${name}_obj PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${name}_obj PUBLIC qx_frame)
  add_library(${name} SHARED)
  set_target_properties(${name} PROPERTIES PREFIX "")
  target_link_libraries(${name} PRIVATE ${name}_obj)
  if(WIN32)
    target_link_options(${name} PRIVATE ${QX_WIN32_EXPORTS})
  else()
    target_link_options(${name} PRIVATE -Wl,-Bsymbolic -Wl,--no-undefined)
  endif()
  if(NOT ARG_NO_INSTALL)
    qx_install_modules(${name})
  endif()
endfunction()
