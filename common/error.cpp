#include "common/error.h"

#include <cstring>

namespace plovik {

Error::Error(std::string message) : message_(std::move(message)) {}

Error::Error(std::string message, Error cause)
    : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}

Error Error::with_debug(std::string message, std::string debug_form) {
    Error e(std::move(message));
    e.debug_form_ = std::move(debug_form);
    return e;
}

std::string Error::full_text() const {
    std::string text = message_;
    for (const Error* c = cause(); c != nullptr; c = c->cause()) {
        text += ": ";
        text += c->message_;
    }
    return text;
}

std::string Error::debug_report() const {
    if (debug_form_) return *debug_form_;
    std::string text = message_;
    if (cause_) {
        text += "\n\nCaused by:";
        for (const Error* c = cause(); c != nullptr; c = c->cause()) {
            text += "\n    ";
            text += c->debug_form_ ? *c->debug_form_ : c->message_;
        }
    }
    return text;
}

Error Error::context(std::string message) const& { return Error(std::move(message), *this); }
Error Error::context(std::string message) && { return Error(std::move(message), std::move(*this)); }

std::string errno_text(int code) {
    char buf[256];
    // GNU strerror_r returns the text, which may or may not be buf.
    const char* text = strerror_r(code, buf, sizeof buf);
    return text;
}

}  // namespace plovik
