#pragma once

// The commented template that the agent writes on its first start, written
// out independently of the code, byte for byte.
namespace test_support {

inline constexpr const char* kTemplate = R"tpl(# The commented values are the defaults on the file creation
[server]
# port = 5600
# host = "127.0.0.1"
# api-key = ""
# https = false
# ca-file = ""

[plovik]
# Without input for idle-timeout-seconds the user is away: the record says "afk",
# and "not-afk" while the user is present.
# idle-timeout-seconds=180
# poll-time-idle-seconds=5
# poll-time-window-seconds=1
# spool=true
# spool-max-mib=64
# away-when-locked=true
# present-while-inhibited=true
# away-while-asleep=true

# Add as many filters as needed. The first matching filter stops the replacement.
# There should be at least 1 match field. A filter without a replace field hides
# every window it matches: nothing is sent for it.
# Matches are case sensitive regular expressions between implicit ^ and $, e.g.
# - "." matches 1 any character
# - ".*" matches any number of any characters
# - ".+" matches 1 or more any characters.
# - "word" is an exact match.
# [[plovik.filters]]
# match-app-id = "navigator"
# match-title = ".*Firefox.*"
# replace-app-id = "firefox"
# replace-title = "Unknown"

# Use captures for app-id or title in the regular form to use parts of the original text
# (parentheses for a capture, $1, $2 etc for each capture).
# The example rule removes the changed file indicator from the title in Visual Studio Code:
# "● file_config - plovik - Visual Studio Code" to "file_config - plovik - Visual Studio Code".
# [[plovik.filters]]
# match-app-id = "code"
# match-title = "● (.*)"
# replace-title = "$1"
)tpl";

}  // namespace test_support
