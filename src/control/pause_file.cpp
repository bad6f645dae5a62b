#include "src/control/pause_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "common/dirs.h"
#include "src/control/interface.h"

namespace plovik::control {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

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
    std::ifstream in(path);
    if (!in) {
        if (errno == ENOENT) return std::optional<KeptPause>{};
        return plovik::fail(fmt::format("Cannot read {}: {}", path.string(), plovik::errno_text(errno)));
    }
    std::string line;
    std::getline(in, line);
    if (line == "until resumed") return std::optional<KeptPause>{KeptPause{}};
    long long seconds = 0;
    constexpr std::string_view prefix = "until ";
    if (line.starts_with(prefix)) {
        const char* begin = line.data() + prefix.size();
        const char* end = line.data() + line.size();
        auto [at, ec] = std::from_chars(begin, end, seconds);
        if (ec == std::errc() && at == end && begin != end) {
            return std::optional<KeptPause>{KeptPause{Clock::time_point(std::chrono::seconds(seconds))}};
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
    const int fd = ::open(aside.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return plovik::fail(fmt::format("Cannot write {}: {}", aside.string(), plovik::errno_text(errno)));
    const std::string text =
        pause.until ? fmt::format("until {}\n", std::chrono::duration_cast<std::chrono::seconds>(
                                                     pause.until->time_since_epoch())
                                                     .count())
                    : std::string("until resumed\n");
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    const int error = errno;
    ::close(fd);
    if (!written) return plovik::fail(fmt::format("Cannot write {}: {}", aside.string(), plovik::errno_text(error)));
    fs::rename(aside, path, ec);
    if (ec) return plovik::fail(fmt::format("Cannot write {}: {}", path.string(), ec.message()));
    return {};
}

}  // namespace plovik::control
