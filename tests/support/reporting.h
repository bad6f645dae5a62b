#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "tests/fakes/recording_server.h"
#include "watchers/src/config/config.h"
#include "watchers/src/report_client.h"

namespace test_support {

// Default settings apart from the port and the spool (off): reports go to the
// recording server.
watchers::config::Config reporting_to(const fakes::RecordingServer& server);
// Settings that send nothing (no_server).
watchers::config::Config silent();

// A report client built on the loop the test drives (its buckets created
// first unless no_server); throws when it cannot be built.
std::shared_ptr<watchers::ReportClient> make_report_client(boost::asio::io_context& io,
                                                           watchers::config::Config config);

// The bodies of the heartbeats the server received, parsed: those for buckets
// whose name starts with the prefix (every bucket when it is empty), and sent
// with that pulsetime where one is given. Bucket creation is left out.
std::vector<nlohmann::json> heartbeats(const fakes::RecordingServer& server, std::string_view bucket_prefix = {},
                                       std::optional<unsigned> pulsetime = std::nullopt);

}  // namespace test_support
