morvish_test(tray_menu_test SOURCES tray_menu_test.cpp)
# Starts its own tray host (xfce4-panel), which no other test may see.
morvish_test(tray_service_test SOURCES tray_service_test.cpp SESSION SERIAL THREADED TIMEOUT 120)
morvish_test(tray_desktop_test SOURCES tray_desktop_test.cpp SESSION THREADED TIMEOUT 60)
