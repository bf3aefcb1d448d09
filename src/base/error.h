#pragma once
// Errors are values: a message that callers may wrap with the name of their step.

#include <string>
#include <utility>
#include <variant>

namespace kw {

class Error {
public:
    Error() = default;
    explicit Error(std::string message) : message_(std::move(message)) {}

    const std::string& message() const { return message_; }
    // "step: message", the way every layer adds its own name to a cause.
    Error wrap(const std::string& step) const { return Error(step + ": " + message_).with_status(status_); }

    // The HTTP status that describes the failure best, kept through wrapping: a peer's
    // answer status (a model server's 404 for a model it lacks), or one the failing step
    // chose; 0 when none applies.
    int status() const { return status_; }
    Error with_status(int status) const {
        Error e = *this;
        e.status_ = status;
        return e;
    }

private:
    std::string message_;
    int status_ = 0;
};

// Ignoring one is a bug or must be said with (void).
template <typename T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::move(value)) {}
    Result(Error error) : v_(std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const Error& error() const { return std::get<1>(v_); }

private:
    std::variant<T, Error> v_;
};

// Result of an operation that yields nothing but may fail.
class [[nodiscard]] Status {
public:
    Status() = default;
    Status(Error error) : failed_(true), error_(std::move(error)) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const Error& error() const { return error_; }

private:
    bool failed_ = false;
    Error error_;
};

}  // namespace kw
