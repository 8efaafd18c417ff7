# The fuzz targets and the sources of the parser each one drives.
set(SRC ${CMAKE_SOURCE_DIR}/src)

teamline_add_fuzz_target(curl_reply_fuzz
  SOURCES targets/curl_reply_fuzz.cpp ${SRC}/constants/CurlReply.cpp)

teamline_add_fuzz_target(usb_service_framing_fuzz
  SOURCES targets/usb_service_framing_fuzz.cpp ${CMAKE_SOURCE_DIR}/Common/SocketConnection/SocketConnection.cpp
          ${CMAKE_SOURCE_DIR}/Common/LogLimiter.cpp
          ${CMAKE_SOURCE_DIR}/Common/Logger.cpp ${CMAKE_SOURCE_DIR}/Common/Utils.cpp
  LIBS spdlog::spdlog fmt::fmt Threads::Threads)

# The same framing through the connection's own read thread, from a socket.
teamline_add_fuzz_target(usb_service_socket_fuzz
  SOURCES targets/usb_service_socket_fuzz.cpp ${CMAKE_SOURCE_DIR}/Common/SocketConnection/SocketConnection.cpp
          ${CMAKE_SOURCE_DIR}/Common/LogLimiter.cpp
          ${CMAKE_SOURCE_DIR}/Common/Logger.cpp ${CMAKE_SOURCE_DIR}/Common/Utils.cpp
  LIBS spdlog::spdlog fmt::fmt Threads::Threads)

teamline_add_fuzz_target(udp_packet_fuzz
  SOURCES targets/udp_packet_fuzz.cpp ${SRC}/p2p/UdpPacket.cpp ${SRC}/p2p/StreamBuffer.cpp
          support/NullLogger.cpp
  LIBS spdlog::spdlog fmt::fmt)

teamline_add_fuzz_target(http_proxy_fuzz
  SOURCES targets/http_proxy_fuzz.cpp ${SRC}/transport/HttpProxyReader.cpp ${SRC}/common/SecretMask.cpp ${CMAKE_SOURCE_DIR}/Common/Utils.cpp
          ${SRC}/transport/NtlmAuth.cpp ${SRC}/transport/SymmetricCipher.cpp
          ${SRC}/common/OpenSslProvider.cpp support/FuzzExeDir.cpp support/NullLogger.cpp
  LIBS Qt5::Core OpenSSL::Crypto spdlog::spdlog fmt::fmt)

teamline_add_fuzz_target(p2p_command_fuzz
  SOURCES targets/p2p_command_fuzz.cpp ${SRC}/p2p/P2PCommand.cpp ${SRC}/p2p/UdpAddress.cpp
          ${SRC}/common/JsonParserHelper.cpp support/NullLogger.cpp
  LIBS Qt5::Core spdlog::spdlog fmt::fmt
  QT_JSON)

teamline_add_fuzz_target(relay_info_fuzz
  SOURCES targets/relay_info_fuzz.cpp ${SRC}/transport/RelayInfo.cpp ${SRC}/common/SecretMask.cpp ${CMAKE_SOURCE_DIR}/Common/Utils.cpp
          support/NullLogger.cpp
  LIBS Qt5::Core spdlog::spdlog fmt::fmt
  QT_JSON)

# The USB sharing core is a set of free functions that call one another, so
# its target compiles all of it (with the platform table tests may swap).
file(GLOB FUZZ_HQUSBD_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/hqshare/hqusbd/*.cpp)
list(APPEND FUZZ_HQUSBD_SOURCES ${CMAKE_SOURCE_DIR}/Common/ExternalProgram.cpp)
teamline_add_fuzz_target(usb_share_msg_fuzz
  SOURCES targets/usb_share_msg_fuzz.cpp ${FUZZ_HQUSBD_SOURCES}
  LIBS Threads::Threads ${CMAKE_DL_LIBS}
  DEFINES HQUSBD_TEST_PLATFORM=1
  INCLUDES ${CMAKE_SOURCE_DIR}/hqshare/hqusbd)

teamline_add_fuzz_target(text_decode_fuzz
  SOURCES targets/text_decode_fuzz.cpp ${SRC}/common/Formatting.cpp
  LIBS Qt5::Gui Qt5::Core fmt::fmt)

teamline_add_fuzz_target(team_feature_fuzz
  SOURCES targets/team_feature_fuzz.cpp ${SRC}/core/TeamFeatureSet.cpp
  LIBS Qt5::Core
  QT_JSON)

# The session's wire file also holds the handshake readers (JSON, relay
# URLs, relay descriptions, the file session's grant with its hexadecimal
# feature bits), so every session target links their helpers.
set(FUZZ_SESSION_WIRE_SOURCES ${SRC}/session/SessionWire.cpp ${SRC}/transport/RelayInfo.cpp
    ${SRC}/transport/RelayParsers.cpp ${SRC}/common/SecretMask.cpp ${CMAKE_SOURCE_DIR}/Common/Utils.cpp ${SRC}/common/Formatting.cpp
    support/NullLogger.cpp)
teamline_add_fuzz_target(session_wire_fuzz
  SOURCES targets/session_wire_fuzz.cpp ${FUZZ_SESSION_WIRE_SOURCES}
          ${SRC}/cloud/RestLogMask.cpp
  LIBS Qt5::Gui Qt5::Core spdlog::spdlog fmt::fmt
  QT_JSON)

teamline_add_fuzz_target(session_handshake_fuzz
  SOURCES targets/session_handshake_fuzz.cpp ${FUZZ_SESSION_WIRE_SOURCES}
          ${SRC}/cloud/RestLogMask.cpp
  LIBS Qt5::Gui Qt5::Core spdlog::spdlog fmt::fmt
  QT_JSON)

# The file-only session's type-30 answer reader and refusal mapping, beside
# the handshake readers in the session's wire file.
teamline_add_fuzz_target(offsession_auth_fuzz
  SOURCES targets/offsession_auth_fuzz.cpp ${FUZZ_SESSION_WIRE_SOURCES}
          ${SRC}/cloud/RestLogMask.cpp
  LIBS Qt5::Gui Qt5::Core spdlog::spdlog fmt::fmt
  QT_JSON)

teamline_add_fuzz_target(relay_protocol_fuzz
  SOURCES targets/relay_protocol_fuzz.cpp ${SRC}/transport/RelayParsers.cpp ${SRC}/common/SecretMask.cpp ${CMAKE_SOURCE_DIR}/Common/Utils.cpp
          ${SRC}/cloud/RestLogMask.cpp
    support/NullLogger.cpp
  LIBS Qt5::Core spdlog::spdlog fmt::fmt
  QT_JSON)

teamline_add_fuzz_target(launch_link_fuzz
  SOURCES targets/launch_link_fuzz.cpp ${SRC}/common/LaunchLinkParse.cpp ${SRC}/common/Formatting.cpp
  LIBS Qt5::Gui Qt5::Core fmt::fmt)

# The program's readers call the GUI-thread check; it is off in the fuzz
# build, as in a release build, so its switch header says so.
file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/generated/common/ThreadCheckConfig.h
  CONTENT "#pragma once\n// TEAMLINE_THREAD_CHECK is off in the fuzz build\n")

# The sign-in request encrypts the password with the generated key tables,
# made here as the program's build makes them.
set(FUZZ_CIPHER_KEYS_HEADER ${CMAKE_CURRENT_BINARY_DIR}/generated/common/CipherKeys.h)
add_custom_command(OUTPUT ${FUZZ_CIPHER_KEYS_HEADER}
  COMMAND ${CMAKE_COMMAND} -DINPUT=${CMAKE_SOURCE_DIR}/resources/cipher_keys.txt
    -DOUTPUT=${FUZZ_CIPHER_KEYS_HEADER} -P ${CMAKE_SOURCE_DIR}/cmake/GenerateCipherKeys.cmake
  DEPENDS ${CMAKE_SOURCE_DIR}/resources/cipher_keys.txt ${CMAKE_SOURCE_DIR}/cmake/GenerateCipherKeys.cmake)

# The cloud service's reply readers are members of the service object (a
# QObject), so the target builds the object's files with moc, the real
# state store and settings, and stands in only for the process-wide lookups
# and for the transport (requests go nowhere, no reply comes back).
# The service object's own files with their stand-ins, shared by every
# target that drives a reader of the service.
set(FUZZ_CLOUD_SERVICE_SOURCES ${SRC}/cloud/ZNBService.h ${SRC}/cloud/ZNBService.cpp
          ${SRC}/cloud/ZNBService_Readers.cpp ${SRC}/cloud/ZNBService_Replies.cpp
          ${SRC}/cloud/ZNBService_List.cpp ${SRC}/cloud/ZNBService_Detail.cpp
          ${SRC}/cloud/ZNBService_Team.cpp ${SRC}/cloud/ZNBService_State.cpp
          ${SRC}/cloud/ZNBService_Region.cpp ${SRC}/cloud/ZNBService_Login.cpp
          ${SRC}/cloud/ZNBService_Dispatch.cpp ${SRC}/cloud/ZNBService_Headers.cpp
          ${SRC}/cloud/ZNBService_Params.cpp ${SRC}/cloud/ZNBService_Token.cpp
          ${SRC}/cloud/ZNBService_Logs.cpp ${SRC}/cloud/ZNBService_Actions.cpp
          ${SRC}/cloud/ZNBService_Invitations.cpp ${SRC}/cloud/ZNBService_SingleSignOn.cpp
          ${SRC}/cloud/ZNBService_Policy.cpp
          ${SRC}/common/SettingsCipher.cpp ${SRC}/common/AbortSignal.cpp
          ${SRC}/constants/LookupConstants.cpp ${SRC}/constants/ServiceHosts.cpp
          ${FUZZ_CIPHER_KEYS_HEADER}
          ${SRC}/cloud/RestLogMask.cpp ${SRC}/common/SecretMask.cpp ${CMAKE_SOURCE_DIR}/Common/Utils.cpp ${SRC}/common/PolicyQxcInfo.cpp
          ${SRC}/core/ClientData.cpp ${SRC}/core/Globals.cpp
          ${SRC}/core/ClientDataServer.cpp ${SRC}/core/TeamList.cpp ${SRC}/core/TeamFeatureSet.cpp
          ${SRC}/common/DeviceIdentity.cpp ${SRC}/common/SystemQuery.cpp
          ${CMAKE_SOURCE_DIR}/Common/ExternalProgram.cpp
          ${SRC}/common/JsonParserHelper.cpp ${SRC}/common/Formatting.cpp
          ${SRC}/common/UserSettings.cpp ${SRC}/common/AppDir.cpp
          ${CMAKE_SOURCE_DIR}/Common/FileMode.cpp support/CloudReplyGlobals.cpp
          support/CloudReplyTransport.cpp support/NullLogger.cpp)
teamline_add_fuzz_target(cloud_reply_fuzz
  SOURCES targets/cloud_reply_fuzz.cpp ${FUZZ_CLOUD_SERVICE_SOURCES}
  LIBS Qt5::Gui Qt5::Core OpenSSL::Crypto spdlog::spdlog fmt::fmt uuid
  DEFINES TEAMLINE_VERSION="${PROJECT_VERSION}" TEAMLINE_REVISION="fuzz"
  QT_JSON)
set_target_properties(cloud_reply_fuzz PROPERTIES AUTOMOC ON)
target_include_directories(cloud_reply_fuzz PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/generated)

# The kernel's uevent messages as the USB sharing library's listener reads
# them from its netlink socket.
teamline_add_fuzz_target(usb_uevent_fuzz
  SOURCES targets/usb_uevent_fuzz.cpp ${FUZZ_HQUSBD_SOURCES}
  LIBS Threads::Threads ${CMAKE_DL_LIBS}
  DEFINES HQUSBD_TEST_PLATFORM=1
  INCLUDES ${CMAKE_SOURCE_DIR}/hqshare/hqusbd)

# A device's sysfs files as the library's add path reads them, over the
# simulated bus's tree.
teamline_add_fuzz_target(usb_sysfs_add_fuzz
  SOURCES targets/usb_sysfs_add_fuzz.cpp ${CMAKE_SOURCE_DIR}/QXUsbCtrl/QXUsbStubCtrl.cpp
          ${FUZZ_HQUSBD_SOURCES} ${CMAKE_SOURCE_DIR}/tests/usbsim/UsbSim.cpp
  LIBS Threads::Threads ${CMAKE_DL_LIBS}
  DEFINES HQUSBD_TEST_PLATFORM=1 TEAMLINE_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
  INCLUDES ${CMAKE_SOURCE_DIR}/hqshare/hqusbd ${CMAKE_SOURCE_DIR}/QXUsbCtrl
           ${CMAKE_SOURCE_DIR}/tests/usbsim ${CMAKE_SOURCE_DIR}/tests/support)

# The hub and BOS descriptors the library walks for port power.
teamline_add_fuzz_target(usb_hub_descriptor_fuzz
  SOURCES targets/usb_hub_descriptor_fuzz.cpp ${FUZZ_HQUSBD_SOURCES}
  LIBS Threads::Threads ${CMAKE_DL_LIBS}
  DEFINES HQUSBD_TEST_PLATFORM=1
  INCLUDES ${CMAKE_SOURCE_DIR}/hqshare/hqusbd)

# The frames of the single-instance hand-over, as the primary reads them.
teamline_add_fuzz_target(single_instance_fuzz
  SOURCES targets/single_instance_fuzz.cpp ${SRC}/core/SingleInstanceFrames.cpp
  LIBS Qt5::Core)

# Every message type the USB sharing library's interface accepts from the
# host, through the exported entry and on to its handler.
teamline_add_fuzz_target(usb_share_handler_fuzz
  SOURCES targets/usb_share_handler_fuzz.cpp ${CMAKE_SOURCE_DIR}/QXUsbCtrl/QXUsbStubCtrl.cpp
          ${FUZZ_HQUSBD_SOURCES} ${CMAKE_SOURCE_DIR}/tests/usbsim/UsbSim.cpp
  LIBS Threads::Threads ${CMAKE_DL_LIBS}
  DEFINES HQUSBD_TEST_PLATFORM=1 TEAMLINE_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
  INCLUDES ${CMAKE_SOURCE_DIR}/hqshare/hqusbd ${CMAKE_SOURCE_DIR}/QXUsbCtrl
           ${CMAKE_SOURCE_DIR}/tests/usbsim ${CMAKE_SOURCE_DIR}/tests/support)

# The USB service core, on the scripted stand-ins of its two libraries
# (built here with AddressSanitizer; the service opens them by path). They
# stay out of the undefined-behaviour checks: their exports declare plain int
# results where the service's pointer types name the result enum, a mismatch
# of the stand-ins that the function-type check would report at every call. Its
# files call one another, so the targets that drive it compile all of it.
file(GLOB FUZZ_QXUSB_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/QXUsb/*.cpp)
list(REMOVE_ITEM FUZZ_QXUSB_SOURCES ${CMAKE_SOURCE_DIR}/QXUsb/QXUsb.cpp)
file(GLOB_RECURSE FUZZ_COMMON_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/Common/*.cpp)
set(FUZZ_FAKESTUB_DIR ${CMAKE_BINARY_DIR}/fuzz_fakestub)
foreach(lib QXUsbStubCtrl:FakeStub QXUsbVhciCtrl:FakeVhci)
  string(REPLACE ":" ";" parts ${lib})
  list(GET parts 0 output)
  list(GET parts 1 source)
  add_library(fuzz_${source} SHARED ${CMAKE_SOURCE_DIR}/tests/fakestub/${source}.cpp)
  target_include_directories(fuzz_${source} PRIVATE ${CMAKE_SOURCE_DIR}/tests/fakestub
                             ${CMAKE_SOURCE_DIR}/QXUsbCtrl ${CMAKE_SOURCE_DIR})
  target_compile_options(fuzz_${source} PRIVATE -fsanitize=address -fno-omit-frame-pointer -g)
  set_target_properties(fuzz_${source} PROPERTIES OUTPUT_NAME ${output}
                        LIBRARY_OUTPUT_DIRECTORY ${FUZZ_FAKESTUB_DIR})
endforeach()

foreach(name usb_service_command_fuzz usb_service_record_fuzz)
  teamline_add_fuzz_target(${name}
    SOURCES targets/${name}.cpp ${FUZZ_QXUSB_SOURCES} ${FUZZ_COMMON_SOURCES}
    LIBS spdlog::spdlog fmt::fmt Threads::Threads ${CMAKE_DL_LIBS}
    DEFINES FUZZ_FAKESTUB_DIR="${FUZZ_FAKESTUB_DIR}"
    INCLUDES ${CMAKE_SOURCE_DIR}/QXUsb ${CMAKE_SOURCE_DIR}/QXUsbCtrl ${CMAKE_SOURCE_DIR}/tests/fakestub
             ${CMAKE_CURRENT_SOURCE_DIR})
  add_dependencies(${name} fuzz_FakeStub fuzz_FakeVhci)
  target_compile_options(${name} PRIVATE
                         -fsanitize-ignorelist=${CMAKE_CURRENT_SOURCE_DIR}/ubsan/rapidjson.ignore)
endforeach()

# The walks over a device's descriptor area.
teamline_add_fuzz_target(usb_descriptor_walk_fuzz
  SOURCES targets/usb_descriptor_walk_fuzz.cpp ${CMAKE_SOURCE_DIR}/QXUsb/UsbHelper.cpp
  INCLUDES ${CMAKE_SOURCE_DIR}/QXUsb)

# The TCP socket table by which the service tells a loopback client's owner.
teamline_add_fuzz_target(usb_peer_table_fuzz
  SOURCES targets/usb_peer_table_fuzz.cpp ${CMAKE_SOURCE_DIR}/QXUsb/PeerCheck.cpp
  INCLUDES ${CMAKE_SOURCE_DIR}/QXUsb)

# The reassembly of a received websocket message from its fragments.
teamline_add_fuzz_target(ws_reassembly_fuzz SOURCES targets/ws_reassembly_fuzz.cpp ${SRC}/transport/WsReassembly.cpp)

# The Wi-Fi signal level read from iwconfig's output.
teamline_add_fuzz_target(wifi_signal_fuzz SOURCES targets/wifi_signal_fuzz.cpp ${SRC}/common/SystemQuery.cpp ${SRC}/common/Formatting.cpp ${CMAKE_SOURCE_DIR}/Common/ExternalProgram.cpp support/FuzzAppDir.cpp support/NullLogger.cpp LIBS Qt5::Gui Qt5::Core spdlog::spdlog fmt::fmt DEFINES TEAMLINE_VERSION="${PROJECT_VERSION}" TEAMLINE_REVISION="fuzz")

# The settings secret reader (stored passwords), with the generated key tables.
teamline_add_fuzz_target(settings_decrypt_fuzz SOURCES targets/settings_decrypt_fuzz.cpp ${SRC}/common/SettingsCipher.cpp ${SRC}/common/UserSettings.cpp ${CMAKE_SOURCE_DIR}/Common/FileMode.cpp ${FUZZ_CIPHER_KEYS_HEADER} support/FuzzAppDir.cpp LIBS Qt5::Core OpenSSL::Crypto)
target_include_directories(settings_decrypt_fuzz PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/generated)

# The scripted file-transfer test's parameter file (a QObject: built with moc).
teamline_add_fuzz_target(param_file_fuzz SOURCES targets/param_file_fuzz.cpp ${SRC}/core/FileAutoTestParams.h ${SRC}/core/FileAutoTestParams.cpp ${SRC}/common/SettingsCipher.cpp ${SRC}/common/UserSettings.cpp ${CMAKE_SOURCE_DIR}/Common/FileMode.cpp ${FUZZ_CIPHER_KEYS_HEADER} support/FuzzAppDir.cpp support/NullLogger.cpp LIBS Qt5::Core OpenSSL::Crypto spdlog::spdlog fmt::fmt QT_JSON)
set_target_properties(param_file_fuzz PROPERTIES AUTOMOC ON)
target_include_directories(param_file_fuzz PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/generated)

# The FTC frame reader: handshake reply, reply reassembly with its bounds, ping replies.
teamline_add_fuzz_target(ftc_frame_fuzz SOURCES targets/ftc_frame_fuzz.cpp ${SRC}/ftc/FTCWire.cpp LIBS Qt5::Core)

# Data-channel packets: the pure readers, and a real processor in a private
# folder with a null sink.
# A peer's text in its log lines goes through the masking helper, which reads
# JSON with Qt's parser.
teamline_add_fuzz_target(datach_packet_fuzz QT_JSON
  SOURCES targets/datach_packet_fuzz.cpp ${SRC}/ftc/DataChannelProcesser.cpp ${SRC}/ftc/ItemTransfer.cpp
          ${CMAKE_SOURCE_DIR}/Common/LogLimiter.cpp
          ${SRC}/ftc/TransLog.cpp ${SRC}/ftc/DataPacketFormat.cpp ${SRC}/ftc/DataChannelClock.cpp
          ${SRC}/ftc/FileHelpers.cpp ${SRC}/common/Formatting.cpp ${SRC}/common/SecretMask.cpp ${CMAKE_SOURCE_DIR}/Common/Utils.cpp
          ${SRC}/cloud/RestLogMask.cpp ${SRC}/common/ThreadCheck.cpp support/NullLogger.cpp
  LIBS Qt5::Gui Qt5::Core OpenSSL::Crypto nlohmann_json::nlohmann_json spdlog::spdlog fmt::fmt Threads::Threads)
# The session's receive path: JSON reassembly, media packet cutting, the
# data-record block and the audio format record.
teamline_add_fuzz_target(session_receive_fuzz
  SOURCES targets/session_receive_fuzz.cpp ${SRC}/session/SessionPackages.cpp
  LIBS Qt5::Core
  QT_JSON)

# The RemoteOP message reader of the session (JSON part and data part).
teamline_add_fuzz_target(session_remoteop_fuzz
  SOURCES targets/session_remoteop_fuzz.cpp ${SRC}/session/RemoteOPMessage.cpp
  LIBS Qt5::Core
  QT_JSON)

# The package readers on package file contents, and the display layout.
teamline_add_fuzz_target(session_package_fuzz
  SOURCES targets/session_package_fuzz.cpp ${SRC}/session/SessionPackages.cpp
          ${SRC}/cloud/RestLogMask.cpp ${SRC}/common/SecretMask.cpp ${CMAKE_SOURCE_DIR}/Common/Utils.cpp ${CMAKE_SOURCE_DIR}/Common/LogLimiter.cpp
          ${SRC}/session/MultiMonitorInfo.cpp support/NullLogger.cpp
  LIBS Qt5::Core spdlog::spdlog fmt::fmt
  QT_JSON)
teamline_add_fuzz_target(ftc_reply_fuzz
  SOURCES targets/ftc_reply_fuzz.cpp ${SRC}/ftc/FTCReplyReaders.cpp
  LIBS Qt5::Core
  QT_JSON)

# A message pushed over the service's websocket, read against this device's
# id (the first input byte picks the letter case of the id).
teamline_add_fuzz_target(push_command_fuzz
  SOURCES targets/push_command_fuzz.cpp ${SRC}/mainwindow/PushCommand.cpp
  LIBS Qt5::Core
  QT_JSON)

# The self-updater's readers: the update manifest, the version comparison
# and curl's progress text.
teamline_add_fuzz_target(update_manifest_fuzz
  SOURCES targets/update_manifest_fuzz.cpp ${SRC}/cloud/UpdateManifest.cpp
  LIBS Qt5::Core
  QT_JSON)

# The choice of the client to disconnect from a refused connection's reply.
teamline_add_fuzz_target(disconnect_session_fuzz
  SOURCES targets/disconnect_session_fuzz.cpp ${SRC}/mainwindow/DisconnectSessionChoice.cpp
  LIBS Qt5::Core
  QT_JSON)
