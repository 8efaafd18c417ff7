# A computer's detail reply through the cloud service client's detail
# reader, then the computer settings window's pure text, permission and
# update-status functions. The reader is a member of the service object, so
# the target builds the service's files as cloud_reply_fuzz does.
# The registration waits for the end of this folder, so the cipher key
# header that targets.cmake generates for the service's files exists by then.
function(teamline_add_setting_window_fuzz)
set(SRC ${CMAKE_SOURCE_DIR}/src)
teamline_add_fuzz_target(computer_detail_view_fuzz
  SOURCES targets/computer_detail_view_fuzz.cpp ${SRC}/dialogs/ComputerDetailView.cpp ${SRC}/cloud/ZNBService.h ${SRC}/cloud/ZNBService.cpp
          ${SRC}/cloud/ZNBService_Readers.cpp ${SRC}/cloud/ZNBService_Replies.cpp
          ${SRC}/cloud/ZNBService_List.cpp ${SRC}/cloud/ZNBService_Detail.cpp
          ${SRC}/cloud/ZNBService_Team.cpp ${SRC}/cloud/ZNBService_State.cpp
          ${SRC}/cloud/ZNBService_Region.cpp ${SRC}/cloud/ZNBService_Login.cpp
          ${SRC}/cloud/ZNBService_Dispatch.cpp ${SRC}/cloud/ZNBService_Headers.cpp
          ${SRC}/cloud/ZNBService_Params.cpp ${SRC}/cloud/ZNBService_Token.cpp
          ${SRC}/cloud/ZNBService_Logs.cpp ${SRC}/cloud/ZNBService_Actions.cpp
          ${SRC}/cloud/ZNBService_Invitations.cpp ${SRC}/cloud/ZNBService_SingleSignOn.cpp
          ${SRC}/common/SettingsCipher.cpp
          ${SRC}/constants/LookupConstants.cpp ${SRC}/constants/ServiceHosts.cpp
          ${FUZZ_CIPHER_KEYS_HEADER}
          ${SRC}/cloud/RestLogMask.cpp ${SRC}/cloud/PolicyQxcInfo.cpp ${SRC}/core/ClientData.cpp
          ${SRC}/core/ClientDataServer.cpp ${SRC}/core/TeamList.cpp ${SRC}/core/TeamFeatureSet.cpp
          ${SRC}/common/DeviceIdentity.cpp ${SRC}/common/SystemQuery.cpp
          ${CMAKE_SOURCE_DIR}/Common/ExternalProgram.cpp
          ${SRC}/common/JsonParserHelper.cpp ${SRC}/common/Formatting.cpp
          ${SRC}/common/UserSettings.cpp ${SRC}/common/AppDir.cpp
          ${CMAKE_SOURCE_DIR}/Common/FileMode.cpp support/CloudReplyGlobals.cpp
          support/CloudReplyTransport.cpp support/NullLogger.cpp
  LIBS Qt5::Gui Qt5::Core OpenSSL::Crypto spdlog::spdlog fmt::fmt uuid
  DEFINES TEAMLINE_VERSION="${PROJECT_VERSION}" TEAMLINE_REVISION="fuzz"
  QT_JSON)
set_target_properties(computer_detail_view_fuzz PROPERTIES AUTOMOC ON)
target_include_directories(computer_detail_view_fuzz PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/generated)
endfunction()
cmake_language(DEFER CALL teamline_add_setting_window_fuzz)
