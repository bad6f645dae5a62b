// The KWin script run by Node.js against a stub of KWin's scripting API, and
// the rules that read KWin's version.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/support.h"
#include "watchers/src/watchers/kwin_window.h"

namespace {

namespace kwin = watchers::kwin_window;
using nlohmann::json;

struct ScriptCase {
    std::string name;
    std::string scenario;  // see kwin_stub.js
    json sent;             // [caption, class, name] of each call, in order
    json title_handlers;   // per window
};
void PrintTo(const ScriptCase& c, std::ostream* os) { *os << c.name; }

class KWinScript : public ::testing::TestWithParam<ScriptCase> {};

TEST_P(KWinScript, reports_what_kwin_shows) {
    const auto& c = GetParam();
    test_support::TempDir dir;
    const auto script = dir.path() / "kwin_window.js";
    test_support::write_file(script, kwin::script_text());
    test_support::Process::Options options;
    options.argv = {NODE, KWIN_STUB_JS, script.string(), c.scenario};
    test_support::Process node(std::move(options));
    ASSERT_EQ(node.wait(), 0) << node.err();

    const auto result = json::parse(node.out());
    json sent = json::array();
    for (const auto& call : result.at("calls")) {
        ASSERT_EQ(call.size(), 7u) << call;
        EXPECT_EQ(call[0], "com._q7x9.Plovik");
        EXPECT_EQ(call[1], "/com/_q7x9/Plovik");
        EXPECT_EQ(call[2], "com._q7x9.Plovik");
        EXPECT_EQ(call[3], "NotifyActiveWindow");
        sent.push_back({call[4], call[5], call[6]});
    }
    EXPECT_EQ(sent, c.sent);
    EXPECT_EQ(result.at("titleHandlers"), c.title_handlers);
}

const char* const kTwoWindows =
    R"("windows": {"a": {"caption": "Editor", "resourceClass": "kate", "resourceName": "kate"},
                                              "b": {"caption": "Files", "resourceClass": "dolphin", "resourceName": "dolphin"}})";

std::string scenario(int version, const std::string& active, const std::string& steps,
                     const std::string& windows = kTwoWindows) {
    return "{\"version\": " + std::to_string(version) + ", " + windows + ", \"active\": " + active +
           ", \"steps\": " + steps + "}";
}

INSTANTIATE_TEST_SUITE_P(
    Node, KWinScript,
    ::testing::Values(
        ScriptCase{"reports_the_active_window_at_load", scenario(6, "\"a\"", "[]"),
                   json::parse(R"([["Editor", "kate", "kate"]])"), json::parse(R"({"a": 1, "b": 0})")},
        ScriptCase{"reports_the_active_client_at_load_before_6", scenario(5, "\"b\"", "[]"),
                   json::parse(R"([["Files", "dolphin", "dolphin"]])"), json::parse(R"({"a": 0, "b": 1})")},
        ScriptCase{"nothing_active_at_load", scenario(6, "null", "[]"), json::array(),
                   json::parse(R"({"a": 0, "b": 0})")},
        ScriptCase{"activations_and_title_changes_of_the_active_window",
                   scenario(6, "null",
                            R"([["activate", "a"], ["caption", "a", "Editor *"], ["caption", "b", "Files 2"],
                                ["activate", "b"], ["caption", "a", "Editor **"], ["caption", "b", "Files 3"]])"),
                   json::parse(R"([["Editor", "kate", "kate"], ["Editor *", "kate", "kate"],
                                   ["Files 2", "dolphin", "dolphin"], ["Files 3", "dolphin", "dolphin"]])"),
                   json::parse(R"({"a": 1, "b": 1})")},
        ScriptCase{"title_signal_connected_once_per_window",
                   scenario(5, "\"a\"", R"([["activate", "a"], ["activate", "a"], ["caption", "a", "Once"]])"),
                   json::parse(R"([["Editor", "kate", "kate"], ["Editor", "kate", "kate"], ["Editor", "kate", "kate"],
                                   ["Once", "kate", "kate"]])"),
                   json::parse(R"({"a": 1, "b": 0})")},
        ScriptCase{"null_activation_sends_nothing", scenario(5, "\"a\"", R"([["activate", null]])"),
                   json::parse(R"([["Editor", "kate", "kate"]])"), json::parse(R"({"a": 1, "b": 0})")},
        ScriptCase{"missing_class_or_name_sends_empty_texts",
                   scenario(6, "\"a\"", R"([["activate", "b"]])",
                            R"("windows": {"a": {"caption": "Bare"}, "b": {"caption": "Odd", "resourceClass": 42}})"),
                   json::parse(R"([["Bare", "", ""], ["Odd", "42", ""]])"), json::parse(R"({"a": 1, "b": 1})")},
        ScriptCase{"texts_pass_unchanged",
                   scenario(6, "\"a\"", "[]",
                            R"("windows": {"a": {"caption": "Ünï \"q\" 'x'\nline 2", "resourceClass": "org.kde.Ü",
                                                 "resourceName": "n\"m"}})"),
                   json::parse(R"([["Ünï \"q\" 'x'\nline 2", "org.kde.Ü", "n\"m"]])"), json::parse(R"({"a": 1})")}),
    [](const auto& info) { return info.param.name; });

TEST(KWinVersion, parses_a_whole_signed_small_number) {
    const std::vector<std::pair<std::string, std::optional<std::int8_t>>> cases = {
        {"6", 6},    {"+6", 6},  {"-3", -3}, {"127", 127}, {"-128", -128}, {"007", 7},
        {"6.0", {}}, {"6 ", {}}, {" 6", {}}, {"300", {}},  {"128", {}},    {"-129", {}},
        {"", {}},    {"+", {}},  {"-", {}},  {"+-3", {}},  {"--3", {}},    {"beta", {}},
    };
    for (const auto& [text, expected] : cases) {
        const auto parsed = kwin::parse_major_version(text);
        if (expected) {
            EXPECT_EQ(parsed.value_or(99), *expected) << '"' << text << '"';
        } else {
            EXPECT_FALSE(parsed) << '"' << text << '"';
        }
    }
}

TEST(KWinVersion, reads_the_first_version_line_of_the_support_information) {
    struct Case {
        std::string text;
        std::optional<std::string> word;
        std::int8_t major = 0;
    };
    const std::vector<Case> cases = {
        {"Version\n=======\nKWin version: 6.1.4\n", "6.1.4", 6},
        {"KWin version: 5.27.11", "5.27.11", 5},
        {"KWin version: 6\r\nQt Version: 6.7\r\n", "6", 6},
        {"KWin version: 5.27.5  \nKWin version: 6.0\n", "5.27.5", 5},
        {"KWin version: beta\nKWin version: 6.0\n", std::nullopt},
        {"kwin version: 6.0\n", std::nullopt},
        {" KWin version: 6.0\n", std::nullopt},
        {"KWin version: \n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto version = kwin::parse_support_information(c.text);
        if (c.word) {
            ASSERT_TRUE(version) << c.text << ": " << version.error().message();
            EXPECT_EQ(version->word, *c.word);
            EXPECT_EQ(version->major, c.major);
        } else {
            EXPECT_FALSE(version) << c.text;
        }
    }
    EXPECT_EQ(kwin::parse_support_information("Qt Version: 6.7\n").error().message(), "KWin version not found");
}

}  // namespace
