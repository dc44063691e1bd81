#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace wavetrak {

// Why there is no value, in words for the user (what failed and, where it helps, what to do).
struct Failure {
    std::string message;
};

// A value, or the message saying why there is none, as std::expected carries them: what can
// fail returns one. An empty value (no lines found, no window fitted) is an answer, never a
// failure kept quiet.
template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
    Result(Failure failure)                        // NOLINT(google-explicit-constructor)
        : error_(std::move(failure.message)) {}

    bool ok() const { return value_.has_value(); }
    explicit operator bool() const { return ok(); }
    T& operator*() & { return *value_; }
    const T& operator*() const& { return *value_; }
    T&& operator*() && { return std::move(*value_); }
    T* operator->() { return &*value_; }
    const T* operator->() const { return &*value_; }
    // The value, or std::runtime_error with the message where there is none.
    const T& value() const& {
        if (!value_) throw std::runtime_error(error_);
        return *value_;
    }
    // Empty where there is a value.
    const std::string& error() const { return error_; }

private:
    std::optional<T> value_;
    std::string error_;
};

// Done, or the message saying why not.
template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Failure failure)  // NOLINT(google-explicit-constructor)
        : error_(std::move(failure.message)), ok_(false) {}

    bool ok() const { return ok_; }
    explicit operator bool() const { return ok_; }
    const std::string& error() const { return error_; }

private:
    std::string error_;
    bool ok_ = true;
};

using Status = Result<void>;

}  // namespace wavetrak
