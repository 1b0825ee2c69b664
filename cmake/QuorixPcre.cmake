# The first PCRE library (8-bit), which the log pattern plug-in links as the
# target qx_pcre.  On Linux the system's libpcre comes first; for Windows,
# where no package has it, and on a Linux without libpcre3-dev, it is
# compiled from Debian's source package (pcre3, Debian's patches applied),
# which scripts/pcre-source.sh fetches with apt-get source (scripts/setup.sh
# runs it).  That build is static, 8-bit only, with the just-in-time compiler
# and UTF-8 and Unicode properties as Debian configures it, and without the
# C++ wrapper; its names stay inside the plug-in.
#   QX_PCRE_FROM_SOURCE=ON     the source build even where the system has one
#   QX_PCRE_SOURCE_DIR=<dir>   where the unpacked source is
# The configure step says which one a build uses ("PCRE: ...").
option(QX_PCRE_FROM_SOURCE "Compile PCRE from Debian's pcre3 source even where the system has libpcre" OFF)
if(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
  set(qx_cache_home $ENV{XDG_CACHE_HOME})
else()
  set(qx_cache_home $ENV{HOME}/.cache)
endif()
set(QX_PCRE_SOURCE_DIR ${qx_cache_home}/quorix/pcre3/source CACHE PATH
    "Debian's pcre3 source, unpacked with its patches (scripts/pcre-source.sh)")

# The library's C files as Debian's Makefile.am lists them for libpcre,
# with the character tables of its distribution.
function(qx_pcre_sources dir out)
  file(STRINGS ${dir}/Makefile.am lines)
  set(files "")
  set(inside OFF)
  foreach(line IN LISTS lines)
    if(line MATCHES "^libpcre_la_SOURCES =")
      set(inside ON)
    endif()
    if(inside)
      string(REGEX MATCHALL "pcre_[a-z0-9_]+\\.c" found "${line}")
      list(APPEND files ${found})
      if(NOT line MATCHES "\\\\$")
        break()
      endif()
    endif()
  endforeach()
  if(NOT files)
    message(FATAL_ERROR "PCRE: ${dir}/Makefile.am lists no libpcre sources")
  endif()
  list(TRANSFORM files PREPEND ${dir}/)
  set(${out} ${files} PARENT_SCOPE)
endfunction()

function(qx_build_pcre dir)
  file(STRINGS ${dir}/configure.ac version_lines REGEX "^m4_define\\(pcre_(major|minor|date), ")
  foreach(line ${version_lines})
    string(REGEX REPLACE "^m4_define\\(pcre_([a-z]+), \\[([^]]*)\\]\\).*" "\\1;\\2" pair "${line}")
    list(GET pair 0 key)
    list(GET pair 1 value)
    set(pcre_${key} ${value})
  endforeach()
  set(gen ${CMAKE_BINARY_DIR}/pcre)
  # pcre.h from Debian's pcre.h.in; config.h is the distribution's generic one,
  # the choices below given on the command line.
  set(PCRE_MAJOR ${pcre_major})
  set(PCRE_MINOR ${pcre_minor})
  set(PCRE_PRERELEASE "")
  set(PCRE_DATE ${pcre_date})
  configure_file(${dir}/pcre.h.in ${gen}/pcre.h @ONLY)
  configure_file(${dir}/config.h.generic ${gen}/config.h COPYONLY)
  configure_file(${dir}/pcre_chartables.c.dist ${gen}/pcre_chartables.c COPYONLY)
  qx_pcre_sources(${dir} sources)
  add_library(qx_pcre STATIC ${sources} ${gen}/pcre_chartables.c)
  target_include_directories(qx_pcre PRIVATE ${dir} PUBLIC ${gen})
  target_compile_definitions(qx_pcre PUBLIC PCRE_STATIC
    PRIVATE HAVE_CONFIG_H SUPPORT_PCRE8 SUPPORT_JIT SUPPORT_UTF SUPPORT_UCP HAVE_STDINT_H HAVE_INTTYPES_H
            HAVE_STDLIB_H HAVE_STRING_H HAVE_LIMITS_H HAVE_MEMMOVE HAVE_STRERROR)
  if(WIN32)
    # A match the just-in-time code cannot run goes to the interpreter, which
    # recurses about 500 bytes deep per step: bounded so that it ends with
    # PCRE_ERROR_RECURSIONLIMIT in a thread of 1 MB of stack, the Windows
    # default, rather than overflow it on a long line.
    target_compile_definitions(qx_pcre PRIVATE MATCH_LIMIT_RECURSION=1500)
  endif()
  # The library's own code, compiled as its authors wrote it: our warning
  # flags are not its concern.  Hidden names: the plug-in exports its own.
  target_compile_options(qx_pcre PRIVATE -w)
  # Its just-in-time compiler writes x86 instructions' operands wherever they
  # fall in the code buffer, which the undefined-behaviour sanitizer's
  # alignment check would stop.
  if(CMAKE_C_FLAGS MATCHES "-fsanitize=[^ ]*undefined")
    target_compile_options(qx_pcre PRIVATE -fno-sanitize=alignment)
  endif()
  set_target_properties(qx_pcre PROPERTIES C_VISIBILITY_PRESET hidden POSITION_INDEPENDENT_CODE ON)
  set(QX_PCRE_VERSION "${pcre_major}.${pcre_minor}" PARENT_SCOPE)
endfunction()

set(QX_PCRE_FOUND OFF)
if(NOT WIN32 AND NOT QX_PCRE_FROM_SOURCE AND PkgConfig_FOUND)
  pkg_check_modules(PCRE IMPORTED_TARGET GLOBAL libpcre)
endif()
if(PCRE_FOUND AND NOT QX_PCRE_FROM_SOURCE AND NOT WIN32)
  add_library(qx_pcre ALIAS PkgConfig::PCRE)
  set(QX_PCRE_FOUND ON)
  set(QX_PCRE_ORIGIN system)
  message(STATUS "PCRE: the system's libpcre ${PCRE_VERSION}")
elseif(EXISTS ${QX_PCRE_SOURCE_DIR}/pcre_compile.c AND EXISTS ${QX_PCRE_SOURCE_DIR}/Makefile.am)
  qx_build_pcre(${QX_PCRE_SOURCE_DIR})
  set(QX_PCRE_FOUND ON)
  set(QX_PCRE_ORIGIN source)
  message(STATUS "PCRE: ${QX_PCRE_VERSION} built from Debian's pcre3 source in ${QX_PCRE_SOURCE_DIR}")
elseif(WIN32 OR QX_PCRE_FROM_SOURCE)
  message(FATAL_ERROR "PCRE: no source of Debian's pcre3 in ${QX_PCRE_SOURCE_DIR}, and the log pattern plug-in "
                      "needs it here.  Run scripts/setup.sh --ci (it fetches the source with apt-get source), "
                      "or set QX_PCRE_SOURCE_DIR to an unpacked pcre3 source.")
else()
  message(WARNING "PCRE: neither the system's libpcre (libpcre3-dev) nor Debian's pcre3 source in "
                  "${QX_PCRE_SOURCE_DIR}: the log pattern plug-in is skipped.  scripts/setup.sh fetches the source.")
endif()
