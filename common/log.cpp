#include "common/log.h"

#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <fmt/format.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace plovik::log {
namespace {

// "[2024-05-01 09:30:00.123456 \x1b[32mINFO\x1b[0m target] message"
class LineFormatter final : public spdlog::formatter {
public:
    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
        using namespace std::chrono;
        const auto since_epoch = duration_cast<microseconds>(msg.time.time_since_epoch());
        const auto secs = floor<seconds>(since_epoch);
        const std::time_t t = secs.count();
        std::tm tm{};
        gmtime_r(&t, &tm);
        const auto micros = (since_epoch - secs).count();
        fmt::format_to(std::back_inserter(dest), "[{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:06} \x1b[{}m{}\x1b[0m {}] ",
                       tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros,
                       colour(msg.level), name(msg.level), std::string_view(msg.logger_name.data(), msg.logger_name.size()));
        dest.append(msg.payload.data(), msg.payload.data() + msg.payload.size());
        dest.push_back('\n');
    }
    std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<LineFormatter>(); }

private:
    static int colour(spdlog::level::level_enum level) {
        switch (level) {
            case spdlog::level::err:
            case spdlog::level::critical: return 31;
            case spdlog::level::warn: return 33;
            case spdlog::level::info: return 32;
            case spdlog::level::debug: return 34;
            default: return 36;
        }
    }
    static std::string_view name(spdlog::level::level_enum level) {
        switch (level) {
            case spdlog::level::err:
            case spdlog::level::critical: return "ERROR";
            case spdlog::level::warn: return "WARN";
            case spdlog::level::info: return "INFO";
            case spdlog::level::debug: return "DEBUG";
            default: return "TRACE";
        }
    }
};

struct Registry {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
    std::shared_ptr<spdlog::sinks::sink> sink = std::make_shared<spdlog::sinks::null_sink_mt>();
    bool installed = false;
    std::uint8_t verbosity = 0;
};

Registry& registry() {
    static Registry* r = new Registry;  // never destroyed: loggers outlive static destructors
    return *r;
}

bool is_under(std::string_view target, std::string_view name) {
    if (!target.starts_with(name)) return false;
    return target.size() == name.size() || target.substr(name.size()).starts_with("::");
}

void configure(spdlog::logger& logger, const Registry& r) {
    logger.sinks().assign(1, r.sink);
    logger.set_formatter(std::make_unique<LineFormatter>());
    logger.set_level(r.installed ? level_for(logger.name(), r.verbosity) : spdlog::level::off);
    logger.flush_on(spdlog::level::trace);
}

}  // namespace

spdlog::level::level_enum level_for(std::string_view target, std::uint8_t verbosity) {
    if (is_under(target, "plovik") || is_under(target, "watchers")) {
        switch (verbosity) {
            case 0: return spdlog::level::err;
            case 1: return spdlog::level::warn;
            case 2: return spdlog::level::info;
            case 3: return spdlog::level::debug;
            default: return spdlog::level::trace;
        }
    }
    return spdlog::level::warn;
}

spdlog::logger& get(std::string_view target) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.loggers.find(target);
    if (it == r.loggers.end()) {
        auto logger = std::make_shared<spdlog::logger>(std::string(target));
        configure(*logger, r);
        it = r.loggers.emplace(std::string(target), std::move(logger)).first;
    }
    return *it->second;
}

plovik::Status install(std::uint8_t verbosity) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    if (r.installed) return fail("A logger has already been installed");
    r.installed = true;
    r.verbosity = verbosity;
    r.sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    for (auto& [name, logger] : r.loggers) configure(*logger, r);
    return {};
}

}  // namespace plovik::log
