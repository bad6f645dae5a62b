#include "watchers/src/config/filters.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <charconv>
#include <functional>
#include <mutex>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/log.h"

namespace watchers::config {

namespace {

spdlog::logger& log() {
    static spdlog::logger& logger = plovik::log::get("watchers::config::filters");
    return logger;
}

// Far above what an anchored pattern needs on a window title, far below what
// keeps the loop busy for long when a pattern backtracks exponentially.
constexpr std::uint32_t kMatchLimit = 1'000'000;
constexpr std::uint32_t kDepthLimit = 100'000;
constexpr PCRE2_SIZE kJitStackStart = 32 * 1024;
constexpr PCRE2_SIZE kJitStackMax = 1024 * 1024;

}  // namespace

// Everything one pattern needs to run, made once when the file is read. The
// match data is reused by every match, so a match allocates nothing; the mutex
// guards it for copies of a filter used from another thread.
struct Regex::Compiled {
    std::string pattern;  // as written in the file, for the log
    pcre2_code* code = nullptr;
    pcre2_match_context* context = nullptr;
    pcre2_jit_stack* jit_stack = nullptr;
    pcre2_match_data* match_data = nullptr;
    std::uint32_t capture_count = 0;
    std::vector<std::pair<std::string, std::uint32_t>> names;  // name table, in group order
    mutable std::mutex mutex;
    // Hashes of the texts the engine gave up on, each warned about once.
    mutable std::unordered_set<std::size_t> warned;

    Compiled() = default;
    Compiled(const Compiled&) = delete;
    Compiled& operator=(const Compiled&) = delete;
    ~Compiled() {
        pcre2_match_data_free(match_data);
        pcre2_match_context_free(context);
        pcre2_jit_stack_free(jit_stack);
        pcre2_code_free(code);
    }
};

namespace {

using Compiled = Regex::Compiled;

std::string error_text(int code) {
    PCRE2_UCHAR buffer[256];
    const int length = pcre2_get_error_message(code, buffer, sizeof buffer);
    if (length < 0) return fmt::format("error {}", code);
    return std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(length));
}

// Far more windows than a session shows; past it the warnings start over.
constexpr std::size_t kWarnedTexts = 1024;

enum class Outcome { NoMatch, Match, Undecided };

// Runs the pattern on the subject; the caller holds the mutex. On Match the
// groups are in the match data. A match the engine gives up on decides
// nothing, and the caller keeps the window back: a hide rule must not fail open.
Outcome run_match(const Compiled& c, std::string_view subject) {
    // The engine refuses a null subject even when it is empty.
    const auto* data = reinterpret_cast<PCRE2_SPTR>(subject.empty() ? "" : subject.data());
    const int rc = pcre2_match(c.code, data, subject.size(), 0, 0, c.match_data, c.context);
    if (rc >= 0) {
        const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(c.match_data);
        // \K inside an assertion can end a match before its start.
        return ovector[0] <= ovector[1] ? Outcome::Match : Outcome::NoMatch;
    }
    if (rc == PCRE2_ERROR_NOMATCH) return Outcome::NoMatch;
    if (c.warned.size() >= kWarnedTexts) c.warned.clear();
    if (c.warned.insert(std::hash<std::string_view>{}(subject)).second) {
        log().warn("Filter pattern \"{}\" could not decide on a text of {} bytes ({}); the window is not reported",
                   c.pattern, subject.size(), error_text(rc));
    }
    return Outcome::Undecided;
}

Outcome matches(const Regex& regex, std::string_view subject) {
    const Compiled& c = regex.compiled();
    std::lock_guard lock(c.mutex);
    return run_match(c, subject);
}

bool is_name_char(char ch) {
    return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_';
}

// The group a reference names: a number when the whole reference is decimal,
// else a name (the first group of that name that took part in the match).
std::optional<std::uint32_t> group_of(const Compiled& c, std::string_view ref, const PCRE2_SIZE* ovector) {
    if (!ref.empty() && ref.find_first_not_of("0123456789") == std::string_view::npos) {
        std::uint32_t number = 0;
        const auto result = std::from_chars(ref.data(), ref.data() + ref.size(), number);
        if (result.ec != std::errc() || number > c.capture_count) return std::nullopt;
        return number;
    }
    std::optional<std::uint32_t> found;
    for (const auto& [name, group] : c.names) {
        if (name != ref) continue;
        if (ovector[2 * group] != PCRE2_UNSET) return group;
        if (!found) found = group;
    }
    return found;
}

void append_group(std::string& out, const Compiled& c, std::string_view ref, std::string_view subject) {
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(c.match_data);
    const auto group = group_of(c, ref, ovector);
    if (!group) return;
    const PCRE2_SIZE start = ovector[2 * *group];
    const PCRE2_SIZE end = ovector[2 * *group + 1];
    if (start == PCRE2_UNSET || start > end) return;
    out.append(subject.substr(start, end - start));
}

// Walks the template: literal text to `text`, each group reference to `group`.
template <class Text, class Group>
void for_each_part(std::string_view templ, Text&& text, Group&& group) {
    std::size_t i = 0;
    while (i < templ.size()) {
        const std::size_t dollar = templ.find('$', i);
        if (dollar == std::string_view::npos) {
            text(templ.substr(i));
            return;
        }
        text(templ.substr(i, dollar - i));
        i = dollar + 1;
        if (i < templ.size() && templ[i] == '$') {
            text("$");
            ++i;
            continue;
        }
        if (i < templ.size() && templ[i] == '{') {
            const std::size_t close = templ.find('}', i + 1);
            if (close == std::string_view::npos) {
                text("$");
                continue;
            }
            group(templ.substr(i + 1, close - i - 1));
            i = close + 1;
            continue;
        }
        std::size_t end = i;
        while (end < templ.size() && is_name_char(templ[end])) ++end;
        if (end == i) {
            text("$");
            continue;
        }
        group(templ.substr(i, end - i));
        i = end;
    }
}

// Expands the "$" references of the template with the groups of the last match.
void expand(std::string& out, std::string_view templ, const Compiled& c, std::string_view subject) {
    for_each_part(
        templ, [&](std::string_view literal) { out.append(literal); },
        [&](std::string_view ref) { append_group(out, c, ref, subject); });
}

std::vector<std::pair<std::string, std::uint32_t>> name_table(const pcre2_code* code) {
    std::uint32_t count = 0;
    std::uint32_t entry_size = 0;
    PCRE2_SPTR table = nullptr;
    pcre2_pattern_info(code, PCRE2_INFO_NAMECOUNT, &count);
    pcre2_pattern_info(code, PCRE2_INFO_NAMEENTRYSIZE, &entry_size);
    pcre2_pattern_info(code, PCRE2_INFO_NAMETABLE, &table);
    std::vector<std::pair<std::string, std::uint32_t>> names;
    for (std::uint32_t i = 0; i < count; ++i) {
        // Each entry: the group number in two bytes, then the name, zero-terminated.
        const PCRE2_SPTR entry = table + static_cast<std::size_t>(i) * entry_size;
        const std::uint32_t group = (static_cast<std::uint32_t>(entry[0]) << 8) | entry[1];
        names.emplace_back(reinterpret_cast<const char*>(entry + 2), group);
    }
    std::stable_sort(names.begin(), names.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    return names;
}

}  // namespace

plovik::Result<std::optional<Regex>> string_to_regex(const std::optional<std::string>& pattern) {
    if (!pattern) return std::optional<Regex>();
    const std::string anchored = "^" + *pattern + "$";

    auto compiled = std::make_shared<Compiled>();
    compiled->pattern = *pattern;
    int error = 0;
    PCRE2_SIZE offset = 0;
    compiled->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(anchored.data()), anchored.size(),
                                   PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY, &error, &offset, nullptr);
    if (compiled->code == nullptr) {
        // The offset is into the anchored text; report it in the pattern as written.
        const std::size_t at = std::min<std::size_t>(offset == 0 ? 0 : offset - 1, pattern->size());
        return plovik::fail(
            fmt::format("invalid regular expression \"{}\": {} at offset {}", *pattern, error_text(error), at));
    }

    compiled->context = pcre2_match_context_create(nullptr);
    compiled->match_data = pcre2_match_data_create_from_pattern(compiled->code, nullptr);
    if (compiled->context == nullptr || compiled->match_data == nullptr) {
        return plovik::fail(fmt::format("Not enough memory for the regular expression \"{}\"", *pattern));
    }
    pcre2_set_match_limit(compiled->context, kMatchLimit);
    pcre2_set_depth_limit(compiled->context, kDepthLimit);
    // Without JIT support the interpreter runs the same pattern, just slower.
    if (pcre2_jit_compile(compiled->code, PCRE2_JIT_COMPLETE) == 0) {
        compiled->jit_stack = pcre2_jit_stack_create(kJitStackStart, kJitStackMax, nullptr);
        if (compiled->jit_stack != nullptr) pcre2_jit_stack_assign(compiled->context, nullptr, compiled->jit_stack);
    }
    pcre2_pattern_info(compiled->code, PCRE2_INFO_CAPTURECOUNT, &compiled->capture_count);
    compiled->names = name_table(compiled->code);
    return std::optional<Regex>(Regex(std::move(compiled)));
}

plovik::Status check_references(const Regex& expression, std::string_view templ) {
    const Compiled& c = expression.compiled();
    if (c.capture_count == 0) return {};  // written as it is, no "$" processing
    std::lock_guard lock(c.mutex);  // the match data is only read, for the lookup
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(c.match_data);
    std::optional<std::string> missing;
    for_each_part(
        templ, [](std::string_view) {},
        [&](std::string_view ref) {
            if (!missing && !group_of(c, ref, ovector)) missing = std::string(ref);
        });
    if (missing) return plovik::fail(fmt::format("the replacement names group \"{}\"", *missing));
    return {};
}

std::string replace(const std::optional<Regex>& expression, std::string_view source, std::string_view templ) {
    if (!expression || expression->compiled().capture_count == 0) return std::string(templ);
    const Compiled& c = expression->compiled();
    std::lock_guard lock(c.mutex);
    if (run_match(c, source) != Outcome::Match) return std::string(source);
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(c.match_data);
    std::string out(source.substr(0, ovector[0]));
    expand(out, templ, c, source);
    out.append(source.substr(ovector[1]));
    return out;
}

FilterResult Filter::apply(std::string_view app_id, std::string_view title) const {
    if (!match_app_id && !match_title) return {};
    for (const auto& [pattern, subject] : {std::pair{&match_app_id, app_id}, std::pair{&match_title, title}}) {
        if (!*pattern) continue;
        switch (matches(**pattern, subject)) {
            case Outcome::Match: break;
            case Outcome::NoMatch: return {};
            case Outcome::Undecided: return {FilterResult::Kind::Undecided, {}};
        }
    }
    if (!replace_app_id && !replace_title) return {FilterResult::Kind::Match, {}};

    Replacement replacement;
    if (replace_app_id) replacement.replace_app_id = replace(match_app_id, app_id, *replace_app_id);
    if (replace_title) replacement.replace_title = replace(match_title, title, *replace_title);
    return {FilterResult::Kind::Replace, std::move(replacement)};
}

}  // namespace watchers::config
