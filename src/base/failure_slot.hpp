#pragma once
// Where the threads of a recording leave the failure that ends it, for the controller.
#include <atomic>
#include <optional>
#include <string>

namespace morvish {

// The first worker's failure text wins; later ones are dropped. Readers see
// nothing or the whole text, without a lock.
class FailureSlot {
  public:
    // True when this text was stored.
    bool set(std::string text);
    std::optional<std::string> get() const;

  private:
    enum : int { kEmpty, kWriting, kSet };
    std::atomic<int> state_{kEmpty};
    std::string text_;
};

}  // namespace morvish
