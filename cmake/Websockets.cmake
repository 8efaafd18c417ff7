# libwebsockets for the websocket relay client and the push channel thread.
# Included at the end of src/CMakeLists.txt.
pkg_check_modules(TEAMLINE_LWS REQUIRED IMPORTED_TARGET libwebsockets)
target_link_libraries(teamline_core PUBLIC PkgConfig::TEAMLINE_LWS)
