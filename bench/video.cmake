# The video thread's per-frame work on the processor, outside the GPU.
find_package(GTest REQUIRED)
add_executable(video_bench ${CMAKE_CURRENT_SOURCE_DIR}/video_bench.cpp)
target_include_directories(video_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(video_bench PRIVATE morvish_app benchmark::benchmark benchmark::benchmark_main GTest::gtest)
