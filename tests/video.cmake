# The video path: GPU choice, filter graph, encoder, frame pacing, timed test recording.
morvish_test(video_gpu_test SOURCES video_gpu_test.cpp)
morvish_test(video_graph_test SOURCES video_graph_test.cpp THREADED)
morvish_test(video_encoder_test SOURCES video_encoder_test.cpp)
morvish_test(video_pacing_test SOURCES video_pacing_test.cpp THREADED)
morvish_test(video_record_test SOURCES video_record_test.cpp)
