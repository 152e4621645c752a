# The GPU for the tests: a software VA-API driver (libva loads it by LIBVA_DRIVERS_PATH and
# LIBVA_DRIVER_NAME) and a preload that lets one plain file answer as an AMD render node.
# tests/env/with-gpu puts both in place in a private mount namespace.
pkg_check_modules(LIBVA REQUIRED IMPORTED_TARGET libva)
pkg_check_modules(VADRV_FF REQUIRED IMPORTED_TARGET libavcodec libavutil libswscale)
add_library(morvish_test_drv_video MODULE driver.cpp)
set_target_properties(morvish_test_drv_video PROPERTIES PREFIX "" OUTPUT_NAME
  morvish_test_drv_video LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/vadriver
  CXX_VISIBILITY_PRESET hidden)
target_include_directories(morvish_test_drv_video PRIVATE ${LIBVA_INCLUDE_DIRS})
target_link_libraries(morvish_test_drv_video PRIVATE PkgConfig::VADRV_FF)

# Preloaded into every child of the process under test too (sound player, opener): it stays
# free of sanitizer instrumentation so that it loads into any program.
add_library(morvish_test_drm MODULE drm_node.c)
set_target_properties(morvish_test_drm PROPERTIES PREFIX "" OUTPUT_NAME morvish_test_drm
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/vadriver)
target_compile_options(morvish_test_drm PRIVATE -fno-sanitize=all)
target_link_options(morvish_test_drm PRIVATE -fno-sanitize=all)
target_link_libraries(morvish_test_drm PRIVATE dl)


# The driver through libva: both DMA-BUF descriptor forms, the conversion's matrix and range.
pkg_check_modules(VA_CLIENT REQUIRED IMPORTED_TARGET libva libva-drm)
morvish_test(gpu_driver_test SOURCES driver_test.cpp GPU LIBS PkgConfig::VA_CLIENT)
# The wrapper itself, from outside its namespace.
morvish_test(gpu_env_test SOURCES with_gpu_test.cpp)
add_dependencies(gpu_env_test morvish_test_drv_video morvish_test_drm)
