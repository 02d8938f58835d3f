# `cmake --install <build> [--prefix P]` on Linux: the service into a
# directory of its own, P/lib/tarnwall, which is its program directory (its
# settings file, log and stored list live beside it, as in Program
# Files\Tarnwall on Windows, so the directory must be root's and writable by
# root); the panel and the service manager's command line into P/bin. The
# Windows installer is the NSIS package, not these rules.
if(WIN32)
  return()
endif()
include(GNUInstallDirs)
install(TARGETS tarnwall-service RUNTIME DESTINATION lib/tarnwall)
install(TARGETS tarnwall-sc RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET tarnwall-panel)
  install(TARGETS tarnwall-panel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
