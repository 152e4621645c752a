#pragma once
// A request to give up, raised on one thread and seen on others: a flag to test, and a
// descriptor that becomes readable once it is raised, for the waits that poll.
#include <atomic>
#include <memory>

#include "base/error.hpp"

namespace morvish {

class CancelToken {
  public:
    // Fails only when the process is out of descriptors.
    static Result<std::shared_ptr<CancelToken>> create();

    CancelToken(const CancelToken&) = delete;
    CancelToken& operator=(const CancelToken&) = delete;

    // Raises the request; later calls do nothing. Never blocks.
    void cancel();
    bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }
    // Readable from the cancel on, for good: poll it beside the other descriptors of a wait.
    int fd() const { return fd_; }

  private:
    // Only create() can make the key, so only it builds a token.
    struct Key {
        explicit Key() = default;
    };

  public:
    // Takes over the eventfd.
    CancelToken(Key, int fd) : fd_(fd) {}
    ~CancelToken();

  private:
    std::atomic<bool> cancelled_{false};
    int fd_;
};

// What a wait that gave up on a raised token returns.
inline constexpr const char* kStartAbandonedText = "the start was abandoned";

// A token to watch, or none.
using CancelHandle = std::shared_ptr<const CancelToken>;

inline bool is_cancelled(const CancelHandle& token) {
    return token && token->cancelled();
}
inline int cancel_fd(const CancelHandle& token) {
    return token ? token->fd() : -1;
}

}  // namespace morvish
