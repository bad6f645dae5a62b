#include "kv-client/send_failure.h"

#include <charconv>
#include <string_view>

namespace kv_client {

SendFailure classify(const plovik::Error& error) {
    constexpr std::string_view transport = "error sending request for url (";
    constexpr std::string_view answered = "server answered ";
    const std::string& message = error.message();
    SendFailure failure;

    if (message.starts_with(transport)) {
        failure.kind = SendFailure::Kind::Transient;
        if (error.cause() != nullptr) failure.cause = error.cause()->full_text();
        else failure.cause = "error sending request";
        return failure;
    }
    if (message.starts_with(answered)) {
        const std::string_view rest = std::string_view(message).substr(answered.size());
        const auto for_url = rest.rfind(" for url (");
        failure.cause = std::string(message.substr(0, answered.size() + (for_url == std::string_view::npos ? rest.size() : for_url)));
        int code = 0;
        const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), code);
        if (ec != std::errc() || end - rest.data() != 3) return failure;
        failure.status = code;
        const bool may_pass = (code >= 500 && code <= 599) || code == 401 || code == 403 || code == 404;
        failure.kind = may_pass ? SendFailure::Kind::Transient : SendFailure::Kind::Permanent;
        return failure;
    }
    failure.cause = error.full_text();
    return failure;
}

}  // namespace kv_client
