# System libraries of the program's core that come through pkg-config:
# libxcb with its key symbols, util (aux), RandR, XFixes, SHM and XTEST
# extensions (X11 access) and libuuid
# (random identifiers), libopus (the CELT layer for session audio) and the
# PulseAudio simple and asynchronous client libraries (playback), and
# libudev (device hot-plug events of the device redirection dialog). Included at the end of src/CMakeLists.txt.
pkg_check_modules(TEAMLINE_XCB REQUIRED IMPORTED_TARGET xcb xcb-keysyms xcb-randr xcb-util xcb-xfixes xcb-shm xcb-xtest)
pkg_check_modules(TEAMLINE_UUID REQUIRED IMPORTED_TARGET uuid)
pkg_check_modules(TEAMLINE_AUDIO REQUIRED IMPORTED_TARGET opus libpulse-simple libpulse)
pkg_check_modules(TEAMLINE_UDEV REQUIRED IMPORTED_TARGET libudev)
target_link_libraries(teamline_core PUBLIC PkgConfig::TEAMLINE_XCB PkgConfig::TEAMLINE_UUID
  PkgConfig::TEAMLINE_AUDIO PkgConfig::TEAMLINE_UDEV)

# libxdo (no pkg-config file in Debian): the remote print job asks it which
# process owns the active window.
find_library(TEAMLINE_XDO_LIBRARY xdo REQUIRED)
target_link_libraries(teamline_core PUBLIC ${TEAMLINE_XDO_LIBRARY})
