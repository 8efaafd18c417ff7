# Read by CTest after the discovered tests are added.
# The suites that measure against the wall clock run alone, so parallel
# tests cannot starve them.
set_tests_properties(AudioPlaybackRealTime.ToneArrivesInTheSinkInStepAndWithoutGaps
                     VideoPlayerTest.DestroyingThePlayerIsPromptWhateverItWaitsOn
                     AudioPlayback.ASecondInitClosesTheFirstPlayerBeforeStartingAndReleaseJoins
                     PROPERTIES RUN_SERIAL TRUE)
# The video suites decode the clips the media_clips fixture makes.
foreach(t IN LISTS media_tests_TESTS)
  if(t MATCHES "^Video(Decoder|Player|Examination)")
    set_tests_properties(${t} PROPERTIES FIXTURES_REQUIRED media_clips)
  endif()
endforeach()
