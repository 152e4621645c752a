# The audio path's processor time against the session's PipeWire, and its parts alone.
add_executable(audio_bench ${CMAKE_CURRENT_SOURCE_DIR}/audio_bench.cpp
  ${CMAKE_SOURCE_DIR}/tests/support/support.cpp)
target_include_directories(audio_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(audio_bench PRIVATE morvish_app benchmark::benchmark)
