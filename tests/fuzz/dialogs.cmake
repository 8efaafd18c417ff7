# The wake-on-LAN packet and address builder over a computer-list
# interface's MAC, IP, mask and port.
teamline_add_fuzz_target(wake_on_lan_fuzz
  SOURCES targets/wake_on_lan_fuzz.cpp ${CMAKE_SOURCE_DIR}/src/dialogs/WakeOnLan.cpp
          ${CMAKE_SOURCE_DIR}/src/common/Formatting.cpp
  LIBS Qt5::Gui Qt5::Core fmt::fmt)
