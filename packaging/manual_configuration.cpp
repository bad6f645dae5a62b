// Writes the CONFIGURATION section of the manual page (help2man's include
// form) from the list of keys the configuration reader takes, so that the
// page names every key there is.
#include <cstdio>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "watchers/src/config/file_config.h"

namespace {

// A hyphen of a name or option, not a line-breaking one.
std::string roff(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (c == '-' || c == '\\') out += '\\';
        out += c == '\\' ? 'e' : c;
    }
    return out;
}

}  // namespace

int main() {
    std::string page = "[CONFIGURATION]\n";
    std::string_view table;
    for (const auto& key : watchers::config::file_keys()) {
        if (key.table != table) {
            table = key.table;
            page += fmt::format(".SS \"{}\"\n", key.table == "plovik.filters" ? "[[plovik.filters]]"
                                                                                   : fmt::format("[{}]", key.table));
        }
        page += fmt::format(".TP\n.B {}\n", roff(key.name));
        page += key.meaning;
        if (!key.old_name.empty()) page += fmt::format(" Also read as \\fB{}\\fR.", roff(key.old_name));
        if (!key.default_value.empty()) page += fmt::format(" Default: \\fB{}\\fR.", roff(key.default_value));
        if (!key.option.empty()) page += fmt::format(" Option: \\fB{}\\fR.", roff(key.option));
        page += '\n';
    }
    return std::fputs(page.c_str(), stdout) < 0 ? 1 : 0;
}
