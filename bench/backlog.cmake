# The backlog: appending with trimming, clip writing against cp, memory beyond the packets.
add_executable(save_bench ${CMAKE_CURRENT_SOURCE_DIR}/save_bench.cpp
  ${CMAKE_SOURCE_DIR}/tests/support/allocation_count.cpp
  ${CMAKE_SOURCE_DIR}/tests/support/save_support.cpp ${CMAKE_SOURCE_DIR}/tests/support/encoder_open.cpp
  ${CMAKE_SOURCE_DIR}/tests/support/support.cpp)
target_include_directories(save_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(save_bench PRIVATE morvish_app benchmark::benchmark)
