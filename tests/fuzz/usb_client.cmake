# The USB redirection client's readers: service packets, RemoteOP frames
# and the device and rule lists.
set(USBC_SRC ${CMAKE_SOURCE_DIR}/src)

teamline_add_fuzz_target(usb_client_packet_fuzz
  SOURCES targets/usb_client_packet_fuzz.cpp ${USBC_SRC}/usb/UsbServicePacket.cpp
  LIBS Qt5::Core
  QT_JSON)

teamline_add_fuzz_target(remoteop_frame_fuzz
  SOURCES targets/remoteop_frame_fuzz.cpp ${USBC_SRC}/usb/RemoteOPWire.cpp
  LIBS Qt5::Core)

teamline_add_fuzz_target(usb_device_list_fuzz
  SOURCES targets/usb_device_list_fuzz.cpp ${USBC_SRC}/usb/RemoteUSBInfo.cpp
          ${USBC_SRC}/usb/RemoteUSBCheckList.cpp ${USBC_SRC}/constants/UsbTables.cpp
          ${USBC_SRC}/common/Formatting.cpp ${USBC_SRC}/common/UserSettings.cpp
          ${USBC_SRC}/common/AppDir.cpp ${CMAKE_SOURCE_DIR}/Common/FileMode.cpp
          support/NullLogger.cpp
  LIBS Qt5::Gui Qt5::Core spdlog::spdlog fmt::fmt
  QT_JSON)
