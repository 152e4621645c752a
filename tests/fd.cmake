# File descriptor owner and the read/write loops shared by the modules.
morvish_test(fd_test SOURCES fd_test.cpp THREADED)
