# The background instance: time until its socket answers, the save round trip, idle CPU.
add_executable(app_bench ${CMAKE_CURRENT_SOURCE_DIR}/app_bench.cpp
  ${CMAKE_SOURCE_DIR}/tests/support/support.cpp)
target_include_directories(app_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_compile_definitions(app_bench PRIVATE MORVISH_BINARY_PATH="$<TARGET_FILE:morvish>")
target_link_libraries(app_bench PRIVATE morvish_app benchmark::benchmark)
