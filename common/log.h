#pragma once

#include <cstdint>
#include <string_view>

#include <spdlog/logger.h>

#include "common/error.h"

namespace plovik::log {

// The logger of one target (a module path such as "watchers::report_client").
// Records are dropped until install() has run; the returned reference stays
// valid for the life of the process.
spdlog::logger& get(std::string_view target);

// Installs the one process-wide output: standard output, one coloured line per
// record, levels by target from the verbosity count. Fails when called twice.
plovik::Status install(std::uint8_t verbosity);

// The level a target is limited to for a verbosity count.
spdlog::level::level_enum level_for(std::string_view target, std::uint8_t verbosity);

}  // namespace plovik::log
