#pragma once
// One error type for the whole program: a message with a chain of causes,
// shown in one line as "outer: cause: cause".
#include <cassert>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

namespace morvish {

class Error {
  public:
    Error() = default;
    explicit Error(std::string message) : chain_{std::move(message)} {}
    template <typename... Args>
    static Error format(fmt::format_string<Args...> f, Args&&... args) {
        return Error(fmt::format(f, std::forward<Args>(args)...));
    }

    // Wraps this error as the cause of a new outer message.
    Error context(std::string outer) && {
        chain_.insert(chain_.begin(), std::move(outer));
        return std::move(*this);
    }
    Error context(std::string outer) const& { return Error(*this).context(std::move(outer)); }

    const std::string& message() const { return chain_.front(); }
    // Causes, outermost first (the message itself excluded).
    std::vector<std::string> causes() const { return {chain_.begin() + 1, chain_.end()}; }
    const std::vector<std::string>& chain() const { return chain_; }

    // "message: cause: cause"
    std::string to_string() const;
    // The end-of-run report: "Error: ..." with its "Caused by:" list.
    std::string report() const;

    bool operator==(const Error& other) const { return chain_ == other.chain_; }

  private:
    std::vector<std::string> chain_{std::string()};
};

template <typename T>
class [[nodiscard]] Result {
  public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const Error& error() const& { return std::get<1>(v_); }
    Error&& error() && { return std::get<1>(std::move(v_)); }

    Result context(std::string outer) && {
        if (ok())
            return std::move(*this);
        return std::move(*this).error().context(std::move(outer));
    }

  private:
    std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
  public:
    Result() = default;
    Result(Error error) : err_(std::move(error)) {}

    bool ok() const { return !err_.has_value(); }
    explicit operator bool() const { return ok(); }
    void value() const { assert(ok()); }

    const Error& error() const& { return *err_; }
    Error&& error() && { return std::move(*err_); }

    Result context(std::string outer) && {
        if (ok())
            return std::move(*this);
        return std::move(*err_).context(std::move(outer));
    }

  private:
    std::optional<Error> err_;
};

using Status = Result<void>;

}  // namespace morvish

// Evaluates a Result; on error returns it from the enclosing function, else yields the value.
#define TRY(...)                                      \
    ({                                                \
        auto&& morvish_try_r_ = (__VA_ARGS__);        \
        if (!morvish_try_r_.ok())                     \
            return std::move(morvish_try_r_).error(); \
        std::move(morvish_try_r_).value();            \
    })

// As TRY, wrapping the error in an outer message first.
#define TRY_CTX(ctx, ...)                                          \
    ({                                                             \
        auto&& morvish_try_r_ = (__VA_ARGS__);                     \
        if (!morvish_try_r_.ok())                                  \
            return std::move(morvish_try_r_).error().context(ctx); \
        std::move(morvish_try_r_).value();                         \
    })
