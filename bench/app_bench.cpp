// The background instance as the real binary, in a running test session (bus, PipeWire):
//   app_bench [--benchmark_filter=...]
// Start-up until the command socket accepts, the round trip of one save request (in process and
// as a `morvish save` process), the CPU time of an idle instance (ticks that list the
// PipeWire devices every second), given per hour of running, and the idle instance's whole
// cost: its own CPU time and the extra it causes in PipeWire and WirePlumber.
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
#include <filesystem>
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

// The binary under test; MORVISH_BENCH_BINARY names another build to compare with.
const char* binary() {
    const char* other = std::getenv("MORVISH_BENCH_BINARY");
    return other && *other ? other : MORVISH_BINARY_PATH;
}

pid_t start_instance() {
    const char* argv[] = {binary(), nullptr};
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
        auto r = morvish::test::run_process({binary(), "save"});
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

// The session's PipeWire daemon and WirePlumber, from the session script's list of processes.
std::vector<pid_t> session_peers() {
    std::vector<pid_t> pids;
    const char* dir = std::getenv("MORVISH_SESSION_DIR");
    if (!dir)
        return pids;
    std::ifstream f(std::string(dir) + "/pids");
    pid_t pid = 0;
    std::string name;
    while (f >> pid >> name) {
        if (name == "pipewire" || name == "wireplumber")
            pids.push_back(pid);
    }
    return pids;
}

// The CPU time of every live thread of the process, to the nanosecond (the first field of
// each task's schedstat); /proc/<pid>/stat counts in clock ticks of 10 ms, too coarse for a
// minute of an idle process. Threads that ended are not counted: an idle instance starts none.
double cpu_seconds_fine(pid_t pid) {
    double sum = 0;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& t : std::filesystem::directory_iterator(tasks)) {
        std::ifstream f(t.path() / "schedstat");
        unsigned long long ns = 0;
        if (f >> ns)
            sum += double(ns) / 1e9;
    }
    return sum;
}

// Context switches of every live thread: each wake-up of a thread that sleeps counts one.
double switches(const std::vector<pid_t>& pids) {
    double sum = 0;
    for (pid_t pid : pids) {
        const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
        for (const auto& t : std::filesystem::directory_iterator(tasks)) {
            std::ifstream f(t.path() / "status");
            std::string line;
            while (std::getline(f, line)) {
                if (line.find("ctxt_switches:") != std::string::npos)
                    sum += std::stod(line.substr(line.find(':') + 1));
            }
        }
    }
    return sum;
}

double cpu_seconds(const std::vector<pid_t>& pids) {
    double sum = 0;
    for (pid_t p : pids) sum += cpu_seconds_fine(p);
    return sum;
}

// What an idle instance costs the machine: its own CPU time plus what it makes the PipeWire
// daemon and WirePlumber spend, against the same span of the session without it.
void BM_IdleCostWithPeers(benchmark::State& state) {
    const std::vector<pid_t> peers = session_peers();
    if (peers.size() != 2) {
        state.SkipWithError("no pipewire and wireplumber in MORVISH_SESSION_DIR/pids");
        return;
    }
    const auto span = std::chrono::seconds(state.range(0));
    // The peers' share without the instance: the session has activity of its own, so it is
    // measured before and after, and the quieter span is the baseline (which errs towards a
    // higher cost of the instance).
    struct Span {
        double cpu = 0, switches = 0;
    };
    auto peers_span = [&](auto&& during) {
        const double c0 = cpu_seconds(peers), s0 = switches(peers);
        const auto t0 = Clock::now();
        during();
        const double w = std::chrono::duration<double>(Clock::now() - t0).count();
        return Span{(cpu_seconds(peers) - c0) / w, (switches(peers) - s0) / w * 60};
    };
    auto idle = [&] { std::this_thread::sleep_for(span); };
    Span before, with, after;
    double own = 0, own_coarse = 0;
    for (auto _ : state) {
        before = peers_span(idle);
        {
            Home home;
            RunningInstance instance(home, 5s);
            const double m0 = cpu_seconds_fine(instance.pid);
            const double coarse0 = cpu_seconds(instance.pid);
            const auto t0 = Clock::now();
            with = peers_span(idle);
            const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
            own = (cpu_seconds_fine(instance.pid) - m0) / wall;
            own_coarse = (cpu_seconds(instance.pid) - coarse0) / wall;
        }
        std::this_thread::sleep_for(2s);
        after = peers_span(idle);
        state.SetIterationTime(3.0 * double(span.count()));
    }
    const Span& base = before.cpu <= after.cpu ? before : after;
    const double peers_with = with.cpu;
    state.counters["morvish_percent"] = own * 100;
    state.counters["morvish_stat_percent"] = own_coarse * 100;  // from /proc/<pid>/stat
    state.counters["peers_extra_percent"] = (peers_with - base.cpu) * 100;
    state.counters["total_percent"] = (own + peers_with - base.cpu) * 100;
    // Wake-ups of the two peers per minute, without and with the instance.
    state.counters["peer_switches_per_min_before"] = before.switches;
    state.counters["peer_switches_per_min_with"] = with.switches;
    state.counters["peer_switches_per_min_after"] = after.switches;
}
BENCHMARK(BM_IdleCostWithPeers)->Arg(60)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
