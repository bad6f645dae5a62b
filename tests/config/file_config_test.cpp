#include "watchers/src/config/file_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/config/expected_template.h"
#include "tests/support/log_capture.h"
#include "tests/support/support.h"
#include "watchers/src/config/config.h"

namespace watchers::config {
namespace {

using test_support::LogCapture;

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

using test_support::kTemplate;

void set_env(const char* name, const std::optional<std::string>& value) {
    if (value) {
        ::setenv(name, value->c_str(), 1);
    } else {
        ::unsetenv(name);
    }
}

std::optional<std::string> get_env(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

void expect_defaults(const FileConfig& config) {
    EXPECT_EQ(config.server.port, 5600);
    EXPECT_EQ(config.server.host, "127.0.0.1");
    EXPECT_EQ(config.server.api_key, std::nullopt);
    EXPECT_EQ(config.client.idle_timeout_seconds, 180u);
    EXPECT_EQ(config.client.poll_time_idle_seconds, 5u);
    EXPECT_EQ(config.client.poll_time_window_seconds, 1u);
    EXPECT_TRUE(config.client.filters.empty());
}

// A scratch home with its own configuration directory; the environment and
// the working directory are put back afterwards.
class FileConfigTest : public testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(home() / ".config");
        set_env("HOME", home().string());
        set_env("XDG_CONFIG_HOME", std::nullopt);
    }
    void TearDown() override {
        set_env("HOME", saved_home_);
        set_env("XDG_CONFIG_HOME", saved_xdg_);
        fs::current_path(saved_cwd_);
    }

    fs::path home() const { return dir_.path() / "home"; }
    fs::path default_file() const { return home() / ".config" / "plovik" / "config.toml"; }

    // Writes the text to a file and reads it as the given config file.
    plovik::Result<FileConfig> read_text(const std::string& text) {
        const fs::path file = dir_.path() / "given.toml";
        write_file(file, text);
        return FileConfig::create(file.string());
    }

    test_support::TempDir dir_;

private:
    std::optional<std::string> saved_home_ = get_env("HOME");
    std::optional<std::string> saved_xdg_ = get_env("XDG_CONFIG_HOME");
    fs::path saved_cwd_ = fs::current_path();
};

TEST_F(FileConfigTest, FirstStartWritesThePrivateTemplateAndLaterStartsOnlyReadIt) {
    LogCapture log("watchers::config::file_config");
    const mode_t saved_umask = ::umask(0);  // file and directory must be private by themselves, not by the umask
    auto created = FileConfig::create(std::nullopt);
    ::umask(saved_umask);
    ASSERT_TRUE(created.has_value()) << created.error().full_text();
    expect_defaults(*created);
    EXPECT_EQ(created->config_file, default_file());
    EXPECT_EQ(read_file(default_file()), kTemplate);
    EXPECT_EQ(fs::status(default_file()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(default_file().parent_path()).permissions(), fs::perms::owner_all);

    auto reread = FileConfig::create(std::nullopt);
    ASSERT_TRUE(reread.has_value()) << reread.error().full_text();
    expect_defaults(*reread);
    EXPECT_EQ(read_file(default_file()), kTemplate);

    write_file(default_file(), "[server]\nport = 1234\n");
    auto edited = FileConfig::create(std::nullopt);
    ASSERT_TRUE(edited.has_value()) << edited.error().full_text();
    EXPECT_EQ(edited->server.port, 1234);
    EXPECT_EQ(read_file(default_file()), "[server]\nport = 1234\n");

    // A removed file comes back in the directory that is already there.
    fs::remove(default_file());
    auto recreated = FileConfig::create(std::nullopt);
    ASSERT_TRUE(recreated.has_value()) << recreated.error().full_text();
    EXPECT_EQ(read_file(default_file()), kTemplate);

    const std::string path = default_file().string();
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"debug: Creading config at " + path,
                                                      "debug: Reading config at " + path,
                                                      "debug: Reading config at " + path,
                                                      "debug: Creading config at " + path}));
}

TEST_F(FileConfigTest, DefaultLocationFollowsTheXdgRule) {
    const fs::path xdg = dir_.path() / "xdg";
    fs::create_directories(xdg);
    struct Case {
        std::optional<std::string> xdg_config_home;
        fs::path expected;
    };
    const std::vector<Case> cases = {
        {std::nullopt, default_file()},
        {"relative/dir", default_file()},
        {xdg.string(), xdg / "plovik" / "config.toml"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.xdg_config_home.value_or("<unset>"));
        set_env("XDG_CONFIG_HOME", c.xdg_config_home);
        auto config = FileConfig::create(std::nullopt);
        ASSERT_TRUE(config.has_value()) << config.error().full_text();
        EXPECT_EQ(config->config_file, c.expected);
        EXPECT_TRUE(fs::is_regular_file(c.expected));
    }
}

// A fresh account may have no ~/.config, or an XDG_CONFIG_HOME whose
// parents are missing: each directory made is private. Where nothing can be
// written the defaults hold, with one warning.
TEST_F(FileConfigTest, MissingDirectoriesAreMadePrivateAndAnUnwritableOneLeavesTheDefaults) {
    const fs::path absent = dir_.path() / "absent" / "deeper";
    set_env("XDG_CONFIG_HOME", absent.string());
    const mode_t saved_umask = ::umask(0);
    auto config = FileConfig::create(std::nullopt);
    ::umask(saved_umask);
    ASSERT_TRUE(config.has_value()) << config.error().full_text();
    EXPECT_TRUE(config->warnings.empty()) << testing::PrintToString(config->warnings);
    EXPECT_EQ(read_file(absent / "plovik" / "config.toml"), kTemplate);
    for (const fs::path& made : {dir_.path() / "absent", absent, absent / "plovik"}) {
        EXPECT_EQ(fs::status(made).permissions(), fs::perms::owner_all) << made;
    }
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    set_env("XDG_CONFIG_HOME", (dir_.path() / "again").string());
    ASSERT_TRUE(FileConfig::create(std::nullopt).has_value());
    EXPECT_EQ(fs::status(dir_.path()).permissions() & fs::perms::mask, static_cast<fs::perms>(0755))
        << "only what was missing is changed";

    // A file where a directory should be: nothing can be made under it, even as root.
    write_file(dir_.path() / "blocked", "");
    set_env("XDG_CONFIG_HOME", (dir_.path() / "blocked" / "config").string());
    auto blocked = FileConfig::create(std::nullopt);
    ASSERT_TRUE(blocked.has_value()) << blocked.error().full_text();
    expect_defaults(*blocked);
    EXPECT_EQ(blocked->warnings,
              std::vector<std::string>{"Failed to create the config directory " +
                                       (dir_.path() / "blocked" / "config").string() + ": " +
                                       plovik::errno_text(ENOTDIR) + "; running with the default settings"});
}

TEST_F(FileConfigTest, ReadingOnlyWritesNothing) {
    auto config = FileConfig::create(std::nullopt, false);
    ASSERT_TRUE(config.has_value()) << config.error().full_text();
    expect_defaults(*config);
    EXPECT_FALSE(fs::exists(default_file().parent_path()));
}

TEST_F(FileConfigTest, GivenPathThatDoesNotExistIsAnErrorAndNothingIsCreated) {
    const fs::path missing = dir_.path() / "missing.toml";
    auto config = FileConfig::create(missing.string());
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error().full_text(),
              "Config file is not accessible at " + missing.string() + ": " + plovik::errno_text(ENOENT));
    EXPECT_FALSE(fs::exists(missing));
    EXPECT_FALSE(fs::exists(default_file()));
}

TEST_F(FileConfigTest, TildeExpandsOnlyAsAWholeFirstComponent) {
    write_file(home() / "x.toml", "[server]\nport = 1111\n");
    fs::create_directories(dir_.path() / "~other");
    write_file(dir_.path() / "~other" / "x.toml", "[server]\nport = 2222\n");
    fs::current_path(dir_.path());

    auto at_home = FileConfig::create("~/x.toml");
    ASSERT_TRUE(at_home.has_value()) << at_home.error().full_text();
    EXPECT_EQ(at_home->server.port, 1111);
    EXPECT_EQ(at_home->config_file, home() / "x.toml");

    auto literal = FileConfig::create("~other/x.toml");
    ASSERT_TRUE(literal.has_value()) << literal.error().full_text();
    EXPECT_EQ(literal->server.port, 2222);
    EXPECT_EQ(literal->config_file, fs::path("~other/x.toml"));

    // "~" alone is the home directory itself, which is no file.
    auto bare = FileConfig::create("~");
    ASSERT_FALSE(bare.has_value());
    EXPECT_EQ(bare.error().message(), "Impossible to read config file " + home().string());
}

TEST_F(FileConfigTest, UnreadableFileNamesThePathAndTheCause) {
    auto directory = FileConfig::create(home().string());
    ASSERT_FALSE(directory.has_value());
    EXPECT_EQ(directory.error().full_text(),
              "Impossible to read config file " + home().string() + ": " + plovik::errno_text(EISDIR));

    auto binary = read_text("[server]\nhost = \"\xc3\x28\"\n");
    ASSERT_FALSE(binary.has_value());
    EXPECT_EQ(binary.error().message(), "Impossible to read config file " + (dir_.path() / "given.toml").string());
    ASSERT_NE(binary.error().cause(), nullptr);
    EXPECT_NE(binary.error().cause()->message().find("UTF-8"), std::string::npos);

    // Refused before reading: a FIFO would hold the start up for ever.
    const fs::path fifo = dir_.path() / "fifo.toml";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto from_fifo = FileConfig::create(fifo.string());
    ASSERT_FALSE(from_fifo.has_value());
    EXPECT_EQ(from_fifo.error().full_text(),
              "Impossible to read config file " + fifo.string() + ": it is a FIFO, not a regular file");

    const std::string comment = "# " + std::string(1024 * 1024 - 3, 'x') + "\n";
    ASSERT_TRUE(read_text(comment).has_value()) << "1 MiB is still read";
    auto large = read_text(comment + "\n");
    ASSERT_FALSE(large.has_value());
    EXPECT_EQ(large.error().full_text(), "Impossible to read config file " + (dir_.path() / "given.toml").string() +
                                             ": the file is larger than 1024 KiB");
}

// The parser recurses once per level; a file nested deeper than any real one
// is refused before it sees it.
TEST_F(FileConfigTest, NestingDeeperThan64IsRefusedBeforeParsing) {
    const auto dotted = [](std::size_t parts) {
        std::string key = "a";
        for (std::size_t i = 1; i < parts; ++i) key += ".a";
        return key;
    };
    // "a = " and n levels of {b = ...}, around a 1.
    const auto inline_tables = [](std::size_t n) {
        std::string t = "a = ";
        for (std::size_t i = 0; i < n; ++i) t += "{b = ";
        return t + "1" + std::string(n, '}') + "\n";
    };
    struct Case {
        std::string name;
        std::string text;
        bool refused;
        std::string at = {};  // where the refusal points, when checked
    };
    const Case cases[] = {
        // The key is the first level, each array or inline table one more.
        {"array values 64 deep", "a = " + std::string(63, '[') + "1" + std::string(63, ']') + "\n", false},
        {"array values 65 deep", "# deep\na = " + std::string(64, '[') + "1" + std::string(64, ']') + "\n", true,
         "line 2, column 68"},
        {"inline table values 64 deep", inline_tables(63), false},
        {"inline table values 65 deep", inline_tables(64), true, "line 1, column 320"},
        {"header of 64", "[" + dotted(64) + "]\n", false},
        {"header of 65", "[" + dotted(65) + "]\n", true},
        {"dotted key of 64", dotted(64) + " = 1\n", false},
        {"dotted key of 65", dotted(65) + " = 1\n", true},
        {"header and key", "[" + dotted(40) + "]\n" + dotted(30) + " = 1\n", true},
        {"array of tables of 65", "[[" + dotted(65) + "]]\n", true},
        {"quoted dots do not count", "[\"" + dotted(100) + "\"]\nk = '" + dotted(100) + "'\n", false},
        {"arrays 50 000 deep", "a = " + std::string(50000, '[') + std::string(50000, ']') + "\n", true},
        {"inline tables 50 000 deep", inline_tables(50000), true},
        {"header 50 000 deep", "[" + dotted(50000) + "]\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto config = read_text(c.text);
        if (!c.refused) {
            // Known to the scan, not to the reader: the unknown table is the error.
            ASSERT_FALSE(config.has_value());
            EXPECT_EQ(config.error().full_text().find("nested more than 64 deep"), std::string::npos)
                << config.error().full_text();
            continue;
        }
        ASSERT_FALSE(config.has_value());
        EXPECT_NE(config.error().full_text().find(": line "), std::string::npos) << config.error().full_text();
        EXPECT_NE(config.error().full_text().find("nested more than 64 deep"), std::string::npos)
            << config.error().full_text();
        if (!c.at.empty()) {
            EXPECT_NE(config.error().full_text().find(
                          ": " + c.at + ": tables, arrays or dotted keys nested more than 64 deep"),
                      std::string::npos)
                << config.error().full_text();
        }
    }
}

TEST_F(FileConfigTest, AnApiKeyInAFileOthersCanReadIsWarnedAbout) {
    const fs::path file = dir_.path() / "given.toml";
    struct Case {
        const char* text;
        mode_t mode;
        bool warned;
    };
    const Case cases[] = {
        {"[server]\napi-key = \"k\"\n", 0644, true},
        {"[server]\napi_key = \"k\"\n", 0640, true},
        {"[server]\napi-key = \"k\"\n", 0600, false},
        {"[server]\nport = 1\n", 0644, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        write_file(file, c.text);
        ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
        auto config = FileConfig::create(file.string());
        ASSERT_TRUE(config.has_value()) << config.error().full_text();
        EXPECT_TRUE(config->warnings.empty()) << testing::PrintToString(config->warnings);
        if (!c.warned) {
            EXPECT_TRUE(config->alarms.empty()) << testing::PrintToString(config->alarms);
            continue;
        }
        EXPECT_EQ(config->alarms, std::vector<std::string>{"The config file " + file.string() +
                                                             " holds an API key and other users can read it; make "
                                                             "it private with: chmod 600 " + file.string()});
    }
}

TEST_F(FileConfigTest, Values) {
    struct Case {
        const char* name;
        std::string text;
        std::uint16_t port = 5600;
        std::string host = "127.0.0.1";
        std::optional<std::string> api_key = {};
        std::uint32_t idle_timeout = 180, poll_idle = 5, poll_window = 1;
        bool spool = true;
        std::uint32_t spool_max_mib = 64;
        bool away_when_locked = true, present_while_inhibited = true, away_while_asleep = true;
    };
    const std::vector<Case> cases = {
        {"empty file", ""},
        {"dashed key", "[server]\napi-key = \"k1\"\n", 5600, "127.0.0.1", "k1"},
        {"underscored key", "[server]\napi_key = \"k2\"\n", 5600, "127.0.0.1", "k2"},
        {"config_file has no effect", "config_file = \"/elsewhere.toml\"\n"},
        {"every value at its bounds",
         "[server]\nport = 65535\nhost = \"example.org\"\n[plovik]\nidle-timeout-seconds = 4294967295\n"
         "poll-time-idle-seconds = 1\npoll-time-window-seconds = 7\n",
         65535, "example.org", std::nullopt, 4294967295u, 1, 7},
        {"spool off with a bound", "[plovik]\nspool = false\nspool-max-mib = 8\n", 5600, "127.0.0.1", std::nullopt,
         180, 5, 1, false, 8},
        {"the bound's former spelling", "[plovik]\nspool_max_mib = 9\n", 5600, "127.0.0.1", std::nullopt, 180, 5, 1,
         true, 9},
        {"presence signals off",
         "[plovik]\naway-when-locked = false\npresent-while-inhibited = false\naway-while-asleep = false\n", 5600,
         "127.0.0.1", std::nullopt, 180, 5, 1, true, 64, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto config = read_text(c.text);
        ASSERT_TRUE(config.has_value()) << config.error().full_text();
        EXPECT_EQ(config->server.port, c.port);
        EXPECT_EQ(config->server.host, c.host);
        EXPECT_EQ(config->server.api_key, c.api_key);
        EXPECT_EQ(config->client.idle_timeout_seconds, c.idle_timeout);
        EXPECT_EQ(config->client.poll_time_idle_seconds, c.poll_idle);
        EXPECT_EQ(config->client.poll_time_window_seconds, c.poll_window);
        EXPECT_EQ(config->client.spool, c.spool);
        EXPECT_EQ(config->client.spool_max_mib, c.spool_max_mib);
        EXPECT_EQ(config->client.away_when_locked, c.away_when_locked);
        EXPECT_EQ(config->client.present_while_inhibited, c.present_while_inhibited);
        EXPECT_EQ(config->client.away_while_asleep, c.away_while_asleep);
        EXPECT_TRUE(config->client.filters.empty());
        EXPECT_EQ(config->config_file, dir_.path() / "given.toml");
    }
}

TEST_F(FileConfigTest, FiltersAreReadInFileOrder) {
    auto config = read_text(
        "[[plovik.filters]]\nmatch-app-id = \"code\"\nmatch-title = \"● (.*)\"\nreplace-title = \"$1\"\n"
        "[[plovik.filters]]\nmatch-app-id = \"secret.*\"\n");
    ASSERT_TRUE(config.has_value()) << config.error().full_text();
    const auto& filters = config->client.filters;
    ASSERT_EQ(filters.size(), 2u);

    const FilterResult first = filters[0].apply("code", "● notes.txt");
    EXPECT_EQ(first.kind, FilterResult::Kind::Replace);
    EXPECT_EQ(first.replacement.replace_title, "notes.txt");
    EXPECT_EQ(first.replacement.replace_app_id, std::nullopt);
    EXPECT_EQ(filters[1].apply("secret-app", "x").kind, FilterResult::Kind::Match);
    EXPECT_EQ(filters[1].apply("a-secret", "x").kind, FilterResult::Kind::Skip);
}

TEST_F(FileConfigTest, ErrorsNameTheFilePlaceAndKey) {
    struct Case {
        const char* name;
        std::string text;
        std::string detail;        // what follows "Invalid config file <path>: "
        std::string mentions = {};  // in the TOML reader's own words
    };
    const std::vector<Case> cases = {
        {"syntax", "[server]\nport = \n", "line 2, column 8: ", "expected value"},
        {"duplicate key", "[server]\nport = 1\nport = 2\n", "line 3, column 8: ", "'port'"},
        {"wrong type", "[server]\nport = \"5600\"\n", "line 2, column 8: key \"port\": expected an integer, found a string"},
        {"float for an integer", "[plovik]\npoll-time-idle-seconds = 5.0\n",
         "line 2, column 26: key \"poll-time-idle-seconds\": expected an integer, found a float"},
        {"port out of range", "[server]\nport = 70000\n",
         "line 2, column 8: key \"port\": value 70000 is out of range for an unsigned 16-bit integer"},
        {"negative", "[plovik]\nidle-timeout-seconds = -1\n",
         "line 2, column 24: key \"idle-timeout-seconds\": value -1 is out of range for an unsigned 32-bit integer"},
        {"above 32 bits", "[plovik]\npoll-time-window-seconds = 4294967296\n",
         "line 2, column 28: key \"poll-time-window-seconds\": value 4294967296 is out of range for an unsigned "
         "32-bit integer"},
        {"spool not a boolean", "[plovik]\nspool = \"no\"\n",
         "line 2, column 9: key \"spool\": expected a boolean, found a string"},
        {"negative bound", "[plovik]\nspool-max-mib = -1\n",
         "line 2, column 17: key \"spool-max-mib\": value -1 is out of range for an unsigned 32-bit integer"},
        {"both bound spellings", "[plovik]\nspool_max_mib = 1\nspool-max-mib = 2\n",
         "line 3, column 17: key \"spool-max-mib\": given twice, as \"spool-max-mib\" and as \"spool_max_mib\""},
        {"idle period of 0", "[plovik]\npoll-time-idle-seconds = 0\n",
         "line 2, column 26: key \"poll-time-idle-seconds\": the period must be at least 1 second"},
        {"window period of 0", "[plovik]\npoll-time-window-seconds = 0\n",
         "line 2, column 28: key \"poll-time-window-seconds\": the period must be at least 1 second"},
        {"zero idle timeout", "[plovik]\nidle-timeout-seconds = 0\n",
         "line 2, column 24: key \"idle-timeout-seconds\": the idle timeout must be at least 1 second"},
        // Mistakes in names are errors too, with the nearest known name.
        {"option name for the file key", "[plovik]\nidle-timeout = 60\n",
         "line 2, column 1: unknown key \"idle-timeout\" in [plovik]; did you mean \"idle-timeout-seconds\"?"},
        {"misspelt table", "[plovk]\nidle-timeout-seconds = 60\n",
         "line 1, column 2: unknown table [plovk]; did you mean [plovik]?"},
        {"misspelt server key", "[server]\nporte = 1\n",
         "line 2, column 1: unknown key \"porte\" in [server]; did you mean \"port\"?"},
        {"nothing close", "[server]\nport = 1\nwhatever = 2\n",
         "line 3, column 1: unknown key \"whatever\" in [server]"},
        {"top-level key", "top = 1\n", "line 1, column 1: unknown key \"top\" at the top level"},
        {"misspelt filter key", "[[plovik.filters]]\nmatch-appid = \"XTerm\"\n",
         "line 2, column 1: unknown key \"match-appid\" in a filter; did you mean \"match-app-id\"?"},
        {"unknown key beside a match key", "[[plovik.filters]]\nmatch-title = \"x\"\nreplace-titel = \"y\"\n",
         "line 3, column 1: unknown key \"replace-titel\" in a filter; did you mean \"replace-title\"?"},
        {"filter without a match key", "[[plovik.filters]]\nreplace-title = \"y\"\n",
         "line 1, column 1: a filter needs \"match-app-id\" or \"match-title\""},
        {"group number that does not exist", "[[plovik.filters]]\nmatch-title = \"(a)\"\nreplace-title = \"$9\"\n",
         "line 3, column 17: key \"replace-title\": the replacement names group \"9\", which \"match-title\" does not have"},
        {"braced group number", "[[plovik.filters]]\nmatch-app-id = \"(a)\"\nreplace-app-id = \"${2}\"\n",
         "line 3, column 18: key \"replace-app-id\": the replacement names group \"2\", which \"match-app-id\" does "
         "not have"},
        {"group name that does not exist", "[[plovik.filters]]\nmatch-title = \"(?<n>a)\"\nreplace-title = \"${name}\"\n",
         "line 3, column 17: key \"replace-title\": the replacement names group \"name\", which \"match-title\" does "
         "not have"},
        {"table expected", "server = 1\n", "line 1, column 10: key \"server\": expected a table, found an integer"},
        {"filters not tables", "[plovik]\nfilters = [1]\n",
         "line 2, column 12: key \"filters\": expected a table in the array, found an integer"},
        {"filter text expected", "[[plovik.filters]]\nreplace-title = 3\n",
         "line 2, column 17: key \"replace-title\": expected a string, found an integer"},
        {"bad regex", "[[plovik.filters]]\nmatch-title = \"(\"\n",
         "line 2, column 15: key \"match-title\": invalid regular expression \"(\": missing closing parenthesis at "
         "offset 1"},
        {"both API key spellings", "[server]\napi-key = \"a\"\napi_key = \"b\"\n",
         "line 3, column 11: key \"api_key\": given twice, as \"api-key\" and as \"api_key\""},
    };
    const std::string prefix = "Invalid config file " + (dir_.path() / "given.toml").string() + ": ";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto config = read_text(c.text);
        ASSERT_FALSE(config.has_value());
        const std::string text = config.error().full_text();
        EXPECT_TRUE(text.starts_with(prefix + c.detail)) << text;
        EXPECT_NE(text.find(c.mentions), std::string::npos) << text;
    }
}

TEST(ClientHost, OnlyAZeroFirstOctetIsRedirected) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"0.0.0.0", "127.0.0.1"},       {"0.1.2.3", "127.0.0.1"},  {"127.0.0.1", "127.0.0.1"},
        {"10.0.0.1", "10.0.0.1"},       {"localhost", "localhost"}, {"::", "::"},
        {"0.0.0", "0.0.0"},             {" 0.0.0.0", " 0.0.0.0"},   {std::string("0.0.0.0\0x", 9), std::string("0.0.0.0\0x", 9)},
    };
    for (const auto& [host, expected] : cases) {
        Config config;
        config.host = host;
        EXPECT_EQ(config.client_host(), expected) << host;
    }
}

}  // namespace
}  // namespace watchers::config

namespace {

// The manual lists the keys of file_keys(): the reader takes each of them,
// older spellings too (a value of the wrong type is an error that names it),
// and each default listed is the one the template gives.
TEST(FileKeys, TheReaderTakesEveryListedKeyWithTheTemplatesDefault) {
    using watchers::config::FileConfig;
    for (const auto& key : watchers::config::file_keys()) {
        const std::string header =
            key.table == "plovik.filters" ? "[[plovik.filters]]" : "[" + std::string(key.table) + "]";
        for (const std::string_view name : {key.name, key.old_name}) {
            if (name.empty()) continue;
            SCOPED_TRACE(header + " " + std::string(name));
            const auto parsed = FileConfig::parse(header + "\n" + std::string(name) + " = [[1]]\n", "keys.toml");
            ASSERT_FALSE(parsed.has_value());
            EXPECT_NE(parsed.error().message().find("key \"" + std::string(name) + "\": expected "), std::string::npos)
                << parsed.error().message();
        }
        if (key.default_value.empty() || key.default_value == "none") continue;
        const std::string spaced = "# " + std::string(key.name) + " = " + key.default_value + "\n";
        const std::string packed = "# " + std::string(key.name) + "=" + key.default_value + "\n";
        const std::string_view text(test_support::kTemplate);
        EXPECT_TRUE(text.find(spaced) != std::string::npos || text.find(packed) != std::string::npos)
            << key.name << " = " << key.default_value;
    }
}

}  // namespace
