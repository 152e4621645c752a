# The VAAPI road with the software VA driver (env/with-gpu): the real binary's timed
# recording, the codec choice and the failure paths.
morvish_test(gpu_record_test SOURCES gpu_record_test.cpp save_support.cpp controller_support.cpp
  SESSION SERIAL GPU TIMEOUT 300 LIBS morvish_soft_video)
set_tests_properties(gpu_record_test PROPERTIES RESOURCE_LOCK morvish_test_portal)
