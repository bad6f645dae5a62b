#include "watchers/src/config/toml_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "common/user_file.h"
#include "common/utf8.h"

namespace watchers::config {

namespace fs = std::filesystem;

namespace {

struct Place {
    std::size_t line = 1;
    std::size_t column = 1;
};

// Walks the text as far as nesting goes: strings and comments are skipped,
// each [table] header, dotted key, inline table and array counts its levels.
// The parser recurses once per level, so this bounds its stack.
class NestingScan {
public:
    explicit NestingScan(std::string_view text) : text_(text) {}

    std::optional<Place> first_too_deep() {
        while (i_ < text_.size()) {
            const char c = text_[i_];
            if (c == '\n') {
                newline();
                continue;
            }
            if (c == ' ' || c == '\t' || c == '\r') {
                advance();
                continue;
            }
            if (c == '#') {
                while (i_ < text_.size() && text_[i_] != '\n') advance();
                continue;
            }
            if (c == '"' || c == '\'') {
                skip_string(c);
                continue;
            }
            const Place at = place_;
            if (open_.empty() && !after_equals_ && line_start_ && c == '[') {
                if (header() > kMaxNesting) return at;
                continue;
            }
            line_start_ = false;
            if (in_key_) {
                if (c == '.' && (open_.empty() ? header_ : open_.back().depth) + ++key_parts_ > kMaxNesting) return at;
                if (c == '=') {
                    in_key_ = false;
                    after_equals_ = true;
                    value_depth_ = (open_.empty() ? header_ : open_.back().depth) + key_parts_;
                    if (value_depth_ > kMaxNesting) return at;
                }
                advance();
                continue;
            }
            if (c == '[' || c == '{') {
                if (value_depth_ + 1 > kMaxNesting) return at;
                open_.push_back({c, value_depth_});
                if (c == '{') {
                    start_key();
                } else {
                    value_depth_ = open_.back().depth + 1;
                }
            } else if ((c == ']' || c == '}') && !open_.empty()) {
                open_.pop_back();
                if (!open_.empty() && open_.back().bracket == '[') value_depth_ = open_.back().depth + 1;
            } else if (c == ',' && !open_.empty()) {
                if (open_.back().bracket == '{') {
                    start_key();
                } else {
                    value_depth_ = open_.back().depth + 1;
                }
            }
            advance();
        }
        return std::nullopt;
    }

private:
    struct Open {
        char bracket;
        std::size_t depth;
    };

    void advance() {
        ++i_;
        ++place_.column;
    }

    void newline() {
        ++i_;
        ++place_.line;
        place_.column = 1;
        if (open_.empty()) {
            start_key();
            after_equals_ = false;
            line_start_ = true;
        }
    }

    void start_key() {
        in_key_ = true;
        key_parts_ = 1;
    }

    // "[a.b.c]" or "[[a.b]]": the levels it names.
    std::size_t header() {
        std::size_t parts = 1;
        while (i_ < text_.size() && text_[i_] == '[') advance();
        while (i_ < text_.size() && text_[i_] != ']' && text_[i_] != '\n') {
            const char c = text_[i_];
            if (c == '"' || c == '\'') {
                skip_string(c);
                continue;
            }
            if (c == '.') ++parts;
            advance();
        }
        while (i_ < text_.size() && text_[i_] == ']') advance();
        header_ = parts;
        line_start_ = false;
        return parts;
    }

    void skip_string(char quote) {
        const bool multi_line = text_.substr(i_, 3) == std::string(3, quote);
        const std::size_t delimiter = multi_line ? 3 : 1;
        for (std::size_t k = 0; k < delimiter; ++k) advance();
        while (i_ < text_.size()) {
            const char c = text_[i_];
            if (c == '\n') {
                if (!multi_line) return;  // the parser reports it
                ++i_;
                ++place_.line;
                place_.column = 1;
                continue;
            }
            if (c == '\\' && quote == '"') {
                advance();
                if (i_ < text_.size() && text_[i_] != '\n') advance();
                continue;
            }
            if (c == quote && text_.substr(i_, delimiter) == std::string(delimiter, quote)) {
                for (std::size_t k = 0; k < delimiter; ++k) advance();
                // Up to two more quotes may end a multi-line string's text.
                while (multi_line && i_ < text_.size() && text_[i_] == quote) advance();
                return;
            }
            advance();
        }
    }

    std::string_view text_;
    std::size_t i_ = 0;
    Place place_;
    std::size_t header_ = 0;
    std::vector<Open> open_;
    std::size_t value_depth_ = 0;
    std::size_t key_parts_ = 1;
    bool in_key_ = true;
    bool after_equals_ = false;
    bool line_start_ = true;
};

}  // namespace

plovik::Result<ConfigText> read_config_text(const fs::path& file) {
    // Non-blocking, so that a FIFO cannot hold the start up.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return plovik::fail(plovik::errno_text(errno));
    ConfigText result;
    auto done = [&](std::optional<std::string> error) -> plovik::Result<ConfigText> {
        ::close(fd);
        if (error) return plovik::fail(std::move(*error));
        return std::move(result);
    };
    if (::fstat(fd, &result.metadata) != 0) return done(plovik::errno_text(errno));
    if (S_ISDIR(result.metadata.st_mode)) return done(plovik::errno_text(EISDIR));
    if (!S_ISREG(result.metadata.st_mode)) return done(fmt::format("it is {}, not a regular file", plovik::file_kind(result.metadata.st_mode)));
    const auto too_large = fmt::format("the file is larger than {} KiB", kMaxConfigBytes / 1024);
    if (static_cast<std::uintmax_t>(result.metadata.st_size) > kMaxConfigBytes) return done(too_large);
    // The size may have changed since fstat: one byte past the limit tells.
    char buffer[8192];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return done(plovik::errno_text(errno));
        if (got == 0) break;
        result.text.append(buffer, static_cast<std::size_t>(got));
        if (result.text.size() > kMaxConfigBytes) return done(too_large);
    }
    if (!plovik::is_valid_utf8(result.text)) return done("the file is not valid UTF-8 text");
    return done(std::nullopt);
}

plovik::Result<toml::table> parse_toml(std::string_view text, const fs::path& file) {
    if (const auto deep = NestingScan(text).first_too_deep()) {
        return plovik::fail(fmt::format("line {}, column {}: tables, arrays or dotted keys nested more than {} deep",
                                        deep->line, deep->column, kMaxNesting));
    }
    try {
        return toml::parse(text, std::string_view(file.native()));
    } catch (const toml::parse_error& e) {
        const auto& at = e.source().begin;
        if (at.line == 0) return plovik::fail(std::string(e.description()));
        return plovik::fail(fmt::format("line {}, column {}: {}", at.line, at.column, e.description()));
    }
}

}  // namespace watchers::config
