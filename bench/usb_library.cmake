# The USB sharing library's transfer benchmark runs on the simulated bus, so
# it links the test variant of the library and the simulator rather than
# teamline_core. Include this file from bench/CMakeLists.txt.
if(TARGET usbsim AND TARGET qxusbstubctrl_test_objs)
  add_executable(usb_library_transfers ${CMAKE_CURRENT_LIST_DIR}/usb_library_transfers.cpp)
  target_link_libraries(usb_library_transfers PRIVATE qxusbstubctrl_test_objs usbsim)
  set_target_properties(usb_library_transfers PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endif()

# The service path benchmark talks to a real QXUsb over its socket: it needs
# the shared socket code, not the program's library.
add_executable(usb_service_path_bench ${CMAKE_CURRENT_LIST_DIR}/usb_service_path_bench.cpp)
target_link_libraries(usb_service_path_bench PRIVATE qx_common_service
  nlohmann_json::nlohmann_json)
set_target_properties(usb_service_path_bench PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
