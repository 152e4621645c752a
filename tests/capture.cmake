# Screen capture: the portal exchange against the real xdg-desktop-portal with
# our test backend, and the stream against a test PipeWire producer.
add_executable(morvish-test-producer ${CMAKE_CURRENT_SOURCE_DIR}/env/producer/producer.c)
target_link_libraries(morvish-test-producer PRIVATE PkgConfig::PIPEWIRE)
# Child processes read by lines, and the producer among them, for every area's tests.
add_library(morvish_test_children STATIC support/producer.cpp)
target_link_libraries(morvish_test_children PUBLIC morvish_test_support GTest::gtest)
target_compile_definitions(morvish_test_children PRIVATE
  MORVISH_TEST_PRODUCER="$<TARGET_FILE:morvish-test-producer>")
add_dependencies(morvish_test_children morvish-test-producer)

morvish_test(capture_unit_test SOURCES capture_unit_test.cpp THREADED)
morvish_test(capture_noportal_test SOURCES capture_noportal_test.cpp TIMEOUT 60)
morvish_test(capture_portal_test SOURCES capture_portal_test.cpp SESSION TIMEOUT 120)
morvish_test(capture_stream_test SOURCES capture_stream_test.cpp SESSION THREADED TIMEOUT 180)
foreach(t capture_noportal_test capture_portal_test capture_stream_test)
  target_link_libraries(${t} PRIVATE morvish_test_children)
endforeach()
# The session has one test backend: tests that steer it (these, and any other
# area's that drive the portal) take turns through this lock.
set_tests_properties(capture_portal_test capture_stream_test PROPERTIES
  RESOURCE_LOCK morvish_test_portal)
