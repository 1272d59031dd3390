# The program's installation (cmake --install): the program (0755 root:root, no capabilities)
# and beside it the network helper (root:movra 0750 with the two network capabilities), its
# 32-bit J2534 host and its PassThru library when the build has them, the desktop entry, the icon
# theme's icons, and the machine folders with the "movra" group.
#
# With DESTDIR (staging for a package) the folders are made inside DESTDIR and neither the group
# nor anything outside DESTDIR is touched; the capabilities are still set on the staged helper
# when the installer may do so.
include(GNUInstallDirs)

set(MOVRA_INSTALLED_PROGRAM ${CMAKE_INSTALL_FULL_BINDIR}/movra)
configure_file(${CMAKE_SOURCE_DIR}/src/desktop/movra.desktop.in
               ${CMAKE_BINARY_DIR}/desktop/movra.desktop @ONLY)

# One picture at every size the icon theme has folders for, drawn from the 1024-pixel brand image.
set(movra_icon_sizes 16 24 32 48 64 128 256 512)
add_executable(movra_hicolor_icons ${CMAKE_SOURCE_DIR}/src/desktop/hicolor_icons.cpp)
target_compile_options(movra_hicolor_icons PRIVATE ${MOVRA_WARNINGS})
target_link_libraries(movra_hicolor_icons PRIVATE movra_resources)
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/desktop/icons/256x256/apps/movra.png
  COMMAND movra_hicolor_icons ${CMAKE_BINARY_DIR}/desktop/icons ${movra_icon_sizes}
  DEPENDS movra_hicolor_icons ${CMAKE_SOURCE_DIR}/src/resources/artwork/brand.png
  COMMENT "Drawing the application icons"
  VERBATIM)
add_custom_target(movra_desktop_icons ALL
  DEPENDS ${CMAKE_BINARY_DIR}/desktop/icons/256x256/apps/movra.png)

install(TARGETS movra RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                    WORLD_READ WORLD_EXECUTE)
# The program finds its network helper beside itself (in the build folder too, so building the
# program builds the helper); the helper's owner, mode and capabilities are set by
# install-helper.cmake below.
if(NOT TARGET movra-nethelper)
  add_subdirectory(${CMAKE_SOURCE_DIR}/src/nethelper ${CMAKE_BINARY_DIR}/src/nethelper)
endif()
add_dependencies(movra movra-nethelper)
install(TARGETS movra-nethelper RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE)
# The 32-bit host and the PassThru library beside the program, where they are built.
if(TARGET j2534host)
  install(PROGRAMS $<TARGET_FILE:j2534host> DESTINATION ${CMAKE_INSTALL_LIBDIR}/movra
          RENAME MovraJ2534Host-x86)
endif()
if(TARGET movra_passthru)
  install(FILES $<TARGET_FILE:movra_passthru> DESTINATION ${CMAKE_INSTALL_LIBDIR}/movra)
endif()
install(FILES ${CMAKE_BINARY_DIR}/desktop/movra.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(DIRECTORY ${CMAKE_BINARY_DIR}/desktop/icons/
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor)
# systemd-tmpfiles makes /run/movra again at boot; it reads /usr/lib, else /etc.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(movra_tmpfiles_dir /usr/lib/tmpfiles.d)
else()
  set(movra_tmpfiles_dir /etc/tmpfiles.d)
endif()
install(FILES ${CMAKE_SOURCE_DIR}/src/desktop/movra-tmpfiles.conf
        DESTINATION ${movra_tmpfiles_dir} RENAME movra.conf)
install(SCRIPT ${CMAKE_SOURCE_DIR}/src/desktop/install-machine.cmake)
install(SCRIPT ${CMAKE_SOURCE_DIR}/src/nethelper/install-helper.cmake)
