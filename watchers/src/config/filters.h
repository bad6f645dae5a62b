#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace watchers::config {

// A compiled PCRE2 pattern (UTF, UCP, DOLLAR_ENDONLY, JIT where available) run
// with a match limit, so a hostile title cannot stall the loop. Cheap to copy.
class Regex {
public:
    struct Compiled;
    explicit Regex(std::shared_ptr<Compiled> compiled) : compiled_(std::move(compiled)) {}
    const Compiled& compiled() const { return *compiled_; }

private:
    std::shared_ptr<Compiled> compiled_;
};

struct Replacement {
    std::optional<std::string> replace_app_id;
    std::optional<std::string> replace_title;
};

struct FilterResult {
    // Undecided: the engine gave up on a pattern (its match limit); nothing of
    // the window may be reported, as the rule might have hidden it.
    enum class Kind { Skip, Match, Replace, Undecided };
    Kind kind = Kind::Skip;
    Replacement replacement;  // set for Replace
};

// One rewrite rule of the configuration file.
struct Filter {
    std::optional<Regex> match_app_id;
    std::optional<Regex> match_title;
    std::optional<std::string> replace_app_id;
    std::optional<std::string> replace_title;

    FilterResult apply(std::string_view app_id, std::string_view title) const;
};

// Compiles "^" + pattern + "$"; absent stays absent; a rejected pattern is an
// error carrying the engine's message.
plovik::Result<std::optional<Regex>> string_to_regex(const std::optional<std::string>& pattern);

// Whether every group the template refers to is in the expression (always
// true when it has no capture group, as the template is then taken as written).
plovik::Status check_references(const Regex& expression, std::string_view templ);

// The template with "$" references expanded from the first match of the
// expression in the source (the template as written if there is no expression
// or it has no capture group).
std::string replace(const std::optional<Regex>& expression, std::string_view source, std::string_view templ);

}  // namespace watchers::config
