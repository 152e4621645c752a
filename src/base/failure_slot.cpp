/*
 * set claims the slot by moving kEmpty to kWriting, writes the text, then publishes kSet; get
 * reads the text only after seeing kSet.
 */
#include "base/failure_slot.hpp"

#include <utility>

namespace morvish {

bool FailureSlot::set(std::string text) {
    int expected = kEmpty;
    if (!state_.compare_exchange_strong(expected, kWriting, std::memory_order_acq_rel)) {
        return false;
    }
    text_ = std::move(text);
    state_.store(kSet, std::memory_order_release);
    return true;
}

std::optional<std::string> FailureSlot::get() const {
    if (state_.load(std::memory_order_acquire) != kSet)
        return std::nullopt;
    return text_;
}

}  // namespace morvish
