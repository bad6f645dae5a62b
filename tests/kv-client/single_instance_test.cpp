#include "kv-client/single_instance.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "kv-client/kv_client.h"
#include "tests/support/support.h"

namespace {

namespace fs = std::filesystem;
using kv_client::SingleInstance;

class SingleInstanceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("HOME", (dir_.path() / "home").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (dir_.path() / "cache").c_str(), 1);
    }
    fs::path lock_dir(const fs::path& cache) const { return cache / "korvel" / "client_locks"; }

    test_support::TempDir dir_;
};

TEST_F(SingleInstanceTest, SecondHolderIsRefusedUntilTheFirstGoes) {
    std::optional<plovik::Result<SingleInstance>> first(SingleInstance::create("plovik-at-127.0.0.1-on-5600"));
    ASSERT_TRUE(first->has_value()) << first->error().full_text();
    EXPECT_TRUE(fs::is_regular_file(lock_dir(dir_.path() / "cache") / "plovik-at-127.0.0.1-on-5600"));

    const auto second = SingleInstance::create("plovik-at-127.0.0.1-on-5600", "127.0.0.1:5600");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), "Another instance is already running");
    EXPECT_EQ(second.error().debug_report(),
              "AlreadyRunning: another agent for the server at 127.0.0.1:5600 is running (it holds the lock file " +
                  (lock_dir(dir_.path() / "cache") / "plovik-at-127.0.0.1-on-5600").string() + ")");

    // Another name is another lock.
    EXPECT_TRUE(SingleInstance::create("plovik-at-localhost-on-5600"));

    // The file stays behind, and a stale file does not block.
    first.reset();
    EXPECT_TRUE(fs::exists(lock_dir(dir_.path() / "cache") / "plovik-at-127.0.0.1-on-5600"));
    EXPECT_TRUE(SingleInstance::create("plovik-at-127.0.0.1-on-5600"));
}

TEST_F(SingleInstanceTest, MovedLockIsHeldOnce) {
    auto made = SingleInstance::create("moved");
    ASSERT_TRUE(made);
    std::optional<SingleInstance> holder(std::move(*made));
    { SingleInstance gone = std::move(*made); }  // the moved-from object gives up nothing
    EXPECT_FALSE(SingleInstance::create("moved"));
    holder.reset();
    EXPECT_TRUE(SingleInstance::create("moved"));
}

TEST_F(SingleInstanceTest, RelativeCacheHomeFallsBackToHome) {
    ::setenv("XDG_CACHE_HOME", "relative/cache", 1);
    ASSERT_TRUE(SingleInstance::create("name"));
    EXPECT_TRUE(fs::exists(lock_dir(dir_.path() / "home" / ".cache") / "name"));
    EXPECT_FALSE(fs::exists("relative"));
}

TEST_F(SingleInstanceTest, FailuresCarryTheirKinds) {
    struct Case {
        std::string name;
        std::function<void(const fs::path& cache)> prepare;
        std::string message;
        std::string debug;
    };
    const std::string in_place =
        (lock_dir(dir_.path() / "directory in place of the file") / "name").string() + " is a directory, not a regular file";
    const Case cases[] = {
        {"file in place of the directory",
         [](const fs::path& cache) {
             fs::create_directories(cache);
             test_support::write_file(cache / "korvel", "");
         },
         "Failed to create lock directory", "LockDirCreation"},
        {"directory in place of the file",
         [this](const fs::path& cache) { fs::create_directories(lock_dir(cache) / "name"); },
         "IO error: " + in_place, "Io(" + in_place + ")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path cache = dir_.path() / c.name;
        ::setenv("XDG_CACHE_HOME", cache.c_str(), 1);
        c.prepare(cache);
        const auto result = SingleInstance::create("name");
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), c.message);
        EXPECT_EQ(result.error().debug_report(), c.debug);
    }
}

// The lock is the server the agent talks to: loopback spellings of one
// server are one agent; another port or host is another.
TEST_F(SingleInstanceTest, ServerClientsExcludeEachOtherByTheServer) {
    boost::asio::io_context io;
    auto make = [&](const std::string& host, std::uint16_t port, bool lock = true) {
        return kv_client::KvClient::new_with_api_key(io.get_executor(), host, port, "plovik", std::nullopt, std::nullopt,
                                                     lock);
    };
    struct Case {
        std::string second_host;
        std::uint16_t second_port;
        bool excluded;
    };
    const Case cases[] = {
        {"127.0.0.1", 5600, true}, {"localhost", 5600, true}, {"LocalHost", 5600, true}, {"[::1]", 5600, true},
        {"2130706433", 5600, true},  // 127.0.0.1 in another form
        {"127.0.0.1", 5601, false},  {"127.0.0.2", 5600, false},
    };
    auto first = make("127.0.0.1", 5600);
    ASSERT_TRUE(first) << first.error().full_text();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.second_host + ":" + std::to_string(c.second_port));
        const auto second = make(c.second_host, c.second_port);
        EXPECT_EQ(second.has_value(), !c.excluded);
        if (c.excluded && !second) {
            EXPECT_TRUE(second.error().debug_report().starts_with("AlreadyRunning: another agent for the server at " +
                                                                  c.second_host + ":5600"))
                << second.error().debug_report();
        }
    }
    // An agent that sends nothing takes no lock.
    EXPECT_TRUE(make("127.0.0.1", 5600, false));
}

// The process that holds a lock is read back from its file; what no agent
// wrote there names nobody.
TEST_F(SingleInstanceTest, TheFileNamesItsHolder) {
    const auto path = *SingleInstance::path("held");
    {
        auto held = SingleInstance::create("held");
        ASSERT_TRUE(held) << held.error().full_text();
        EXPECT_EQ(test_support::read_file(path), std::to_string(::getpid()) + "\n");
        EXPECT_EQ(SingleInstance::holder("held"), ::getpid());
    }
    const std::pair<const char*, std::string> written[] = {
        {"no number", "plovik\n"},
        {"more than a process id", std::string(100, '1')},
        {"a process id past what one holds", "99999999999999999999\n"},
        {"nothing", ""},
    };
    for (const auto& [name, text] : written) {
        SCOPED_TRACE(name);
        test_support::write_file(path, text);
        EXPECT_EQ(SingleInstance::holder("held"), std::nullopt);
    }
    EXPECT_EQ(SingleInstance::holder("never made"), std::nullopt);
}

TEST_F(SingleInstanceTest, TheLockDirectoriesAndFileArePrivate) {
    const mode_t old = ::umask(0);
    fs::create_directories(dir_.path() / "cache");
    ::chmod((dir_.path() / "cache").c_str(), 0755);  // there already: left as it is
    const auto lock = SingleInstance::create("name");
    ::umask(old);
    ASSERT_TRUE(lock);
    auto mode = [](const fs::path& path) { return fs::status(path).permissions() & fs::perms::all; };
    EXPECT_EQ(mode(dir_.path() / "cache"), fs::perms(0755));
    EXPECT_EQ(mode(dir_.path() / "cache" / "korvel"), fs::perms::owner_all);
    EXPECT_EQ(mode(lock_dir(dir_.path() / "cache")), fs::perms::owner_all);
    EXPECT_EQ(mode(lock_dir(dir_.path() / "cache") / "name"), fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace
