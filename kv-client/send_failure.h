#pragma once

#include <optional>
#include <string>

#include "common/error.h"

namespace kv_client {

// What a failed request of KvClient means for the heartbeat it carried.
struct SendFailure {
    enum class Kind {
        Transient,  // may pass: keep the heartbeat and try again later
        Permanent,  // the server refuses it for good
    };
    Kind kind = Kind::Permanent;
    std::optional<int> status;  // the HTTP status, when the server answered
    std::string cause;          // for the user: "tcp connect error: Connection refused", "server answered 503 ..."
    bool transient() const { return kind == Kind::Transient; }
};

// Classifies an error of KvClient's requests. It keys on KvClient's fixed
// error texts: "error sending request for url (URL)" with the transport cause
// after it (any transport failure may pass), and "server answered <code>
// <reason> for url (URL)" (5xx, 401, 403 and 404 may pass; every other answer
// is final). An error in neither form is final.
SendFailure classify(const plovik::Error& error);

}  // namespace kv_client
