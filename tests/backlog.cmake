# The backlog in memory, the AAC encoder, the MP4 writer, clips and file names.
morvish_test(save_store_test SOURCES save_store_test.cpp save_support.cpp)
morvish_test(save_codec_test SOURCES save_codec_test.cpp save_support.cpp)
morvish_test(save_clip_test SOURCES save_clip_test.cpp save_support.cpp)
morvish_test(save_concurrency_test SOURCES save_concurrency_test.cpp save_support.cpp THREADED)
