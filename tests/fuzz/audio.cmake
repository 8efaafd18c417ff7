# The audio format check and the CELT adapter over libopus.
set(SRC ${CMAKE_SOURCE_DIR}/src)
find_package(PkgConfig REQUIRED)
pkg_check_modules(FUZZ_OPUS REQUIRED IMPORTED_TARGET opus)

teamline_add_fuzz_target(audio_format_fuzz
  SOURCES targets/audio_format_fuzz.cpp ${SRC}/media/AudioDecoder.cpp ${SRC}/media/AudioDecoderCelt.cpp
          ${CMAKE_SOURCE_DIR}/Common/LogLimiter.cpp
          support/NullLogger.cpp
  LIBS Qt5::Core PkgConfig::FUZZ_OPUS spdlog::spdlog fmt::fmt)
