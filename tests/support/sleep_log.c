// Preloaded (LD_PRELOAD) into a program under test to tell the sleeps its threads chose from
// the ones that others imposed: every nanosleep, clock_nanosleep and condition wait is kept,
// with the time its thread spent asleep inside it (neither running nor waiting for a
// processor), and at exit they are appended to the file MORVISH_TEST_SLEEPS names, a line
// each: "<thread> <start> <end> <asleep>" in CLOCK_MONOTONIC nanoseconds (asleep "none" when
// the kernel keeps no scheduler times), then "lost <n>" for the calls that did not fit.
// Waiting for a lock is not among them: that is the holder's time.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

typedef struct {
    long tid;
    int64_t start, end, asleep;
    int known;  // whether the kernel told the times off the processor
} Wait;

#define CAPACITY (1 << 16)
static Wait waits[CAPACITY];
static atomic_int used;
static atomic_int lost;

typedef struct {
    int64_t monotonic, run, queued;
} Instant;

static int64_t clock_ns(clockid_t id) {
    struct timespec ts = {0, 0};
    clock_gettime(id, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

// The time the thread waited for a processor, from the kernel's schedstat; -1 when it does
// not tell.
static int64_t queued_ns(void) {
    int fd = open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    char text[128];
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    long long run = 0, queued = 0;
    if (n <= 0)
        return -1;
    text[n] = '\0';
    return sscanf(text, "%lld %lld", &run, &queued) == 2 ? queued : -1;
}

// A preemption between the readings counts as time off the processor, never as sleep: the
// clock is read inside the counters at both ends.
static Instant at_start(void) {
    Instant i;
    i.run = clock_ns(CLOCK_THREAD_CPUTIME_ID);
    i.queued = queued_ns();
    i.monotonic = clock_ns(CLOCK_MONOTONIC);
    return i;
}

static Instant at_end(void) {
    Instant i;
    i.monotonic = clock_ns(CLOCK_MONOTONIC);
    i.queued = queued_ns();
    i.run = clock_ns(CLOCK_THREAD_CPUTIME_ID);
    return i;
}

static void keep(Instant a, Instant b) {
    int at = atomic_fetch_add(&used, 1);
    if (at >= CAPACITY) {
        atomic_fetch_add(&lost, 1);
        return;
    }
    Wait w = {(long)gettid(), a.monotonic, b.monotonic,
              (b.monotonic - a.monotonic) - (b.run - a.run) - (b.queued - a.queued),
              a.queued >= 0 && b.queued >= 0};
    waits[at] = w;
}

__attribute__((destructor)) static void write_waits(void) {
    const char* path = getenv("MORVISH_TEST_SLEEPS");
    if (!path)
        return;
    FILE* f = fopen(path, "ae");
    if (!f)
        return;
    int n = atomic_load(&used);
    for (int i = 0; i < n && i < CAPACITY; ++i) {
        if (waits[i].known)
            fprintf(f, "%ld %lld %lld %lld\n", waits[i].tid, (long long)waits[i].start,
                    (long long)waits[i].end, (long long)waits[i].asleep);
        else
            fprintf(f, "%ld %lld %lld none\n", waits[i].tid, (long long)waits[i].start,
                    (long long)waits[i].end);
    }
    fprintf(f, "lost %d\n", atomic_load(&lost));
    fclose(f);
}

#define NEXT(name)                 \
    static __typeof__(name)* next; \
    if (!next)                     \
        next = (__typeof__(name)*)dlsym(RTLD_NEXT, #name);

int nanosleep(const struct timespec* request, struct timespec* remaining) {
    NEXT(nanosleep);
    Instant a = at_start();
    int r = next(request, remaining);
    keep(a, at_end());
    return r;
}

int clock_nanosleep(clockid_t clock, int flags, const struct timespec* request,
                    struct timespec* remaining) {
    NEXT(clock_nanosleep);
    Instant a = at_start();
    int r = next(clock, flags, request, remaining);
    keep(a, at_end());
    return r;
}

int pthread_cond_wait(pthread_cond_t* cond, pthread_mutex_t* mutex) {
    NEXT(pthread_cond_wait);
    Instant a = at_start();
    int r = next(cond, mutex);
    keep(a, at_end());
    return r;
}

int pthread_cond_timedwait(pthread_cond_t* cond, pthread_mutex_t* mutex,
                           const struct timespec* deadline) {
    NEXT(pthread_cond_timedwait);
    Instant a = at_start();
    int r = next(cond, mutex, deadline);
    keep(a, at_end());
    return r;
}

int pthread_cond_clockwait(pthread_cond_t* cond, pthread_mutex_t* mutex, clockid_t clock,
                           const struct timespec* deadline) {
    NEXT(pthread_cond_clockwait);
    Instant a = at_start();
    int r = next(cond, mutex, clock, deadline);
    keep(a, at_end());
    return r;
}
