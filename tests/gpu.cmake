# The VAAPI road with the software VA driver (env/with-gpu): the real binary's timed
# recording, the codec choice and the failure paths.
morvish_test(gpu_record_test SOURCES gpu_record_test.cpp save_support.cpp controller_support.cpp
  SESSION SERIAL GPU TIMEOUT 300 LIBS morvish_soft_video)
set_tests_properties(gpu_record_test PROPERTIES RESOURCE_LOCK morvish_test_portal)
# The background instance and the recorder with the shipped GPU side, real audio, dunst and
# xfce4-panel; plays into the session's shared sink.
morvish_test(gpu_road_test SOURCES gpu_road_test.cpp save_support.cpp controller_support.cpp
  controller_desktop.cpp audio_support.cpp SESSION SERIAL GPU THREADED TIMEOUT 180
  LIBS morvish_soft_video)
set_tests_properties(gpu_road_test PROPERTIES RESOURCE_LOCK morvish_test_portal)
# The driver through libva: both DMA-BUF descriptor forms, the conversion's matrix and range.
pkg_check_modules(VA_CLIENT REQUIRED IMPORTED_TARGET libva libva-drm)
morvish_test(gpu_driver_test SOURCES gpu_driver_test.cpp GPU LIBS PkgConfig::VA_CLIENT)
# The wrapper itself, from outside its namespace.
morvish_test(gpu_env_test SOURCES gpu_env_test.cpp)
add_dependencies(gpu_env_test morvish_test_drv_video morvish_test_drm)
