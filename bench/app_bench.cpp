// The background instance as the real binary, in a running test session (bus, PipeWire):
//   app_bench [--benchmark_filter=...]
// Start-up until the command socket accepts, the round trip of one save request (in process and
// as a `morvish save` process), and the CPU time of an idle instance (ticks that list the
// PipeWire devices every second), given per hour of running.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/command_socket.hpp"
#include "support/support.hpp"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

extern char** environ;

namespace {

// One private home for every instance: configuration and socket folders.
struct Home {
    morvish::test::TempDir dir;
    Home() {
        setenv("XDG_CONFIG_HOME", (dir.path() + "/config").c_str(), 1);
        setenv("HOME", dir.path().c_str(), 1);
        setenv("XDG_RUNTIME_DIR", (dir.path() + "/run").c_str(), 1);
    }
    std::string socket() const { return dir.path() + "/run/morvish.sock"; }
};

pid_t start_instance() {
    const char* argv[] = {MORVISH_BINARY_PATH, nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    posix_spawn(&pid, argv[0], &fa, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

void stop_instance(pid_t pid) {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

bool socket_accepts(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

bool wait_socket(const std::string& path, std::chrono::milliseconds limit) {
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        if (socket_accepts(path))
            return true;
        std::this_thread::sleep_for(200us);
    }
    return false;
}

// A background instance whose socket answers and that has had time to settle; stopped when
// the benchmark ends.
struct RunningInstance {
    pid_t pid = start_instance();
    explicit RunningInstance(const Home& home, std::chrono::milliseconds settle) {
        wait_socket(home.socket(), 5s);
        std::this_thread::sleep_for(settle);
    }
    RunningInstance(const RunningInstance&) = delete;
    RunningInstance& operator=(const RunningInstance&) = delete;
    ~RunningInstance() { stop_instance(pid); }
};

double cpu_seconds(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(f)), {});
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14)
            utime = std::stoull(field);
        if (i == 15)
            stime = std::stoull(field);
    }
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

void BM_StartUntilSocketAnswers(benchmark::State& state) {
    Home home;
    for (auto _ : state) {
        auto t0 = Clock::now();
        pid_t pid = start_instance();
        if (!wait_socket(home.socket(), 5s))
            state.SkipWithError("no socket");
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
        stop_instance(pid);
        std::this_thread::sleep_for(100ms);
    }
}
BENCHMARK(BM_StartUntilSocketAnswers)
    ->UseManualTime()
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("median",
                        [](const std::vector<double>& v) {
                            auto s = v;
                            std::sort(s.begin(), s.end());
                            return s[s.size() / 2];
                        })
    ->Repetitions(1);

// One save request and its "ok", as the client makes it; with no recorder on this machine the
// controller answers each with its warning and notification.
void BM_SaveRoundTrip(benchmark::State& state) {
    Home home;
    RunningInstance instance(home, 1s);
    for (auto _ : state) {
        auto r = morvish::send_command("save");
        if (!r.ok())
            state.SkipWithError(r.error().to_string().c_str());
    }
}
BENCHMARK(BM_SaveRoundTrip)
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(200)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// The same through a `morvish save` process, start-up of the client included.
void BM_SaveClientProcess(benchmark::State& state) {
    Home home;
    RunningInstance instance(home, 1s);
    for (auto _ : state) {
        auto r = morvish::test::run_process({MORVISH_BINARY_PATH, "save"});
        if (r.exit_code != 0)
            state.SkipWithError("save failed");
    }
}
BENCHMARK(BM_SaveClientProcess)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(30)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

// CPU time of an idle instance over a minute, after its start; reported per hour.
void BM_IdleCpu(benchmark::State& state) {
    Home home;
    RunningInstance instance(home, 5s);
    double used = 0, wall = 0;
    for (auto _ : state) {
        double c0 = cpu_seconds(instance.pid);
        auto t0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(state.range(0)));
        wall = std::chrono::duration<double>(Clock::now() - t0).count();
        used = cpu_seconds(instance.pid) - c0;
        state.SetIterationTime(wall);
    }
    state.counters["cpu_s_per_hour"] = used / wall * 3600;
    state.counters["core_percent"] = used / wall * 100;
}
BENCHMARK(BM_IdleCpu)->Arg(60)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
