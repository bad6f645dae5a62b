#pragma once

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/sinks/ostream_sink.h>

#include "common/log.h"

// Records every line one log target writes, as "<level>: <message>", for as
// long as it lives; the process-wide logger itself is never installed.
class LogCapture {
public:
    explicit LogCapture(std::string_view target)
        : logger_(plovik::log::get(target)),
          sink_(std::make_shared<spdlog::sinks::ostream_sink_st>(stream_)),
          level_(logger_.level()) {
        sink_->set_pattern("%l: %v");
        logger_.sinks().push_back(sink_);
        logger_.set_level(spdlog::level::trace);
    }
    ~LogCapture() {
        auto& sinks = logger_.sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
        logger_.set_level(level_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const {
        std::vector<std::string> result;
        std::istringstream in(stream_.str());
        for (std::string line; std::getline(in, line);) result.push_back(line);
        return result;
    }

private:
    std::ostringstream stream_;
    spdlog::logger& logger_;
    std::shared_ptr<spdlog::sinks::ostream_sink_st> sink_;
    spdlog::level::level_enum level_;
};
