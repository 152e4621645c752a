# The video thread per frame along the VAAPI road on the tests' software VA driver, with the
# driver's own work measured apart (run under tests/env/with-gpu, in a test session).
add_executable(gpu_bench ${CMAKE_CURRENT_SOURCE_DIR}/gpu_bench.cpp)
target_include_directories(gpu_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(gpu_bench PRIVATE morvish_soft_video morvish_app benchmark::benchmark)
add_dependencies(gpu_bench morvish_test_drv_video morvish_test_drm)
