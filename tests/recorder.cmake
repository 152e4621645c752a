# The recorder: start, failure check and stop, and a whole recording end to end on the GPU
# video side (the software VA driver, under env/with-gpu).
pkg_check_modules(SWSCALE REQUIRED IMPORTED_TARGET libswscale)
add_library(morvish_soft_video STATIC support/soft_video.cpp support/video_side.cpp)
target_link_libraries(morvish_soft_video PUBLIC morvish_lib morvish_test_children
  PkgConfig::SWSCALE)
target_include_directories(morvish_soft_video PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})

morvish_test(recorder_unit_test SOURCES recorder_unit_test.cpp THREADED)
morvish_test(recorder_test SOURCES recorder_test.cpp save_support.cpp audio_support.cpp
  SESSION THREADED SERIAL GPU TIMEOUT 240 LIBS morvish_soft_video)
set_tests_properties(recorder_test PROPERTIES RESOURCE_LOCK morvish_test_portal)
