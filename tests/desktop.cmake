# Command socket, notifications and sounds, autostart entry, opener and memory readout.
morvish_test(ipc_test SOURCES ipc_test.cpp controller_support.cpp THREADED TIMEOUT 120)
morvish_test(notify_test SOURCES notify_test.cpp THREADED TIMEOUT 120)
morvish_test(desktop_test SOURCES desktop_test.cpp TIMEOUT 120)
morvish_test(desktop_opener_test SOURCES desktop_opener_test.cpp THREADED TIMEOUT 120)
morvish_test(notify_session_test SOURCES notify_session_test.cpp controller_support.cpp SESSION SERIAL THREADED TIMEOUT 120)
