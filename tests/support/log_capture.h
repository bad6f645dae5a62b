#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/common.h>

namespace test_support {

// Records what some log targets write, at every level, for as long as it
// lives; the process-wide output itself need not be installed.
class LogCapture {
public:
    struct Record {
        spdlog::level::level_enum level;
        std::string target;
        std::string text;
    };

    explicit LogCapture(std::string_view target) : LogCapture(std::vector<std::string>{std::string(target)}) {}
    explicit LogCapture(std::vector<std::string> targets);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<Record> records() const;
    // Each record as "<level>: <message>", for example "debug: Reading config at /x".
    std::vector<std::string> lines() const;
    // How many records hold the fragment (at the level, where one is given).
    std::size_t count(std::string_view fragment) const;
    std::size_t count(spdlog::level::level_enum level, std::string_view fragment) const;

    class Sink;

private:
    struct Target {
        std::string name;
        spdlog::level::level_enum level;
    };
    std::vector<Target> targets_;
    std::shared_ptr<Sink> sink_;
};

}  // namespace test_support
