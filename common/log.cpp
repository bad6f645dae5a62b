#include "common/log.h"

#include "common/log_collapse.h"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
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

// Control characters other than tab, DEL, and C1 characters (U+0080 to
// U+009F, as valid UTF-8) are written as escapes: a title or a server's text
// can then neither start a forged line nor send the terminal a sequence.
void append_escaped(std::string_view text, spdlog::memory_buf_t& dest) {
    auto out = std::back_inserter(dest);
    std::size_t clean = 0;  // where the run not yet written begins
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        const bool c1 = c == 0xC2 && i + 1 < text.size() && (static_cast<unsigned char>(text[i + 1]) & 0xE0) == 0x80;
        if ((c >= 0x20 || c == '\t') && c != 0x7F && !c1) continue;
        dest.append(text.data() + clean, text.data() + i);
        if (c == '\n') {
            fmt::format_to(out, "\\n");
        } else if (c == '\r') {
            fmt::format_to(out, "\\r");
        } else if (c1) {
            fmt::format_to(out, "\\u{:04x}", static_cast<unsigned char>(text[++i]));
        } else {
            fmt::format_to(out, "\\x{:02x}", c);
        }
        clean = i + 1;
    }
    dest.append(text.data() + clean, text.data() + text.size());
}

// "[2024-05-01 09:30:00.123456 \x1b[32mINFO\x1b[0m target] message"; without
// the colour codes in the plain style; for the journal "<6>[INFO target] message".
class LineFormatter final : public spdlog::formatter {
public:
    explicit LineFormatter(Style style) : style_(style) {}

    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
        using namespace std::chrono;
        const auto since_epoch = duration_cast<microseconds>(msg.time.time_since_epoch());
        const auto secs = floor<seconds>(since_epoch);
        const std::time_t t = secs.count();
        std::tm tm{};
        gmtime_r(&t, &tm);
        const auto micros = (since_epoch - secs).count();
        auto out = std::back_inserter(dest);
        if (style_ == Style::Journal) {
            // The journal stamps each line itself.
            fmt::format_to(out, "<{}>[", priority(msg.level));
        } else {
            fmt::format_to(out, "[{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:06} ", tm.tm_year + 1900, tm.tm_mon + 1,
                           tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
        }
        if (style_ == Style::Colour) {
            fmt::format_to(out, "\x1b[{}m{}\x1b[0m", colour(msg.level), name(msg.level));
        } else {
            fmt::format_to(out, "{}", name(msg.level));
        }
        fmt::format_to(out, " {}] ", std::string_view(msg.logger_name.data(), msg.logger_name.size()));
        append_escaped(std::string_view(msg.payload.data(), msg.payload.size()), dest);
        dest.push_back('\n');
    }
    std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<LineFormatter>(style_); }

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
    // The syslog priority, which the journal reads from the line's start.
    static int priority(spdlog::level::level_enum level) {
        switch (level) {
            case spdlog::level::err:
            case spdlog::level::critical: return 3;
            case spdlog::level::warn: return 4;
            case spdlog::level::info: return 6;
            default: return 7;
        }
    }

    Style style_;
};

// JOURNAL_STREAM is "<device>:<inode>" of the stream the service manager
// connected; standard output may since have been sent elsewhere.
bool names_standard_output(std::string_view text) {
    unsigned long long device = 0, inode = 0;
    const char* end = text.data() + text.size();
    auto [colon, e1] = std::from_chars(text.data(), end, device);
    if (e1 != std::errc() || colon == end || *colon != ':') return false;
    auto [rest, e2] = std::from_chars(colon + 1, end, inode);
    if (e2 != std::errc() || rest != end) return false;
    struct stat st {};
    if (::fstat(STDOUT_FILENO, &st) != 0) return false;
    return device == static_cast<unsigned long long>(st.st_dev) && inode == static_cast<unsigned long long>(st.st_ino);
}

struct Registry {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
    std::shared_ptr<spdlog::sinks::sink> sink = std::make_shared<spdlog::sinks::null_sink_mt>();
    std::shared_ptr<CollapsingSink> collapsing;  // the sink once installed
    bool installed = false;
    std::uint8_t verbosity = 0;
    Style style = Style::Colour;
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
    logger.set_formatter(make_formatter(r.style));
    logger.set_level(r.installed ? level_for(logger.name(), r.verbosity) : spdlog::level::off);
    logger.flush_on(spdlog::level::trace);
}

}  // namespace

Style output_style() {
    if (const char* stream = std::getenv("JOURNAL_STREAM"); stream != nullptr && names_standard_output(stream)) {
        return Style::Journal;
    }
    if (const char* no_colour = std::getenv("NO_COLOR"); no_colour != nullptr && *no_colour != '\0') return Style::Plain;
    // Colour codes are for a person at a terminal, not for a pipe or a file.
    return ::isatty(STDOUT_FILENO) == 1 ? Style::Colour : Style::Plain;
}

std::string escaped(std::string_view text) {
    spdlog::memory_buf_t buffer;
    append_escaped(text, buffer);
    return std::string(buffer.data(), buffer.size());
}

std::unique_ptr<spdlog::formatter> make_formatter(Style style) { return std::make_unique<LineFormatter>(style); }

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

void cleared(spdlog::logger& logger, std::initializer_list<std::string_view> about, std::string_view line,
             spdlog::level::level_enum otherwise) {
    std::shared_ptr<CollapsingSink> sink;
    {
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        sink = r.collapsing;
    }
    if (sink) {
        sink->clear(logger.name(), about, line, otherwise, logger.level());
    } else if (otherwise != spdlog::level::off) {
        logger.log(otherwise, "{}", line);  // nothing collapses before install()
    }
}

plovik::Status install(std::uint8_t verbosity) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    if (r.installed) return fail("A logger has already been installed");
    r.installed = true;
    r.verbosity = verbosity;
    r.style = output_style();
    r.collapsing = std::make_shared<CollapsingSink>(std::make_shared<spdlog::sinks::stdout_sink_st>());
    r.sink = r.collapsing;
    for (auto& [name, logger] : r.loggers) configure(*logger, r);
    return {};
}

}  // namespace plovik::log
