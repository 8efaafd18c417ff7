# The USB sharing library's transfer benchmark runs on the simulated bus, so
# it links the test variant of the library and the simulator rather than
# teamline_core. Include this file from bench/CMakeLists.txt.
if(TARGET usbsim AND TARGET qxusbstubctrl_test_objs)
  add_executable(usb_library_transfers ${CMAKE_CURRENT_LIST_DIR}/usb_library_transfers.cpp)
  target_link_libraries(usb_library_transfers PRIVATE qxusbstubctrl_test_objs usbsim)
  set_target_properties(usb_library_transfers PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endif()
