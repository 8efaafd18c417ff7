# The file manager's reply parsers and its request queue's reply matching.
teamline_add_fuzz_target(fm_reply_fuzz
  SOURCES targets/fm_reply_fuzz.cpp ${CMAKE_SOURCE_DIR}/src/filemanager/FileManagerParsers.cpp
          ${CMAKE_SOURCE_DIR}/Common/LogLimiter.cpp ${SRC}/common/PeerImage.cpp
          ${CMAKE_SOURCE_DIR}/src/filemanager/FMPacketQueue.cpp
          ${CMAKE_SOURCE_DIR}/src/common/Formatting.cpp support/NullLogger.cpp
  LIBS Qt5::Gui Qt5::Core spdlog::spdlog fmt::fmt)
