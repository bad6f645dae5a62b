#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace plovik {

// An error value: a message, the lower-level error that caused it (if any), and
// an optional debug form used where the kind matters more than the text
// (the start-up report prints "AlreadyRunning" rather than its message).
class Error {
public:
    explicit Error(std::string message);
    Error(std::string message, Error cause);

    static Error with_debug(std::string message, std::string debug_form);

    const std::string& message() const { return message_; }
    const Error* cause() const { return cause_.get(); }
    const std::optional<std::string>& debug_form() const { return debug_form_; }

    // Message followed by ": " and each cause in turn.
    std::string full_text() const;
    // The start-up report: the debug form if there is one, else the message and
    // its causes on the lines after it.
    std::string debug_report() const;

    // Wraps this error as the cause of a new one with the given message.
    Error context(std::string message) const&;
    Error context(std::string message) &&;

private:
    std::string message_;
    std::shared_ptr<const Error> cause_;
    std::optional<std::string> debug_form_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error error) {
    return std::unexpected<Error>(std::move(error));
}

// Text of an errno value as the C library gives it.
std::string errno_text(int code);

}  // namespace plovik
