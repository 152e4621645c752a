#pragma once
// A value that is never destroyed: for what threads may still use while the process's static
// objects go at exit.
#include <cstddef>
#include <memory>
#include <new>
#include <utility>

namespace morvish {

template <class T>
class NoDestructor {
  public:
    template <class... Args>
    explicit NoDestructor(Args&&... args) {
        std::construct_at(reinterpret_cast<T*>(storage_), std::forward<Args>(args)...);
    }
    NoDestructor(const NoDestructor&) = delete;
    NoDestructor& operator=(const NoDestructor&) = delete;

    T& operator*() { return *std::launder(reinterpret_cast<T*>(storage_)); }
    const T& operator*() const { return *std::launder(reinterpret_cast<const T*>(storage_)); }
    T* operator->() { return &**this; }
    const T* operator->() const { return &**this; }

  private:
    alignas(T) std::byte storage_[sizeof(T)];
};

}  // namespace morvish
