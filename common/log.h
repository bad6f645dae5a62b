#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include <spdlog/formatter.h>
#include <spdlog/logger.h>

#include "common/error.h"

namespace plovik::log {

// The logger of one target (a module path such as "watchers::report_client").
// Records are dropped until install() has run; the returned reference stays
// valid for the life of the process.
spdlog::logger& get(std::string_view target);

// Installs the one process-wide output: standard output, one line per record
// in the style of output_style(), levels by target from the verbosity count.
// Fails when called twice.
plovik::Status install(std::uint8_t verbosity);

// How lines are written: coloured levels; no colour codes; or no colour codes
// and no time, each line led by its syslog priority ("<3>" to "<7>"), for the
// journal when standard output is the journal's stream.
enum class Style { Colour, Plain, Journal };

// The style the environment asks for: Journal when JOURNAL_STREAM names the
// device and inode of standard output, else Plain when NO_COLOR is set and not
// empty or standard output is no terminal, else Colour.
Style output_style();

// The line formatter of install(), for one style. Control characters of a
// message are written escaped ("\n", "\x1b", "\u009b"), so that one record
// is always one line and no message can drive the terminal.
std::unique_ptr<spdlog::formatter> make_formatter(Style style);

// The text as a log line writes it, its control characters escaped: for a
// peer's strings in what is shown to the user outside the log.
std::string escaped(std::string_view text);

// Says that a repeated trouble of the logger's target is over: the open
// warnings and errors whose message begins with one of `about` are closed,
// and `line` is written at the level of the line that began them. When none
// was open, `line` is written at `otherwise` (nothing when it is off).
void cleared(spdlog::logger& logger, std::initializer_list<std::string_view> about, std::string_view line,
             spdlog::level::level_enum otherwise = spdlog::level::off);

// The level a target is limited to for a verbosity count.
spdlog::level::level_enum level_for(std::string_view target, std::uint8_t verbosity);

}  // namespace plovik::log
