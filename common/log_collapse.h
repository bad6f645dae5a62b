#pragma once

#include <chrono>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/base_sink.h>

namespace plovik::log {

// Keeps a trouble repeated every iteration from filling the log: a warning or
// error whose target and text equal an earlier one is written once, then at
// most once per quiet period with its count, and once more when a caller says
// it has cleared, at the level of the line that began it.
class Collapser {
public:
    using Clock = std::chrono::system_clock;
    static constexpr std::chrono::minutes kQuietPeriod{10};

    struct Line {
        spdlog::level::level_enum level;
        std::string text;
    };

    // The text to write for a record, or nothing for a repeat inside the
    // quiet period.
    std::optional<std::string> record(std::string_view target, spdlog::level::level_enum level, std::string_view text,
                                      Clock::time_point at);

    // Closes the open troubles of the target whose text begins with one of
    // the prefixes. The line to write when one was open; else `line` at
    // `otherwise`, or nothing when that is off.
    std::optional<Line> clear(std::string_view target, std::initializer_list<std::string_view> about,
                              std::string_view line, spdlog::level::level_enum otherwise);

private:
    struct Trouble {
        std::string text;
        spdlog::level::level_enum level;
        std::size_t count = 1;
        Clock::time_point first;
        Clock::time_point last_written;
    };
    // Messages that carry a changing part never repeat; the oldest go first.
    static constexpr std::size_t kOpenPerTarget = 16;

    std::map<std::string, std::vector<Trouble>, std::less<>> open_;
};

// The program's sink: records pass through a Collapser to the inner sink.
class CollapsingSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit CollapsingSink(std::shared_ptr<spdlog::sinks::sink> inner) : inner_(std::move(inner)) {}

    // As Collapser::clear; the line is written when its level reaches `threshold`.
    void clear(std::string_view target, std::initializer_list<std::string_view> about, std::string_view line,
               spdlog::level::level_enum otherwise, spdlog::level::level_enum threshold);

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override { inner_->flush(); }
    void set_pattern_(const std::string& pattern) override { inner_->set_pattern(pattern); }
    void set_formatter_(std::unique_ptr<spdlog::formatter> formatter) override {
        inner_->set_formatter(std::move(formatter));
    }

private:
    std::shared_ptr<spdlog::sinks::sink> inner_;
    Collapser collapser_;
};

}  // namespace plovik::log
