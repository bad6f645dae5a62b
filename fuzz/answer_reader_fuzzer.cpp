// The server's answer, read by the agent's HTTP client: whatever a server
// sends must end in a head or a clear error, within the limits, never a
// crash or an unbounded read.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kv-client/http_connection.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto parsed = kv_client::http::parse_answer(bytes);
    if (parsed.head) {
        const auto& answer = *parsed.head;
        // Interim answers are passed over; the final one is what counts.
        if (answer.status < 200 || answer.status > 999) std::abort();
        if (!answer.status_text().starts_with(std::to_string(answer.status))) std::abort();
        // The status text goes into log lines.
        for (const char c : answer.status_text())
            if (c < 0x20 || c >= 0x7F) std::abort();
        // No head is accepted past its limit.
        const auto head_end = bytes.find("\r\n\r\n");
        if (head_end > kv_client::http::max_head_bytes + 4 && bytes.find("\n\n") == std::string_view::npos &&
            bytes.find("\r\n\n") == std::string_view::npos && bytes.find("\n\r\n") == std::string_view::npos)
            std::abort();
    } else if (parsed.body_complete || parsed.keep_alive) {
        std::abort();
    }
    if (parsed.keep_alive && !parsed.body_complete) std::abort();
    return 0;
}
