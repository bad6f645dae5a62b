#include "common/dirs.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace plovik {

std::optional<std::filesystem::path> home_dir() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
    const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
        found->pw_dir == nullptr || *found->pw_dir == '\0') {
        return std::nullopt;
    }
    return std::filesystem::path(found->pw_dir);
}

Status make_private_dirs(const std::filesystem::path& dir) {
    if (dir.empty()) return {};
    auto failure = [&](int code) {
        return fail(Error("Cannot create the directory " + dir.string(), Error(errno_text(code))));
    };
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return failure(ENOTDIR);
    }
    if (dir.has_parent_path() && dir.parent_path() != dir) {
        if (auto made = make_private_dirs(dir.parent_path()); !made) return made;
    }
    if (::mkdir(dir.c_str(), 0700) != 0) {
        if (errno == EEXIST) return {};
        return failure(errno);
    }
    if (::chmod(dir.c_str(), 0700) != 0) return failure(errno);
    return {};
}

}  // namespace plovik
