#include <regex>

#include <gtest/gtest.h>

#include "common/log.h"

namespace {

using spdlog::level::level_enum;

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
                          R"( \d\d:\d\d:\d\d\.\d{6} \x1b\[32mINFO\x1b\[0m watchers::watchers\] Selected watcher: X11 window)"
                          "\n"
                          R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} \x1b\[33mWARN\x1b\[0m some_library\] but its warning is)"
                          "\n");
    EXPECT_TRUE(std::regex_match(out, line)) << out;
}

}  // namespace
