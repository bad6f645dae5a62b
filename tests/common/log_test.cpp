#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>

#include "common/log.h"

namespace {

using plovik::log::Style;
using spdlog::level::level_enum;

// The lines one record of each level makes in the style, from a logger of
// the test's own with the program's formatter.
std::string format(Style style, std::initializer_list<std::pair<level_enum, std::string>> records) {
    std::ostringstream text;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_st>(text);
    spdlog::logger logger("watchers::report_client", sink);
    logger.set_formatter(plovik::log::make_formatter(style));
    logger.set_level(level_enum::trace);
    for (const auto& [level, message] : records) logger.log(level, "{}", message);
    return text.str();
}

// The message part of a line: what follows the target.
std::string message_of(const std::string& line) {
    const std::string after = "watchers::report_client] ";
    const auto at = line.find(after);
    return at == std::string::npos ? "<no target in " + line + ">" : line.substr(at + after.size());
}

TEST(Log, LevelsByTargetAndVerbosity) {
    struct Case {
        const char* target;
        std::uint8_t verbosity;
        level_enum level;
    };
    const Case cases[] = {
        {"plovik", 0, level_enum::err},
        {"plovik::config", 1, level_enum::warn},
        {"watchers::watchers", 2, level_enum::info},
        {"watchers::watchers::x11_window", 3, level_enum::debug},
        {"watchers", 4, level_enum::trace},
        {"watchers::report_client", 6, level_enum::trace},
        {"kv_client", 4, level_enum::warn},
        {"plovikx", 4, level_enum::warn},
        {"watchersx::y", 4, level_enum::warn},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(plovik::log::level_for(c.target, c.verbosity), c.level) << c.target << " -v" << int(c.verbosity);
    }
}

TEST(Log, LineFormatAndInstallOnce) {
    ::setenv("TZ", "America/New_York", 1);  // the time is written in UTC whatever the zone
    ::tzset();
    ::unsetenv("NO_COLOR");  // the captured output is a file, which gets no colours anyway
    ::unsetenv("JOURNAL_STREAM");
    auto& early = plovik::log::get("watchers::watchers");
    testing::internal::CaptureStdout();
    early.error("dropped before the logger is installed");
    ASSERT_TRUE(plovik::log::install(2).has_value());
    EXPECT_FALSE(plovik::log::install(2).has_value());
    early.info("Selected watcher: {}", "X11 window");
    early.debug("not at -vv");
    plovik::log::get("some_library").info("an outside library's info is not shown");
    plovik::log::get("some_library").warn("but its warning is");
    const std::string out = testing::internal::GetCapturedStdout();

    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char date[16];
    std::strftime(date, sizeof date, "%Y-%m-%d", &utc);
    const std::regex line(std::string(R"(\[)") + date +
                          R"( \d\d:\d\d:\d\d\.\d{6} INFO watchers::watchers\] Selected watcher: X11 window)"
                          "\n"
                          R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} WARN some_library\] but its warning is)"
                          "\n");
    EXPECT_TRUE(std::regex_match(out, line)) << out;
}

TEST(Log, ControlCharactersOfAMessageAreEscaped) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain text, a tab\tand \xc3\xa9", "plain text, a tab\tand \xc3\xa9"},
        {"title\n[2026-01-01 00:00:00.000000 \x1b[31mERROR\x1b[0m plovik] forged",
         R"(title\n[2026-01-01 00:00:00.000000 \x1b[31mERROR\x1b[0m plovik] forged)"},
        {"cr\rback", R"(cr\rback)"},
        {std::string("nul\0bell\x07" "del\x7f", 13), R"(nul\x00bell\x07del\x7f)"},
        {"\x1b]0;title\x07", R"(\x1b]0;title\x07)"},
        {"c1 \xc2\x9b" "31m and \xc2\x85", R"(c1 \u009b31m and \u0085)"},  // CSI and NEL as UTF-8
        {"no-break\xc2\xa0space", "no-break\xc2\xa0space"},                // above the C1 range
        {"a lone \x9b byte, a cut \xc2", "a lone \x9b byte, a cut \xc2"},   // not UTF-8: not a C1 character
        {"", ""},
    };
    for (const auto& [message, written] : cases) {
        for (Style style : {Style::Colour, Style::Plain, Style::Journal}) {
            const std::string out = format(style, {{level_enum::info, message}});
            ASSERT_FALSE(out.empty());
            EXPECT_EQ(out.find('\n'), out.size() - 1) << "one record, one line: " << out;
            EXPECT_EQ(message_of(out), written + "\n");
        }
    }
}

TEST(Log, StylesColourPlainAndJournal) {
    const std::initializer_list<std::pair<level_enum, std::string>> records = {
        {level_enum::err, "e"}, {level_enum::warn, "w"}, {level_enum::info, "i"},
        {level_enum::debug, "d"}, {level_enum::trace, "t"},
    };
    const std::string time = R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} )";
    const std::pair<Style, std::string> cases[] = {
        {Style::Colour, time + R"(\x1b\[31mERROR\x1b\[0m watchers::report_client\] e
)" + time + R"(\x1b\[33mWARN\x1b\[0m watchers::report_client\] w
)" + time + R"(\x1b\[32mINFO\x1b\[0m watchers::report_client\] i
)" + time + R"(\x1b\[34mDEBUG\x1b\[0m watchers::report_client\] d
)" + time + R"(\x1b\[36mTRACE\x1b\[0m watchers::report_client\] t
)"},
        {Style::Plain, time + R"(ERROR watchers::report_client\] e
)" + time + R"(WARN watchers::report_client\] w
)" + time + R"(INFO watchers::report_client\] i
)" + time + R"(DEBUG watchers::report_client\] d
)" + time + R"(TRACE watchers::report_client\] t
)"},
        // The journal keeps its own time for each line.
        {Style::Journal, R"(<3>\[ERROR watchers::report_client\] e
<4>\[WARN watchers::report_client\] w
<6>\[INFO watchers::report_client\] i
<7>\[DEBUG watchers::report_client\] d
<7>\[TRACE watchers::report_client\] t
)"},
    };
    for (const auto& [style, pattern] : cases) {
        const std::string out = format(style, records);
        EXPECT_TRUE(std::regex_match(out, std::regex(pattern))) << out;
    }
}

// Standard output sent to a file of the test's own while the style is read.
class StdoutToFile {
public:
    explicit StdoutToFile(const char* path) {
        std::fflush(stdout);
        saved_ = ::dup(STDOUT_FILENO);
        const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, STDOUT_FILENO);
        ::close(fd);
    }
    ~StdoutToFile() {
        std::fflush(stdout);
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
    }

private:
    int saved_ = -1;
};

TEST(Log, StyleFromTheEnvironment) {
    char path[] = "/tmp/plovik-log-test-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ::close(fd);
    struct stat file {};
    ASSERT_EQ(::stat(path, &file), 0);
    const std::string names_it = std::to_string(file.st_dev) + ":" + std::to_string(file.st_ino);
    const std::string other_inode = std::to_string(file.st_dev) + ":" + std::to_string(file.st_ino + 1);

    struct Case {
        std::optional<std::string> journal_stream;
        std::optional<std::string> no_color;
        Style style;
    };
    const Case cases[] = {
        // Standard output is a file here: no colours whatever NO_COLOR says.
        {std::nullopt, std::nullopt, Style::Plain},
        {std::nullopt, "1", Style::Plain},
        {names_it, std::nullopt, Style::Journal},
        {names_it, "1", Style::Journal},
        {other_inode, std::nullopt, Style::Plain},  // another stream: output was sent elsewhere
        {names_it + "x", std::nullopt, Style::Plain},
        {":" + std::to_string(file.st_ino), std::nullopt, Style::Plain},
        {"", std::nullopt, Style::Plain},
    };
    // A terminal: colours unless NO_COLOR asks otherwise.
    const Case terminal_cases[] = {
        {std::nullopt, std::nullopt, Style::Colour},
        {std::nullopt, "", Style::Colour},  // set but empty: no request
        {std::nullopt, "1", Style::Plain},
        {other_inode, std::nullopt, Style::Colour},
        {other_inode, "yes", Style::Plain},
    };
    const auto styles = [](const auto& list) {
        std::vector<Style> found;
        for (const auto& c : list) {
            for (const auto& [name, value] : {std::pair{"JOURNAL_STREAM", c.journal_stream}, std::pair{"NO_COLOR", c.no_color}}) {
                if (value) ::setenv(name, value->c_str(), 1);
                else ::unsetenv(name);
            }
            found.push_back(plovik::log::output_style());
        }
        return found;
    };
    std::vector<Style> found;
    {
        StdoutToFile redirect(path);
        found = styles(cases);
    }
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    std::vector<Style> on_terminal;
    {
        StdoutToFile redirect(::ptsname(master));
        on_terminal = styles(terminal_cases);
    }
    ::close(master);
    ::unsetenv("JOURNAL_STREAM");
    ::unsetenv("NO_COLOR");
    ::unlink(path);
    ASSERT_EQ(found.size(), std::size(cases));
    for (std::size_t i = 0; i < found.size(); ++i) {
        EXPECT_EQ(found[i], cases[i].style) << "JOURNAL_STREAM " << cases[i].journal_stream.value_or("unset")
                                            << ", NO_COLOR " << cases[i].no_color.value_or("unset");
    }
    ASSERT_EQ(on_terminal.size(), std::size(terminal_cases));
    for (std::size_t i = 0; i < on_terminal.size(); ++i) {
        EXPECT_EQ(on_terminal[i], terminal_cases[i].style)
            << "terminal, JOURNAL_STREAM " << terminal_cases[i].journal_stream.value_or("unset") << ", NO_COLOR "
            << terminal_cases[i].no_color.value_or("unset");
    }
}

}  // namespace
