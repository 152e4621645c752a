// Preloaded (LD_PRELOAD) into a program under test to hold it inside the fsync of a regular
// file: while the file that MORVISH_TEST_FSYNC_GATE names exists, such an fsync waits, and the
// file "<gate>.held" shows that one has come to the gate. Any other fsync, and every one
// without a gate, goes straight to the kernel. A save stands there after its clip is written
// and before it is moved into place: the end of a run that waits for it can be watched.
#define _GNU_SOURCE
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

int fsync(int fd) {
    const char* gate = getenv("MORVISH_TEST_FSYNC_GATE");
    struct stat st;
    if (gate && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && access(gate, F_OK) == 0) {
        char held[PATH_MAX];
        if (snprintf(held, sizeof held, "%s.held", gate) < (int)sizeof held) {
            int mark = open(held, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            if (mark >= 0)
                close(mark);
        }
        const struct timespec poll = {0, 10 * 1000 * 1000};
        while (access(gate, F_OK) == 0) nanosleep(&poll, NULL);
    }
    return (int)syscall(SYS_fsync, fd);
}
