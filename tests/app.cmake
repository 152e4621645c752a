morvish_test(controller_logic_test SOURCES controller_logic_test.cpp)
# The controller on its own thread (many ticks, each listing the PipeWire devices) and with
# other threads; both against a private bus with its own dunst.
morvish_test(controller_test SOURCES controller_test.cpp controller_support.cpp save_support.cpp
  SESSION TIMEOUT 120)
morvish_test(controller_threads_test SOURCES controller_threads_test.cpp controller_support.cpp
  save_support.cpp SESSION THREADED TIMEOUT 120)
# Starts dunst and xfce4-panel on the session bus and plays into the shared sink.
morvish_test(app_binary_test SOURCES app_binary_test.cpp controller_support.cpp controller_desktop.cpp
  SESSION SERIAL TIMEOUT 150)
# The same with a recording: the GPU video side (software VA driver) on the test portal and
# producer.
morvish_test(app_recording_test SOURCES app_recording_test.cpp controller_support.cpp
  controller_desktop.cpp save_support.cpp SESSION SERIAL THREADED GPU TIMEOUT 180
  LIBS morvish_soft_video)
set_tests_properties(app_recording_test PROPERTIES RESOURCE_LOCK morvish_test_portal)
# The binary's menu ids, file edits and folder lookup under hostile conditions; adds a
# PipeWire source that other tests would see.
morvish_test(app_tray_files_test SOURCES app_tray_files_test.cpp controller_support.cpp
  controller_desktop.cpp audio_support.cpp SESSION SERIAL TIMEOUT 120)
