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
# Written at install time, so that the unit names the prefix the install is
# given (`--prefix`), not the one the tree was configured with.
install(CODE "
  set(TARNWALL_SC \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/tarnwall-sc\")
  configure_file(\"${PROJECT_SOURCE_DIR}/platform/linux/service-manager/tarnwall-boot.service.in\"
                 \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/systemd/system/tarnwall-boot.service\" @ONLY)
  message(STATUS \"Installing: \$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/systemd/system/tarnwall-boot.service\")")
