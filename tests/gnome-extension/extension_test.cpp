// The extension's code under Node against stand-ins for GNOME Shell (see
// shell_stub.mjs), in each flavour: what "Get" answers, read back by the
// watcher's own parser, and what enabling and disabling leave behind.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/support.h"
#include "watchers/src/watchers/gnome_window.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kPath = "/org/gnome/shell/extensions/FocusedWindow";

// The extension of one flavour laid out as installed: its two files and the
// shared one side by side.
class ExtensionUnderNode : public ::testing::TestWithParam<std::string> {
protected:
    ExtensionUnderNode() {
        const fs::path source = GNOME_EXTENSION_SOURCE_DIR;
        const std::string entry = GetParam() == "modules" ? "modules" : "legacy";
        fs::copy_file(source / "focusedWindow.js", dir_.path() / "focusedWindow.js");
        for (const auto* name : {"extension.js", "metadata.json"}) {
            fs::copy_file(source / entry / name, dir_.path() / name);
        }
    }

    json run(const std::string& scenario, const std::string& argument = "") {
        test_support::Process node({.argv = {NODE, "--experimental-vm-modules", "--no-warnings", SHELL_STUB_JS,
                                             dir_.path().string(), GetParam(), scenario, argument},
                                    .env = {},
                                    .clear_env = false,
                                    .cwd = std::nullopt});
        const auto status = node.wait(std::chrono::seconds(30));
        EXPECT_EQ(status, 0) << node.err();
        if (status != 0) return json::object();
        return json::parse(node.out());
    }

    test_support::TempDir dir_;
};

TEST_P(ExtensionUnderNode, AnswersTheFocusedWindowAsJsonThatReadsBack) {
    struct Case {
        json window;  // as the stand-in Meta.Window gives it; null: no focus
        std::string title;
        std::string wm_class;
        std::string instance;
        json pid;
        std::string client;
    };
    const std::vector<Case> cases = {
        {{{"title", "Inbox"}, {"wm_class", "org.gnome.Evolution"}, {"wm_class_instance", "evolution"},
          {"pid", 4242}, {"client", "wayland"}},
         "Inbox", "org.gnome.Evolution", "evolution", 4242, "wayland"},
        // Quotes, backslashes, line breaks, controls, U+2028, astral and
        // combining characters, right-to-left text.
        {{{"title", "say \"hi\" \\ \n\r\t\x01 \xe2\x80\xa8 \xf0\x9f\x98\x80 e\xcc\x81 \xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d"},
          {"wm_class", "\xe6\x97\xa5\xe6\x9c\xac \"x\""},
          {"wm_class_instance", "i\n"},
          {"pid", 1},
          {"client", "x11"}},
         "say \"hi\" \\ \n\r\t\x01 \xe2\x80\xa8 \xf0\x9f\x98\x80 e\xcc\x81 \xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d",
         "\xe6\x97\xa5\xe6\x9c\xac \"x\"", "i\n", 1, "x11"},
        // Mutter's null for a missing title or class, and an unknown pid.
        {{{"title", nullptr}, {"wm_class", nullptr}, {"wm_class_instance", nullptr}, {"pid", -1},
          {"client", "wayland"}},
         "", "", "", nullptr, "wayland"},
        {{{"title", ""}, {"wm_class", "xterm"}, {"wm_class_instance", "xterm"}, {"pid", 0}, {"client", "x11"}},
         "", "xterm", "xterm", nullptr, "x11"},
        {nullptr, "", "", "", nullptr, ""},
    };
    json windows = json::array();
    for (const auto& c : cases) windows.push_back(c.window);
    const auto result = run("replies", windows.dump());
    ASSERT_EQ(result.value("replies", json::array()).size(), cases.size()) << result;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].window.dump());
        const auto reply = result["replies"][i].get<std::string>();
        if (cases[i].window.is_null()) {
            EXPECT_EQ(reply, "{}");  // the empty marker, exactly
            continue;
        }
        const auto data = watchers::gnome_window::parse_window_data(reply);
        ASSERT_TRUE(data.has_value()) << data.error().full_text() << "\n" << reply;
        EXPECT_EQ(data->title, cases[i].title);
        EXPECT_EQ(data->wm_class, cases[i].wm_class);
        const auto object = json::parse(reply);
        EXPECT_EQ(object.size(), 5u) << reply;
        EXPECT_EQ(object["wm_class_instance"], cases[i].instance);
        EXPECT_EQ(object["pid"], cases[i].pid);
        EXPECT_EQ(object["client"], cases[i].client);
    }
    // One method, no arguments, one text out.
    EXPECT_EQ(result["methods"], json::array({"Get"}));
    const auto xml = result["xml"].get<std::string>();
    EXPECT_NE(xml.find("<arg type=\"s\" direction=\"out\""), std::string::npos) << xml;
    EXPECT_EQ(xml.find("direction=\"in\""), std::string::npos) << xml;
    EXPECT_EQ(result["journal"], json::array());
}

TEST_P(ExtensionUnderNode, TenEnableDisableCyclesLeaveNothingBehind) {
    const auto result = run("cycles", "10");
    EXPECT_EQ(result["afterEnable"], json(std::vector<int>(10, 1))) << result;
    EXPECT_EQ(result["afterDisable"], json(std::vector<int>(10, 0))) << result;
    EXPECT_EQ(result["afterQuickToggle"], 0) << result;
    EXPECT_EQ(result["objectsLeft"], 0);
    EXPECT_EQ(result["handlersLeft"], 0);
    EXPECT_EQ(result["journal"], json::array());
}

TEST_P(ExtensionUnderNode, APathAlreadyServedIsLoggedOnceAndLeftAlone) {
    const auto result = run("taken");
    EXPECT_TRUE(result["threw"].is_null()) << result;
    EXPECT_EQ(result["replyWhileTaken"], "other");
    ASSERT_EQ(result["journalWhileTaken"].size(), 1u) << result;
    const auto line = result["journalWhileTaken"][0].get<std::string>();
    EXPECT_NE(line.find("focused-window@plovik"), std::string::npos) << line;
    EXPECT_NE(line.find(kPath), std::string::npos) << line;
    EXPECT_TRUE(result["otherKeptItsObject"].get<bool>()) << result;
    EXPECT_TRUE(result["oursOnceFree"].get<bool>()) << result;
    EXPECT_EQ(result["exportedAtEnd"], 0);
    EXPECT_EQ(result["journal"].size(), 1u) << result;
}

INSTANTIATE_TEST_SUITE_P(Flavours, ExtensionUnderNode, ::testing::Values("shared", "legacy", "modules"));

TEST(ExtensionMetadata, EachFlavourNamesItsShellVersionsAndTheBuildInstallsOne) {
    const fs::path source = GNOME_EXTENSION_SOURCE_DIR;
    const auto legacy = json::parse(test_support::read_file(source / "legacy" / "metadata.json"));
    const auto modules = json::parse(test_support::read_file(source / "modules" / "metadata.json"));
    EXPECT_EQ(legacy["shell-version"], json::array({"43", "44"}));
    EXPECT_EQ(modules["shell-version"].at(0), "45");
    for (const auto& meta : {legacy, modules}) {
        EXPECT_EQ(meta["uuid"], watchers::gnome_window::kExtensionUuid);
        for (const auto* key : {"name", "description"}) EXPECT_TRUE(meta[key].is_string()) << key;
    }

    // The build tree holds the flavour chosen at configure time, laid out as installed.
    const fs::path staged = GNOME_EXTENSION_BUILD_DIR;
    EXPECT_EQ(staged.filename(), watchers::gnome_window::kExtensionUuid);
    const std::string flavour = GNOME_EXTENSION_FLAVOUR;
    ASSERT_TRUE(flavour == "legacy" || flavour == "modules") << flavour;
    for (const auto* name : {"extension.js", "metadata.json"}) {
        EXPECT_EQ(test_support::read_file(staged / name), test_support::read_file(source / flavour / name)) << name;
    }
    EXPECT_EQ(test_support::read_file(staged / "focusedWindow.js"),
              test_support::read_file(source / "focusedWindow.js"));
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(staged)) ++files;
    EXPECT_EQ(files, 3u);
}

}  // namespace
