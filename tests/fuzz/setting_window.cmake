# A computer's detail reply through the cloud service client's detail
# reader, then the computer settings window's pure text, permission and
# update-status functions. The reader is a member of the service object, so
# the target builds the service's files (FUZZ_CLOUD_SERVICE_SOURCES).
# The registration waits for the end of this folder, so the cipher key
# header that targets.cmake generates for the service's files exists by then.
function(teamline_add_setting_window_fuzz)
set(SRC ${CMAKE_SOURCE_DIR}/src)
teamline_add_fuzz_target(computer_detail_view_fuzz
  SOURCES targets/computer_detail_view_fuzz.cpp ${SRC}/dialogs/ComputerDetailView.cpp
          ${FUZZ_CLOUD_SERVICE_SOURCES}
  LIBS Qt5::Gui Qt5::Core OpenSSL::Crypto spdlog::spdlog fmt::fmt uuid
  DEFINES TEAMLINE_VERSION="${PROJECT_VERSION}" TEAMLINE_REVISION="fuzz"
  QT_JSON)
set_target_properties(computer_detail_view_fuzz PROPERTIES AUTOMOC ON)
target_include_directories(computer_detail_view_fuzz PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/generated)
endfunction()
cmake_language(DEFER CALL teamline_add_setting_window_fuzz)
