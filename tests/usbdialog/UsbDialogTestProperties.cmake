# Read by CTest after the discovered tests are added.
# The tests that measure against the wall clock run alone, so parallel tests
# cannot starve the GUI thread they watch.
foreach(prefix offscreen xcb)
  set_tests_properties(${prefix}.DialogRequests.StatisticsLeaveTheGuiThread
                       ${prefix}.DialogHotplug.AddAndRemoveAskForTheListAfterThePause
                       ${prefix}.DialogStatus.PollsUntilInitTimeoutAndStaysUsable
                       ${prefix}.DialogStall.AttachAndDetachWaitForAStalledLinkOffTheGuiThread
                       PROPERTIES RUN_SERIAL TRUE)
endforeach()
set_tests_properties(offscreen.Worker.AsksOncePerPassWhileNothingIsWaiting PROPERTIES RUN_SERIAL TRUE)
