# Audio: positioning, denoising and gating, mixing, capture against the session's PipeWire.
morvish_test(audio_logic_test SOURCES audio_logic_test.cpp)
morvish_test(audio_mix_test SOURCES audio_mix_test.cpp audio_support.cpp THREADED)
morvish_test(audio_suppressor_test SOURCES audio_suppressor_test.cpp TIMEOUT 120)
# Plays into the session's shared sinks and adds audio sources that other tests would see.
morvish_test(audio_capture_test SOURCES audio_capture_test.cpp audio_support.cpp
  SESSION SERIAL THREADED TIMEOUT 120)
# Runs a whole session of its own (its daemon is stopped and restarted); alone, since
# starting it loads the machine enough to make other tests' PipeWire graphs drop cycles.
morvish_test(audio_restart_test SOURCES audio_restart_test.cpp audio_support.cpp
  SERIAL THREADED TIMEOUT 120)
