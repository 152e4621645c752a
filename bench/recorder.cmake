# The recorder end to end in the test session with the software video stand-in: anonymous
# memory against the backlog's bytes, and processor time beside the software encoder (whose
# calls, and the stand-in's scaling, are wrapped at link time to time them).
add_executable(recorder_bench ${CMAKE_CURRENT_SOURCE_DIR}/recorder_bench.cpp
  ${CMAKE_SOURCE_DIR}/tests/support/support.cpp)
target_include_directories(recorder_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(recorder_bench PRIVATE morvish_soft_video morvish_app benchmark::benchmark)
target_link_options(recorder_bench PRIVATE "LINKER:--wrap=avcodec_send_frame"
  "LINKER:--wrap=avcodec_receive_packet" "LINKER:--wrap=sws_scale")
