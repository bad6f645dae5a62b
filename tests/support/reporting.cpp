#include "tests/support/reporting.h"

#include <stdexcept>
#include <string>

#include "tests/support/support.h"

namespace test_support {

watchers::config::Config reporting_to(const fakes::RecordingServer& server) {
    watchers::config::Config config;
    config.port = server.port();
    // Each failure shows as it happens, and nothing is written to the user's
    // state directory; what the spool makes of failures is tests/spool's.
    config.spool = false;
    return config;
}

watchers::config::Config silent() {
    watchers::config::Config config;
    config.no_server = true;
    return config;
}

std::shared_ptr<watchers::ReportClient> make_report_client(boost::asio::io_context& io,
                                                           watchers::config::Config config) {
    auto client = run_on(io, watchers::ReportClient::create(std::move(config)));
    if (!client) throw std::runtime_error("no report client: " + client.error().full_text());
    return *client;
}

std::vector<nlohmann::json> heartbeats(const fakes::RecordingServer& server, std::string_view bucket_prefix,
                                       std::optional<unsigned> pulsetime) {
    const std::string start = "/api/0/buckets/" + std::string(bucket_prefix);
    std::vector<nlohmann::json> found;
    for (const auto& request : server.requests()) {
        if (!request.target.starts_with(start)) continue;
        const auto query = request.target.find("/heartbeat?");
        if (query == std::string::npos) continue;
        if (pulsetime && request.target.substr(query) != "/heartbeat?pulsetime=" + std::to_string(*pulsetime)) continue;
        found.push_back(nlohmann::json::parse(request.body));
    }
    return found;
}

}  // namespace test_support
