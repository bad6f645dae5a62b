// The filter example of the README, as a user would copy it into the file.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include "tests/support/support.h"
#include "watchers/src/config/file_config.h"
#include "watchers/src/report_client.h"

namespace {

std::string readme_toml() {
    const std::string readme = test_support::read_file(README_PATH);
    const std::string start = "```toml\n";
    const auto begin = readme.find(start);
    if (begin == std::string::npos) return {};
    const auto end = readme.find("```", begin + start.size());
    if (end == std::string::npos) return {};
    return readme.substr(begin + start.size(), end - begin - start.size());
}

TEST(ReadmeExample, FilterRulesParseAndDoWhatTheTextSays) {
    const std::string toml = readme_toml();
    ASSERT_FALSE(toml.empty()) << "no toml block in " << README_PATH;
    auto file = watchers::config::FileConfig::parse(toml, "README.md");
    ASSERT_TRUE(file.has_value()) << file.error().full_text();
    ASSERT_EQ(file->client.filters.size(), 2u);

    watchers::config::Config config;
    config.filters = std::move(file->client.filters);
    const auto client = watchers::ReportClient::offline(std::move(config));
    using Pair = std::pair<std::string, std::string>;
    const std::pair<Pair, std::optional<Pair>> cases[] = {
        {{"org.keepassxc.KeePassXC", "Passwords - KeePassXC"}, std::nullopt},
        {{"foot", "ssh -A deploy@build-3.internal"}, Pair{"foot", "ssh build-3.internal"}},
        {{"foot", "vim notes.txt"}, Pair{"foot", "vim notes.txt"}},
        {{"org.keepassxc.KeePassXC.helper", "Unlock"}, Pair{"org.keepassxc.KeePassXC.helper", "Unlock"}},
    };
    for (const auto& [window, reported] : cases) {
        EXPECT_EQ(client->get_filtered_data(window.first, window.second), reported) << window.first << " " << window.second;
    }
}

}  // namespace
