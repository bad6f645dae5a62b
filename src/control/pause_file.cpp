#include "src/control/pause_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "common/dirs.h"
#include "common/user_file.h"
#include "src/control/interface.h"

namespace plovik::control {

namespace fs = std::filesystem;

// "until " and a number of seconds, with room to spare.
constexpr std::size_t kMaxPauseText = 64;

std::optional<fs::path> pause_file(std::string_view host, std::uint16_t port) {
    std::optional<fs::path> dir;
    const char* state = std::getenv("XDG_STATE_HOME");
    if (state != nullptr && *state != '\0' && fs::path(state).is_absolute()) {
        dir = fs::path(state) / "plovik";
    } else if (const auto home = plovik::home_dir()) {
        dir = *home / ".local" / "state" / "plovik";
    }
    if (!dir) return std::nullopt;
    return *dir / fmt::format("pause.h{}.p{}", escaped(host), port);
}

plovik::Result<std::optional<KeptPause>> read_pause(const fs::path& path) {
    auto text = plovik::read_user_file(path, kMaxPauseText);
    if (!text) return std::unexpected(std::move(text.error()));
    if (!*text) return std::optional<KeptPause>{};
    const std::string_view line = std::string_view(**text).substr(0, (*text)->find('\n'));
    if (line == "until resumed") return std::optional<KeptPause>{KeptPause{}};
    long long seconds = 0;
    constexpr std::string_view prefix = "until ";
    if (line.starts_with(prefix)) {
        const char* begin = line.data() + prefix.size();
        const char* end = line.data() + line.size();
        auto [at, ec] = std::from_chars(begin, end, seconds);
        if (ec == std::errc() && at == end && begin != end) {
            const auto until = clock_time(seconds);
            if (!until) return plovik::fail(fmt::format("{} holds a time past what the clock can hold", path.string()));
            return std::optional<KeptPause>{KeptPause{*until}};
        }
    }
    return plovik::fail(fmt::format("{} does not hold a pause", path.string()));
}

plovik::Status write_pause(const fs::path& path, const KeptPause& pause) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return plovik::fail(fmt::format("Cannot create {}: {}", path.parent_path().string(), ec.message()));
    ::chmod(path.parent_path().c_str(), 0700);
    const fs::path aside = path.string() + ".new";
    auto opened = plovik::open_user_file(aside, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!opened) return plovik::fail(opened.error());
    const int fd = (**opened).get();
    const std::string text =
        pause.until ? fmt::format("until {}\n", std::chrono::duration_cast<std::chrono::seconds>(
                                                     pause.until->time_since_epoch())
                                                     .count())
                    : std::string("until resumed\n");
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    const int error = errno;
    if (!written) return plovik::fail(fmt::format("Cannot write {}: {}", aside.string(), plovik::errno_text(error)));
    fs::rename(aside, path, ec);
    if (ec) return plovik::fail(fmt::format("Cannot write {}: {}", path.string(), ec.message()));
    return {};
}

}  // namespace plovik::control
