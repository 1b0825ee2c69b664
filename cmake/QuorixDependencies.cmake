# Outside libraries.  A dependency that this target does not have skips only
# the deliverables that need it, with a message saying so.
if(WIN32)
  # The win32-thread toolchain has no pthreads: lib/ supplies the calls.
  set(QX_HAVE_PTHREADS OFF)
else()
  set(THREADS_PREFER_PTHREAD_FLAG ON)
  find_package(Threads REQUIRED)
  set(QX_HAVE_PTHREADS ON)
endif()

find_package(PkgConfig QUIET)
include(QuorixPcre)

if(PkgConfig_FOUND AND NOT WIN32)
  pkg_check_modules(SYSTEMD IMPORTED_TARGET libsystemd)
endif()
# The metrics page's HTTP server (the agent's and the sink's /metrics).
if(PkgConfig_FOUND AND NOT WIN32)
  pkg_check_modules(MHD IMPORTED_TARGET libmicrohttpd)
endif()
if(NOT MHD_FOUND)
  message(STATUS "libmicrohttpd not found for this target: the metrics page says it is not available in this build")
endif()
if(NOT WIN32 AND NOT SYSTEMD_FOUND)
  message(STATUS "libsystemd not found: the event log plug-in (journal) and the Windows system plug-in (sd-bus) are skipped")
endif()
# Writes real journal files from the journal export format, for the event
# log plug-in's journal test and benchmark.
if(NOT WIN32)
  find_program(QX_JOURNAL_REMOTE systemd-journal-remote PATHS /lib/systemd /usr/lib/systemd)
endif()

# Windows has its own TLS stack (Schannel): OpenSSL is for the other platforms.
if(NOT WIN32)
  find_package(OpenSSL QUIET)
  if(NOT OpenSSL_FOUND)
    message(STATUS "OpenSSL not found for this target: the TLS transport and the event sink are skipped")
  endif()
endif()

if(QX_BUILD_TESTS AND NOT CMAKE_CROSSCOMPILING)
  find_package(GTest REQUIRED)
endif()
