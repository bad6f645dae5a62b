#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/sinks/ringbuffer_sink.h>

#include "common/log.h"

namespace x11_test {

// Records what one log target writes, at every level, while it lives.
class LogCapture {
public:
    struct Record {
        spdlog::level::level_enum level;
        std::string text;
    };

    explicit LogCapture(std::string_view target)
        : logger_(plovik::log::get(target)), sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(100000)) {
        logger_.sinks().push_back(sink_);
        logger_.set_level(spdlog::level::trace);
    }
    ~LogCapture() {
        auto& sinks = logger_.sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<Record> records() const {
        std::vector<Record> out;
        for (const auto& msg : sink_->last_raw()) {
            out.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
        }
        return out;
    }
    // How many records hold the text.
    std::size_t count(std::string_view text) const {
        std::size_t n = 0;
        for (const auto& record : records()) n += record.text.find(text) != std::string::npos;
        return n;
    }

private:
    spdlog::logger& logger_;
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

}  // namespace x11_test
