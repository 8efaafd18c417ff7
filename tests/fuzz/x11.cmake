# The X11 access object's readers of outside text and bytes: EDID blocks,
# xinput's device list and key state, xrandr's error text.
set(SRC ${CMAKE_SOURCE_DIR}/src)

teamline_add_fuzz_target(x11_readers_fuzz
  SOURCES targets/x11_readers_fuzz.cpp ${SRC}/core/XcbReaders.cpp)
