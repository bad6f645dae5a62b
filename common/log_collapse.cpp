#include "common/log_collapse.h"

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

namespace plovik::log {
namespace {

std::string utc_text(Collapser::Clock::time_point at) {
    const std::time_t t = Collapser::Clock::to_time_t(at);
    std::tm tm{};
    gmtime_r(&t, &tm);
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} UTC", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace

std::optional<std::string> Collapser::record(std::string_view target, spdlog::level::level_enum level,
                                             std::string_view text, Clock::time_point at) {
    if (level < spdlog::level::warn || level == spdlog::level::off) return std::string(text);
    auto found = open_.find(target);
    if (found == open_.end()) found = open_.emplace(std::string(target), std::vector<Trouble>{}).first;
    auto& troubles = found->second;
    const auto same = std::find_if(troubles.begin(), troubles.end(), [&](const Trouble& t) { return t.text == text; });
    if (same == troubles.end()) {
        if (troubles.size() == kOpenPerTarget) troubles.erase(troubles.begin());
        troubles.push_back(Trouble{std::string(text), level, 1, at, at});
        return std::string(text);
    }
    ++same->count;
    if (at - same->last_written < kQuietPeriod) return std::nullopt;
    same->last_written = at;
    return fmt::format("{} ({} times since {})", text, same->count, utc_text(same->first));
}

std::optional<Collapser::Line> Collapser::clear(std::string_view target, std::initializer_list<std::string_view> about,
                                                std::string_view line, spdlog::level::level_enum otherwise) {
    auto found = open_.find(target);
    std::optional<Line> out;
    std::size_t count = 0;
    std::optional<Clock::time_point> first;
    if (found != open_.end()) {
        std::erase_if(found->second, [&](const Trouble& t) {
            const bool matches = std::any_of(about.begin(), about.end(),
                                             [&](std::string_view prefix) { return t.text.starts_with(prefix); });
            if (!matches) return false;
            if (!out || t.level > out->level) out = Line{t.level, {}};
            count += t.count;
            first = first ? std::min(*first, t.first) : t.first;
            return true;
        });
    }
    if (!out) {
        if (otherwise == spdlog::level::off) return std::nullopt;
        return Line{otherwise, std::string(line)};
    }
    out->text = count == 1 ? std::string(line)
                           : fmt::format("{} (after {} times since {})", line, count, utc_text(*first));
    return out;
}

void CollapsingSink::sink_it_(const spdlog::details::log_msg& msg) {
    const std::string_view target(msg.logger_name.data(), msg.logger_name.size());
    const std::string_view text(msg.payload.data(), msg.payload.size());
    auto written = collapser_.record(target, msg.level, text, msg.time);
    if (!written) return;
    if (*written == text) {
        inner_->log(msg);
        return;
    }
    spdlog::details::log_msg changed = msg;
    changed.payload = *written;
    inner_->log(changed);
}

void CollapsingSink::clear(std::string_view target, std::initializer_list<std::string_view> about,
                           std::string_view line, spdlog::level::level_enum otherwise,
                           spdlog::level::level_enum threshold) {
    std::lock_guard lock(mutex_);
    auto written = collapser_.clear(target, about, line, otherwise);
    if (!written || written->level < threshold) return;
    const auto now = Collapser::Clock::now();
    spdlog::details::log_msg msg(now, spdlog::source_loc{}, spdlog::string_view_t(target.data(), target.size()),
                                 written->level, written->text);
    inner_->log(msg);
}

}  // namespace plovik::log
