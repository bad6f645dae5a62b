#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/error.h"
#include "kv-client/single_instance.h"
#include "kv-client/tls.h"
#include "kv-models/models.h"

namespace kv_client {

namespace asio = boost::asio;

// Client of the activity server's REST interface: bucket creation and
// heartbeats, nothing else. Requests run on the executor it was built with
// (kept-alive HTTP connections of http_connection.h), so they are
// asynchronous and are abandoned cleanly when the awaiting coroutine is
// cancelled.
class KvClient {
public:
    // single_instance = false takes no lock: for an agent that sends nothing.
    static plovik::Result<std::unique_ptr<KvClient>> new_with_api_key(asio::any_io_executor executor,
                                                                      const std::string& host, std::uint16_t port,
                                                                      std::string name,
                                                                      std::optional<std::string> api_key,
                                                                      std::optional<tls::Settings> https = std::nullopt,
                                                                      bool single_instance = true);
    ~KvClient();
    KvClient(const KvClient&) = delete;
    KvClient& operator=(const KvClient&) = delete;

    // POST api/0/buckets/{name}; 200-299 and 304 (the bucket exists) succeed.
    asio::awaitable<plovik::Status> create_bucket_simple(std::string bucket_name, std::string bucket_type);
    // POST api/0/buckets/{name}/heartbeat?pulsetime={}; 200-299 succeed.
    // The caller keeps the bucket name and the event alive until it is done.
    asio::awaitable<plovik::Status> heartbeat(const std::string& bucket_name, const kv_models::Event& event,
                                              double pulsetime);

    const std::string& base_url() const;
    const std::string& name() const;
    const std::string& hostname() const;

    struct Impl;

private:
    explicit KvClient(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Shortest decimal that reads back as the same double, without exponent
// (185, 0.5, 2.25).
std::string pulsetime_text(double pulsetime);

}  // namespace kv_client
