#include "tests/support/log_capture.h"

#include <mutex>

#include <spdlog/sinks/base_sink.h>

#include "common/log.h"

namespace test_support {

class LogCapture::Sink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<Record> records() {
        std::lock_guard lock(mutex_);
        return records_;
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        records_.push_back({msg.level, std::string(msg.logger_name.data(), msg.logger_name.size()),
                            std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}

private:
    std::vector<Record> records_;
};

LogCapture::LogCapture(std::vector<std::string> targets) : sink_(std::make_shared<Sink>()) {
    for (auto& name : targets) {
        auto& logger = plovik::log::get(name);
        targets_.push_back({std::move(name), logger.level()});
        logger.set_level(spdlog::level::trace);
        logger.sinks().push_back(sink_);
    }
}

LogCapture::~LogCapture() {
    for (const auto& target : targets_) {
        auto& logger = plovik::log::get(target.name);
        std::erase(logger.sinks(), sink_);
        logger.set_level(target.level);
    }
}

std::vector<LogCapture::Record> LogCapture::records() const { return sink_->records(); }

std::vector<std::string> LogCapture::lines() const {
    std::vector<std::string> out;
    for (const auto& record : records()) {
        const auto name = spdlog::level::to_string_view(record.level);
        out.push_back(std::string(name.data(), name.size()) + ": " + record.text);
    }
    return out;
}

std::size_t LogCapture::count(std::string_view fragment) const {
    std::size_t n = 0;
    for (const auto& record : records()) n += record.text.find(fragment) != std::string::npos;
    return n;
}

std::size_t LogCapture::count(spdlog::level::level_enum level, std::string_view fragment) const {
    std::size_t n = 0;
    for (const auto& record : records()) n += record.level == level && record.text.find(fragment) != std::string::npos;
    return n;
}

}  // namespace test_support
