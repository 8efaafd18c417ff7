# The H.264 parameter-set examination, alone.
set(SRC ${CMAKE_SOURCE_DIR}/src)

teamline_add_fuzz_target(h264_sps_fuzz
  SOURCES targets/h264_sps_fuzz.cpp ${SRC}/media/VideoDecoder.cpp support/NullLogger.cpp
  LIBS Qt5::Core spdlog::spdlog fmt::fmt)

# Access units through the examination and the FFmpeg decoder, over the
# system's libraries opened at run time (the process-wide loaders stood in).
teamline_add_fuzz_target(video_decode_fuzz
  SOURCES targets/video_decode_fuzz.cpp support/MediaLoaders.cpp support/NullLogger.cpp
          ${CMAKE_SOURCE_DIR}/Common/LogLimiter.cpp
          ${SRC}/media/VideoDecoder.cpp ${SRC}/media/VideoDecoderFfmpeg.cpp ${SRC}/media/AvcodecLoader.cpp
          ${SRC}/media/AvutilLoader.cpp ${SRC}/media/SwscaleLoader.cpp ${SRC}/common/DlLoader.cpp
  LIBS Qt5::Core spdlog::spdlog fmt::fmt ${CMAKE_DL_LIBS})
