# Read by CTest after the discovered tests are added: the suites that measure
# against the wall clock run alone, so parallel tests cannot starve them.
set_tests_properties(AudioPlaybackRealTime.ToneArrivesInTheSinkInStepAndWithoutGaps
                     MediaStoreRealTime.AStillMonitorDoesNotDelayTheOthers
                     PROPERTIES RUN_SERIAL TRUE)
