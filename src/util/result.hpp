// Result<T>: a value or an Error. Functions that can fail return one of these; exceptions
// are caught at library boundaries and turned into Errors there.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace qv {

// An error message with an optional kind that survives wrapping, so callers can ask
// "is this a duplicate key?" after several layers added their context.
struct Error {
    std::string message;
    std::string kind;

    Error() = default;
    explicit Error(std::string msg, std::string k = {}) : message(std::move(msg)), kind(std::move(k)) {}

    // "context: message", keeping the kind.
    Error wrap(std::string_view context) const {
        return Error(std::string(context) + ": " + message, kind);
    }
    bool is(std::string_view k) const { return !kind.empty() && kind == k; }
    const std::string& what() const { return message; }
};

template <typename T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Error err) : v_(std::in_place_index<1>, std::move(err)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const Error& error() const { return std::get<1>(v_); }
    T value_or(T fallback) const { return ok() ? value() : std::move(fallback); }

private:
    std::variant<T, Error> v_;
};

// Success or an Error.
class [[nodiscard]] Status {
public:
    Status() = default;
    Status(Error err) : err_(std::move(err)), failed_(true) {}
    static Status Ok() { return Status(); }

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const Error& error() const { return err_; }

private:
    Error err_;
    bool failed_ = false;
};

}  // namespace qv
