# The H.264 parameter-set examination, alone.
set(SRC ${CMAKE_SOURCE_DIR}/src)

teamline_add_fuzz_target(h264_sps_fuzz
  SOURCES targets/h264_sps_fuzz.cpp ${SRC}/media/VideoDecoder.cpp support/NullLogger.cpp
  LIBS Qt5::Core spdlog::spdlog fmt::fmt)
