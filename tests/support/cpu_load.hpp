#pragma once
// Busy threads that keep cores loaded for as long as the object lives, for tests and
// benchmarks that measure timing under load.
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace morvish::test {

class CpuLoad {
  public:
    explicit CpuLoad(unsigned threads) {
        for (unsigned i = 0; i < threads; ++i) {
            threads_.emplace_back([this] {
                volatile uint64_t x = 0;
                while (!stop_.load(std::memory_order_relaxed)) x = x * 6364136223846793005u + 1;
            });
        }
    }
    ~CpuLoad() {
        stop_.store(true);
        for (auto& t : threads_) t.join();
    }
    CpuLoad(const CpuLoad&) = delete;
    CpuLoad& operator=(const CpuLoad&) = delete;

  private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

}  // namespace morvish::test
