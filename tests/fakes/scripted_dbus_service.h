#pragma once

#include <string>

namespace fakes {

// One D-Bus method whose answer a test scripts through a file that is read
// again on every call, so a test can change it while the service runs:
//   s <text>                 the text (everything after "s ", line breaks too)
//   t <number>               an unsigned 64-bit integer
//   i <number>               a signed 32-bit integer
// (a value must have the reply type the service was started with: the bus
// library enforces the registered one)
//   error <name> <message>   an error reply
//   missing                  the error a GDBus service gives for an object it
//                            does not export
//   hang                     no answer, ever (the service stays responsive)
// The service prints "ready" once it owns its name and "call <method>" on
// every call, each on a line of its own.
struct ScriptedMethod {
    std::string bus_name;
    std::string object_path;
    std::string interface;
    std::string method;
    std::string reply_type;  // the default D-Bus type of the reply
};

// argv: <program> <bus address> <script file> [<reply type>]. Returns the exit status.
int serve_scripted_method(const ScriptedMethod& method, int argc, char** argv);

}  // namespace fakes
