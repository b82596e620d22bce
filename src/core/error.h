// Error values for every layer below the command handlers.
//
// An Error carries the full message text ("outer: cause" when wrapped) and an
// optional sentinel code so that callers can recognise a kind of failure through
// any number of wrappings, e.g. wrap("failed to load", err).is(kNotFound).
// Operations return core::Result<T> (a [[nodiscard]] std::expected<T, Error>);
// nothing below a handler prints or exits.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/core.h>

namespace core {

class Error {
public:
    Error() = default;
    explicit Error(std::string message, std::string_view code = {})
        : message_(std::move(message)), code_(code) {}

    // The text of the error, including the text of every wrapped cause.
    const std::string& message() const { return message_; }
    const std::string& what() const { return message_; }

    // The sentinel code of this error or of any cause it wraps; empty when none.
    const std::string& code() const { return code_; }
    bool is(std::string_view code) const { return !code.empty() && code_ == code; }

    // "outer: cause", keeping the cause's sentinel code.
    static Error wrap(std::string_view outer, const Error& cause) {
        Error e(std::string(outer) + ": " + cause.message_);
        e.code_ = cause.code_;
        return e;
    }

private:
    std::string message_;
    std::string code_;
};

// Formats a message; with a trailing Error argument use wrapf.
template <typename... Args>
Error errorf(fmt::format_string<Args...> f, Args&&... args) {
    return Error(fmt::format(f, std::forward<Args>(args)...));
}

// Formats the outer text and wraps the cause: wrapf(cause, "failed to read {}", path).
template <typename... Args>
Error wrapf(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
    return Error::wrap(fmt::format(f, std::forward<Args>(args)...), cause);
}

// std::expected that the compiler refuses to see dropped: every function that
// returns one is [[nodiscard]] without saying so at each declaration. Ignoring
// a result on purpose is spelled `(void)call();` with the reason beside it.
template <typename T, typename E>
class [[nodiscard]] Expected : public std::expected<T, E> {
public:
    using std::expected<T, E>::expected;
    using std::expected<T, E>::operator=;
    Expected() = default;
    Expected(const std::expected<T, E>& e) : std::expected<T, E>(e) {}
    Expected(std::expected<T, E>&& e) : std::expected<T, E>(std::move(e)) {}
};

template <typename T>
using Result = Expected<T, Error>;
using Status = Expected<void, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> fail(std::string msg) { return std::unexpected<Error>(Error(std::move(msg))); }

// The system's text for an errno value with its first letter in lower case,
// as it reads after a colon: "no such file or directory".
std::string sysText(int err);

// The text of a C library errno value as the system reports it, e.g.
// "open /x/y: no such file or directory".
Error errnoError(std::string_view op, std::string_view path, int err);

}  // namespace core
