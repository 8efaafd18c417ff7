# The watermark's layout: the colour reader, the block composition and the
# line breaker, with the ten texts taken from the input.
set(SRC ${CMAKE_SOURCE_DIR}/src)

teamline_add_fuzz_target(watermark_fuzz
  SOURCES targets/watermark_fuzz.cpp ${SRC}/window/WatermarkLayout.cpp)
