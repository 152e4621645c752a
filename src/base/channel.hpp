/*
 * Every Sender and the Receiver share one ChannelState through a shared_ptr. Each Sender holding
 * that state is counted in `senders` under the mutex. Messages leave in the order they were
 * queued. The receiver waits on `ready`, which a send or a departing sender signals, and reports
 * Disconnected only when the queue is empty and no sender is left. Closing the receiver clears
 * `receiver_alive`, so every later send fails.
 */
#pragma once
// Unbounded multi-producer, single-consumer channel. Serves the application
// channel and the one-message hand-overs between threads.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "base/error.hpp"

namespace morvish {

inline constexpr const char* kChannelClosedText = "sending on a closed channel";
inline constexpr const char* kChannelTimeoutText = "timed out waiting on channel";
inline constexpr const char* kChannelDisconnectedText =
    "channel is empty and sending half is closed";

enum class RecvError { Timeout, Disconnected };

inline Error recv_error_text(RecvError e) {
    return Error(e == RecvError::Timeout ? kChannelTimeoutText : kChannelDisconnectedText);
}

namespace detail {
template <typename T>
struct ChannelState {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> queue;
    // Counts the Sender objects holding this state; a moved-from or default Sender holds none and
    // is not counted.
    size_t senders = 0;
    bool receiver_alive = true;
    // Once set, only the messages it admits are still taken.
    std::function<bool(const T&)> admits;
};
}  // namespace detail

template <typename T>
class Sender {
  public:
    Sender() = default;
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) { attach(); }
    Sender(const Sender& o) : s_(o.s_) { attach(); }
    // The count moves with the pointer, so no attach here; the moved-from Sender is left null and
    // its destructor detaches nothing.
    Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
    // The parameter was built by copy (attached) or by move; after the swap its destructor
    // detaches the state this Sender held before.
    Sender& operator=(Sender o) noexcept {
        std::swap(s_, o.s_);
        return *this;
    }
    ~Sender() { detach(); }

    // Never waits; fails once the receiver has gone.
    Status send(T value) const {
        if (!s_)
            return Error(kChannelClosedText);
        {
            std::lock_guard lock(s_->mutex);
            if (!s_->receiver_alive || (s_->admits && !s_->admits(value)))
                return Error(kChannelClosedText);
            s_->queue.push_back(std::move(value));
        }
        // Notified after the lock is released, so the woken receiver does not block on the mutex
        // at once.
        s_->ready.notify_one();
        return {};
    }

    bool valid() const { return s_ != nullptr; }

  private:
    void attach() {
        if (!s_)
            return;
        std::lock_guard lock(s_->mutex);
        ++s_->senders;
    }
    void detach() {
        if (!s_)
            return;
        {
            std::lock_guard lock(s_->mutex);
            --s_->senders;
        }
        // Wakes a waiting receiver so that it sees the count reach zero and returns Disconnected
        // instead of waiting on.
        s_->ready.notify_all();
        s_.reset();
    }
    std::shared_ptr<detail::ChannelState<T>> s_;
};

template <typename T>
class Receiver {
  public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
    Receiver(Receiver&&) noexcept = default;
    // The state held so far is closed first, so its senders start failing rather than queueing for
    // nobody.
    Receiver& operator=(Receiver&& o) noexcept {
        close();
        s_ = std::move(o.s_);
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { close(); }

    // Waits until a message arrives, the deadline passes or no sender is left.
    template <typename Clock, typename Dur>
    std::variant<T, RecvError> recv_until(std::chrono::time_point<Clock, Dur> deadline) {
        std::unique_lock lock(s_->mutex);
        for (;;) {
            if (!s_->queue.empty()) {
                T v = std::move(s_->queue.front());
                s_->queue.pop_front();
                return v;
            }
            if (s_->senders == 0)
                return RecvError::Disconnected;
            // A timeout can race with a send just before it, so the queue is checked again; a
            // spurious wakeup loops back to the top.
            if (s_->ready.wait_until(lock, deadline) == std::cv_status::timeout &&
                s_->queue.empty()) {
                // With no sender left the wait would never succeed, so Disconnected takes
                // precedence over Timeout.
                return s_->senders == 0 ? RecvError::Disconnected : RecvError::Timeout;
            }
        }
    }

    template <typename Rep, typename Per>
    Result<T> recv_timeout(std::chrono::duration<Rep, Per> timeout) {
        auto r = recv_until(std::chrono::steady_clock::now() + timeout);
        if (auto* e = std::get_if<RecvError>(&r))
            return recv_error_text(*e);
        return std::get<T>(std::move(r));
    }

    Result<T> recv() {
        std::unique_lock lock(s_->mutex);
        // Messages queued before the last sender left are still handed out; Disconnected comes
        // only once they are all taken.
        s_->ready.wait(lock, [&] { return !s_->queue.empty() || s_->senders == 0; });
        if (s_->queue.empty())
            return Error(kChannelDisconnectedText);
        T v = std::move(s_->queue.front());
        s_->queue.pop_front();
        return v;
    }

    // Never waits, and does not tell an empty queue from a disconnected one.
    std::optional<T> try_recv() {
        std::lock_guard lock(s_->mutex);
        if (s_->queue.empty())
            return std::nullopt;
        T v = std::move(s_->queue.front());
        s_->queue.pop_front();
        return v;
    }

    // From now on a send of a message that `admits` refuses fails as on a closed channel; what
    // is queued stays. A sender that succeeded before knows its message will be read.
    void admit_only(std::function<bool(const T&)> admits) {
        std::lock_guard lock(s_->mutex);
        s_->admits = std::move(admits);
    }

    // Drops the receiving side: later sends fail and queued messages go.
    void close() {
        if (!s_)
            return;
        // The messages are destroyed when this leaves scope, after the lock is released, so their
        // destructors run without the channel's mutex held.
        std::deque<T> dropped;
        {
            std::lock_guard lock(s_->mutex);
            s_->receiver_alive = false;
            dropped.swap(s_->queue);
        }
        s_.reset();
    }

  private:
    std::shared_ptr<detail::ChannelState<T>> s_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
    // The Sender constructor attaches, so the channel starts with one sender.
    auto s = std::make_shared<detail::ChannelState<T>>();
    return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace morvish
