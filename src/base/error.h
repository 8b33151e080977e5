// Errors are values: a text, an optional wrapped cause, and an identity.
// A default-constructed Error means "no error". Named errors are made once
// (usually as function-local statics) and compared by identity with Is(),
// which also looks through every wrapped cause.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace base {

class Error {
public:
    Error() = default;

    // A fresh error with its own identity.
    static Error make(std::string text);
    // A fresh error whose text is `text` and which stays recognisable as `cause`.
    static Error wrap(std::string text, Error cause);

    explicit operator bool() const { return node_ != nullptr; }
    const std::string& text() const;
    // The wrapped cause, or no error.
    Error unwrap() const;
    // Identity, not text: two errors with the same message are different errors.
    bool same(const Error& other) const { return node_ == other.node_; }

private:
    struct Node;
    explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
    std::shared_ptr<const Node> node_;
};

struct Error::Node {
    std::string text;
    Error cause;
};

inline Error Error::make(std::string text) { return Error(std::make_shared<const Node>(Node{std::move(text), {}})); }
inline Error Error::wrap(std::string text, Error cause) {
    return Error(std::make_shared<const Node>(Node{std::move(text), std::move(cause)}));
}
inline const std::string& Error::text() const {
    static const std::string kEmpty;
    return node_ ? node_->text : kEmpty;
}
inline Error Error::unwrap() const { return node_ ? node_->cause : Error(); }

// True when `err` is `target` or wraps it at any depth.
inline bool is(Error err, const Error& target) {
    while (err) {
        if (err.same(target)) return true;
        err = err.unwrap();
    }
    return false;
}

// A new error from a format, like fmt::format.
template <typename... Args>
Error errorf(fmt::format_string<Args...> f, Args&&... args) {
    return Error::make(fmt::format(f, std::forward<Args>(args)...));
}

// A new error from a format that wraps `cause`; the format decides where the
// cause's text appears (print it with {} like any other argument).
template <typename... Args>
Error wrapf(Error cause, fmt::format_string<Args...> f, Args&&... args) {
    return Error::wrap(fmt::format(f, std::forward<Args>(args)...), std::move(cause));
}

// Keeps `e` for the rest of the process and never destroys it. Every named
// error is one of these held in a function-local static reference: the I/O
// thread runs on while the process exits, and a stream that returns a named
// error then must not copy a destroyed value.
const Error& named_error(Error e);

// Text of a system error the way the program's messages print it
// ("connection refused").
std::string error_text(const std::error_code& ec);

// Errors every stream and reader shares.
const Error& ErrEOF();               // "EOF": the stream ended cleanly
const Error& ErrUnexpectedEOF();     // "unexpected EOF": it ended inside a unit
const Error& ErrClosedPipe();        // "io: read/write on closed pipe"
const Error& ErrTimeout();           // "i/o timeout": a deadline passed
const Error& ErrCanceled();          // "context canceled"
const Error& ErrDeadlineExceeded();  // "context deadline exceeded"

// A value or an error. Exactly one of them is meaningful.
template <typename T>
class Result {
public:
    Result() = default;                      // no value and no error: only for containers and co_spawn
    Result(T v) : value_(std::move(v)) {}    // NOLINT: implicit on purpose
    Result(Error e) : err_(std::move(e)) {}  // NOLINT
    Result(T v, Error e) : value_(std::move(v)), err_(std::move(e)) {}

    bool ok() const { return !err_; }
    explicit operator bool() const { return ok(); }
    const Error& error() const { return err_; }
    T& value() & { return value_; }
    const T& value() const& { return value_; }
    T&& value() && { return std::move(value_); }
    T* operator->() { return &value_; }
    T& operator*() { return value_; }

private:
    T value_{};
    Error err_;
};

}  // namespace base

template <>
struct fmt::formatter<base::Error> : fmt::formatter<std::string_view> {
    auto format(const base::Error& e, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(e ? std::string_view(e.text()) : "<nil>", ctx);
    }
};
