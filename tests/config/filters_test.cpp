#include "watchers/src/config/filters.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/support/log_capture.h"
#include "watchers/src/report_client.h"

namespace watchers::config {
namespace {

using test_support::LogCapture;

using Kind = FilterResult::Kind;
using Text = std::optional<std::string>;

std::optional<Regex> compile(const Text& pattern) {
    auto regex = string_to_regex(pattern);
    EXPECT_TRUE(regex.has_value()) << regex.error().full_text();
    return regex ? *regex : std::nullopt;
}

Filter make_filter(const Text& match_app_id, const Text& match_title, const Text& replace_app_id,
                   const Text& replace_title) {
    return Filter{compile(match_app_id), compile(match_title), replace_app_id, replace_title};
}

struct ApplyCase {
    const char* name;
    Text match_app_id, match_title, replace_app_id, replace_title;
    std::string app_id, title;
    Kind kind;
    Text app_out = {}, title_out = {};
};

TEST(FilterApply, Cases) {
    const Text none;
    const std::vector<ApplyCase> cases = {
        {"both fields replaced", "navigator", ".*Firefox.*", "firefox", "Unknown", "navigator", "Start - Mozilla Firefox",
         Kind::Replace, "firefox", "Unknown"},
        {"whole app id must match", "navigator", ".*Firefox.*", "firefox", "Unknown", "navigator2", "Firefox", Kind::Skip},
        {"title must match too", "navigator", ".*Firefox.*", "firefox", "Unknown", "navigator", "Chromium", Kind::Skip},
        {"capture kept, app id untouched", "code", "● (.*)", none, "$1", "code", "● notes.txt - project", Kind::Replace,
         none, "notes.txt - project"},
        {"case matters", none, "Navigator", none, "x", "app", "navigator", Kind::Skip},
        {"match only suppresses", "slack", none, none, none, "slack", "anything", Kind::Match},
        {"replacements only never apply", none, none, "a", "b", "app", "title", Kind::Skip},
        {"no group takes $1 literally", "code", none, "$1", none, "code", "t", Kind::Replace, "$1", none},
        {"anchors wrap an alternation: start", none, "a|b", none, "hit", "app", "axx", Kind::Replace, none, "hit"},
        {"anchors wrap an alternation: end", none, "a|b", none, "hit", "app", "xxb", Kind::Replace, none, "hit"},
        {"anchors wrap an alternation: middle", none, "a|b", none, "hit", "app", "xbx", Kind::Skip},
        {"$ only at the very end", none, "abc", none, "x", "app", "abc\n", Kind::Skip},
        {". stops at a line break", none, ".*", none, "x", "app", "a\nb", Kind::Skip},
        {"classes and . work on characters", none, "(\\w+) (.)", none, "$2$1", "app", "héllo ü", Kind::Replace, none,
         "ühéllo"},
        {"invalid UTF-8 cannot be decided on", none, ".*", none, "x", "app", "ab\xff", Kind::Undecided},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Filter filter = make_filter(c.match_app_id, c.match_title, c.replace_app_id, c.replace_title);
        const FilterResult result = filter.apply(c.app_id, c.title);
        EXPECT_EQ(result.kind, c.kind);
        EXPECT_EQ(result.replacement.replace_app_id, c.app_out);
        EXPECT_EQ(result.replacement.replace_title, c.title_out);
    }
}

struct ReplaceCase {
    Text pattern;
    std::string source, templ, expected;
};

TEST(Replace, TemplateExpansion) {
    const std::vector<ReplaceCase> cases = {
        {"(a+)", "aaa", "${1}x", "aaax"},
        {"(a+)", "aaa", "$1x", ""},
        {"(a+)", "aaa", "$$1 costs $$", "$1 costs $"},
        {"(a+)", "aaa", "[${1 $1]", "[${1 aaa]"},
        {"(a+)", "aaa", "a$", "a$"},
        {"(a+)", "aaa", "$-$1", "$-aaa"},
        {"(a+)", "aaa", "$0|$2|${}|$01", "aaa|||aaa"},
        {"(a+)", "aaa", "plain", "plain"},
        {"(?<word>a+)", "aaa", "<$word>${word}s", "<aaa>aaas"},
        {"(a)|(b)", "b", "[$1][$2]", "[][b]"},
        {"(?J)(?<x>a)|(?<x>b)", "b", "$x", "b"},
        {"abc", "abc", "$1", "$1"},
        {"(?:a)bc", "abc", "$1", "$1"},
        {std::nullopt, "x", "$1", "$1"},
        // The match need not span the source: the rest is kept around it.
        {"a|(b)", "xxb", "[$1]", "xx[b]"},
        {"a|(b)", "abc", "[$1]", "[]bc"},
        {"(a+)", "bbb", "$1", "bbb"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern.value_or("<none>") + " / " + c.templ);
        EXPECT_EQ(replace(compile(c.pattern), c.source, c.templ), c.expected);
    }
}

TEST(FilterApply, CopyOutlivesTheOriginal) {
    std::vector<Filter> filters;
    {
        const Filter original = make_filter("term", "(.*) - (.*)", std::nullopt, "$2: $1");
        filters.push_back(original);
    }
    const FilterResult result = filters[0].apply("term", "vim - notes");
    EXPECT_EQ(result.kind, Kind::Replace);
    EXPECT_EQ(result.replacement.replace_title, "notes: vim");
}

// A hide rule that the engine gives up on must not let the window through:
// nothing of it is reported, and each text is warned about once, not at
// every iteration.
TEST(FilterApply, PatternTheEngineGivesUpOnHidesTheWindowAndWarnsOncePerText) {
    LogCapture log("watchers::config::filters");
    Config config;
    config.filters.push_back(make_filter(std::nullopt, "(a+)+$", std::nullopt, std::nullopt));
    const auto client = ReportClient::offline(std::move(config));
    const Filter& filter = client->config().filters.front();
    const std::string hostile = std::string(40, 'a') + "b";
    const std::string other = std::string(41, 'a') + "c";
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(filter.apply("app", hostile).kind, Kind::Undecided);
        EXPECT_EQ(client->get_filtered_data("app", hostile), std::nullopt);
    }
    EXPECT_EQ(client->get_filtered_data("app", other), std::nullopt);
    EXPECT_EQ(filter.apply("app", "aaaa").kind, Kind::Match);
    EXPECT_EQ(client->get_filtered_data("app", "plain"), (std::pair<std::string, std::string>{"app", "plain"}));

    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u) << testing::PrintToString(lines);
    for (const auto& line : lines) {
        EXPECT_TRUE(line.starts_with("warning: ")) << line;
        EXPECT_NE(line.find("(a+)+$"), std::string::npos) << line;
    }
}

TEST(CheckReferences, EveryGroupTheReplacementNamesMustExist) {
    const std::pair<const char*, bool> cases[] = {
        {"$1 ${1} $0 $$9 $", true}, {"${name}x", true}, {"$9", false},  {"${9}", false},
        {"${other}", false},        {"$2a", false},     {"$$ ${", true},
    };
    const auto regex = compile("(?<name>a)(b)?");
    ASSERT_TRUE(regex.has_value());
    for (const auto& [templ, ok] : cases) EXPECT_EQ(check_references(*regex, templ).has_value(), ok) << templ;
    // Without a capture group the replacement is taken as written.
    EXPECT_TRUE(check_references(*compile("ab"), "$9").has_value());
}

TEST(StringToRegex, AbsentStaysAbsentAndRejectedPatternNamesTheFault) {
    auto absent = string_to_regex(std::nullopt);
    ASSERT_TRUE(absent.has_value());
    EXPECT_FALSE(absent->has_value());

    auto rejected = string_to_regex("(ab");
    ASSERT_FALSE(rejected.has_value());
    EXPECT_EQ(rejected.error().message(), "invalid regular expression \"(ab\": missing closing parenthesis at offset 3");
}

}  // namespace
}  // namespace watchers::config
