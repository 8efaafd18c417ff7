# System libraries of the program's core that come through pkg-config:
# libxcb with its key symbols and RandR extension (X11 access) and libuuid
# (random identifiers). Included at the end of src/CMakeLists.txt.
pkg_check_modules(TEAMLINE_XCB REQUIRED IMPORTED_TARGET xcb xcb-keysyms xcb-randr)
pkg_check_modules(TEAMLINE_UUID REQUIRED IMPORTED_TARGET uuid)
target_link_libraries(teamline_core PUBLIC PkgConfig::TEAMLINE_XCB PkgConfig::TEAMLINE_UUID)
